// The small embedding API on top of the STUN server component.
#include "lynstun/server.hpp"

#include "lynIdAddressText.h"
#include "lynP2P.h"
#include "lynSTUN_Counters.h"

#include <mutex>

namespace lyn {

// Server forwards every call to this state. Configure copies Config into the component on each
// start().
struct Server::Impl {
  explicit Impl(ServerConfig aConfig) : Config(std::move(aConfig)) {}

  ServerConfig Config;
  // The activation's own failure, kept while start() runs (the component reports it through
  // its exception event rather than to the caller).
  std::mutex StartLock;
  bool Starting = false;
  // Holds the first message raised while Starting is true. start() clears it before activation and
  // reads it afterwards, both under StartLock.
  std::string StartError;
  // Last, so that it goes first: its handlers use the members above until it has stopped.
  TlynSTUNServer Component{nullptr};

  void Configure();
};

void Server::Impl::Configure() {
  TlynSTUNServer& s = Component;
  s.SetNotifyEvents(neNoSync);
  // A thread count below 1, such as 0 or a negative value, is raised to 1.
  s.SetListenerThreads(Config.threads < 1 ? 1 : Config.threads);
  // Emptied first because Configure runs on every start(); without this, a restart after stop()
  // would add each listen entry a second time.
  s.Bindings()->Clear();
  for (const ServerConfig::Listen& l : Config.listen) {
    TIdSocketHandle* binding = s.Bindings()->Add();
    binding->SetIP(l.address);
    binding->SetPort(l.port);
    binding->SetIPVersion(IsIPv6(l.address) ? Id_IPv6 : Id_IPv4);
  }

  TlynSTUNServer_Options* o = s.STUNOptions();
  o->SetFingerprint(Config.fingerprint);
  o->SetSoftware(Config.software);
  o->BindingAttributes()->SetResponseOrigin(Config.response_origin);
  o->BindingAttributes()->SetSourceAddress(Config.source_address);
  o->BindingAttributes()->SetOtherAddress(Config.other_address);
  o->RateLimit()->SetErrorAnswers(Config.error_answers_per_second);

  TlynSTUNServer_Authentication_LongTermCredentials* longTerm =
      o->Authentication()->LongTermCredentials();
  o->Authentication()->SetEnabled(Config.long_term);
  longTerm->SetEnabled(Config.long_term);
  longTerm->SetRealm(Config.realm);
  longTerm->SetStaleNonce(Config.nonce_lifetime_seconds);
  longTerm->StatelessNonce()->SetEnabled(Config.stateless_nonces);
  longTerm->StatelessNonce()->SetSecrets(Config.nonce_secrets);
  longTerm->SharedSecret()->SetSecrets(Config.shared_secrets);

  TlynSTUNServer_AlternateServer* alternate = o->BindingAttributes()->AlternateServer();
  alternate->SetEnabled(Config.alternate.has_value());
  if (Config.alternate) {
    alternate->SetIPAddress(Config.alternate->address);
    alternate->SetPort(Config.alternate->port);
    alternate->SetFamily(IsIPv6(Config.alternate->address) ? ipV6 : ipV4);
    alternate->SetDomain(Config.alternate->domain);
  }

  // The callbacks see the configuration this object owns: it lives as long as the component.
  const auto password = Config.password;
  // With no password callback, the authorization event is not assigned here. A returned
  // std::nullopt leaves Password as the component handed it in.
  if (password)
    s.OnSTUNRequestAuthorization = [password](TObject*, const TlynSTUN_Message*,
                                              const std::string& aUsername,
                                              const std::string& aRealm, std::string& Password) {
      if (std::optional<std::string> known = password(aUsername, aRealm)) Password = *known;
    };
  s.OnSTUNException = [this](TObject*, const Exception& E) {
    {
      std::lock_guard<std::mutex> lock(StartLock);
      // While start() runs, the failure is returned as start()'s result instead of going to
      // on_error, and only the first one is kept.
      if (Starting) {
        if (StartError.empty()) StartError = E.Message();
        return;
      }
    }
    // Called after the lock is released, so a slow on_error never holds up start() on another
    // thread.
    if (Config.on_error) Config.on_error(E.Message());
  };
}

Server::Server(ServerConfig config) : FImpl(std::make_unique<Impl>(std::move(config))) {}

// Deactivates the component before Impl, whose members its handlers use, is destroyed.
Server::~Server() {
  stop();
}

std::string Server::start() {
  if (FImpl->Component.Active()) return {};
  for (const ServerConfig::Listen& l : FImpl->Config.listen)
    if (!IsIPv4(l.address) && !IsIPv6(l.address))
      return "'" + l.address + "' is not an IPv4 or IPv6 address";
  // Checked after the address loop, so bad addresses report first; an empty list returns before
  // anything is configured.
  if (FImpl->Config.listen.empty()) return "nothing to listen on";
  FImpl->Configure();
  {
    std::lock_guard<std::mutex> lock(FImpl->StartLock);
    // Starting is set before SetActive, so exceptions raised during activation land in StartError
    // and not in on_error.
    FImpl->Starting = true;
    FImpl->StartError.clear();
  }
  FImpl->Component.SetActive(true);
  std::string error;
  {
    std::lock_guard<std::mutex> lock(FImpl->StartLock);
    FImpl->Starting = false;
    error = FImpl->StartError;
  }
  // Success is judged by Active alone. An active component returns empty even if a message was
  // captured, and an inactive one with no message gets the generic text.
  if (FImpl->Component.Active()) return {};
  return error.empty() ? "the server could not start" : error;
}

void Server::stop() {
  FImpl->Component.SetActive(false);
}

bool Server::running() const {
  return FImpl->Component.Active();
}

std::vector<uint16_t> Server::ports() const {
  std::vector<uint16_t> result;
  const TIdSocketHandles* bindings = FImpl->Component.Bindings();
  // One port per binding, in the order Configure added them, which is the order of Config.listen.
  for (int i = 0; i < bindings->Count(); ++i)
    result.push_back(bindings->Items(i)->Port());
  return result;
}

const ServerConfig& Server::config() const {
  return FImpl->Config;
}

TlynSTUNServerCounters Server::counters() const {
  return FImpl->Component.Counters();
}

} // namespace lyn
