// The STUN server as a component: its UDP server, the forwarded connection properties, the
// log-file hand-over, construction and destruction.
#include "lynSTUN_Server.h"

#include "lynBase_Helpers.h"

#include "lynSTUN_TCP.h"
#include "lynUDP_Classes.h"
#include "lynUDP_Server.h"

#include <algorithm>

namespace lyn {

TlynSTUNServer_Base::TlynSTUNServer_Base(TComponent* AOwner) : TlynSTUN_Component(AOwner) {
  FLogFile = std::make_unique<TlynSTUNLogFile>();
  // Creates the UDP server and wires its events, whatever its own default mode is.
  SetNotifyEvents(neNoSync);
  FSTUNOptions = std::make_unique<TlynSTUNServer_Options>();
  FTCPOptions = std::make_unique<TlynSTUNServer_TCP_Options>();
  FTLSOptions = std::make_unique<TlynSTUNServer_TLS_Options>();
  FTLSCertificates = std::make_shared<TlynTLSCertificateStore>();
  SetPort(cSTUNServerDefaultPort);
}

TlynSTUNServer_Base::~TlynSTUNServer_Base() {
  Destroying();
  // The connections end first: their messages are processed with the options below.
  FTCPServer.reset();
  // The UDP server goes first: its destruction stops the listeners, so no datagram is being
  // processed when the options and the nonces go. FUDPServer keeps pointing to it meanwhile,
  // because a datagram that is being processed while the listeners stop still reads the
  // bindings through it (reset would clear the pointer first).
  delete FUDPServer.get();
  (void)FUDPServer.release();
  FSTUNOptions.reset();
  FLogFile.reset();
  FNonces.reset();
}

void TlynSTUNServer_Base::StopListening() {
  {
    std::lock_guard<std::mutex> hold(FTCPLock);
    if (FTCPServer) FTCPServer->Stop();
  }
  if (FUDPServer) FUDPServer->SetActive(false);
}

TlynUDPServer_Base* TlynSTUNServer_Base::GetUDPServer() const {
  if (!FUDPServer) {
    auto server = std::make_unique<TlynUDPServer_Base>(nullptr);
    auto* self = const_cast<TlynSTUNServer_Base*>(this);
    server->OnUDPRead = [self](TObject* Sender, TlynUDPSocket* Socket, const TlynBytes& Bytes) {
      self->OnUDPReadEvent(Sender, Socket, Bytes);
    };
    server->OnUDPException = [self](TObject* Sender, TlynUDPSocket* Socket, const Exception& E) {
      self->OnUDPExceptionEvent(Sender, Socket, E);
    };
    FUDPServer = std::move(server);
  }
  // The file name follows only while the UDP server's log is off (a writer cannot move its file
  // while it logs). Values are written only when they differ: every forwarded property comes
  // here, and the listener threads read these options for each datagram.
  TlynUDPLogFile* target = FUDPServer->LogFile();
  if (FLogFile) {
    if (!target->Enabled() && target->FileName() != FLogFile->FileName())
      target->SetFileName(FLogFile->FileName());
    if (target->Enabled() != FLogFile->Enabled()) target->SetEnabled(FLogFile->Enabled());
  }
  return FUDPServer.get();
}

bool TlynSTUNServer_Base::Active() const {
  return GetUDPServer()->Active();
}

std::string TlynSTUNServer_Base::ActivationError() const {
  return GetUDPServer()->ActivationError();
}

std::string TlynSTUNServer_Base::OptionsFault() const {
  const TlynSTUNServer_Authentication* authentication = FSTUNOptions->Authentication();
  // A realm travels in every challenge: the protocol caps it, and a long one would turn each
  // 20-byte request into a large answer.
  if (authentication->Enabled() && authentication->LongTermCredentials()->Enabled() &&
      UTF8CharacterCount(authentication->LongTermCredentials()->Realm()) >= cSTUNMaxRealmCharacters)
    return "the realm must have fewer than " + std::to_string(cSTUNMaxRealmCharacters) +
           " characters";
  const TlynSTUNServer_AlternateServer* alternate =
      FSTUNOptions->BindingAttributes()->AlternateServer();
  if (alternate->Enabled() && alternate->Domain().size() > cSTUNMaxAlternateDomainBytes)
    return "the alternate domain must have at most " +
           std::to_string(cSTUNMaxAlternateDomainBytes) + " bytes";
  return {};
}

void TlynSTUNServer_Base::SetActive(bool aValue) {
  TlynUDPServer_Base* server = GetUDPServer();
  if (aValue && !server->Active()) {
    const std::string fault = OptionsFault();
    if (!fault.empty()) {
      DoSTUNException(ElynSTUNServerException("Cannot start: " + fault));
      return;
    }
  }
  const TlynSTUNServer_NATDiscovery_Options* discovery =
      FSTUNOptions->BindingAttributes()->NATDiscovery();
  if (aValue && !server->Active() && discovery->Enabled()) {
    const std::string fault = discovery->CheckText();
    if (!fault.empty()) {
      DoSTUNException(ElynSTUNServerException("NAT behaviour discovery: " + fault));
      return;
    }
    // The primary address and port first: answers that leave through the first binding and
    // embedders that read it see the primary one.
    const TIdIPVersion version =
        discovery->PrimaryIP().find(':') != std::string::npos ? Id_IPv6 : Id_IPv4;
    TIdSocketHandles* bindings = server->Bindings();
    bindings->Clear();
    for (const std::string* ip : {&discovery->PrimaryIP(), &discovery->AlternateIP()})
      for (uint16_t port : {discovery->PrimaryPort(), discovery->AlternatePort()}) {
        TIdSocketHandle* binding = bindings->Add();
        binding->SetIP(*ip);
        binding->SetPort(port);
        binding->SetIPVersion(version);
      }
  }
  if (!aValue) {
    std::lock_guard<std::mutex> hold(FTCPLock);
    if (FTCPServer) FTCPServer->Stop();
  }
  const bool wasActive = server->Active();
  const bool startTCP = aValue && !wasActive && (FTCPOptions->Enabled() || FTLSOptions->Enabled());
  // The ports asked for: a port the system picks for UDP may be taken on TCP, and is then
  // picked again, a few times.
  std::vector<uint16_t> asked;
  TIdSocketHandles* bindings = server->Bindings();
  for (int i = 0; startTCP && i < bindings->Count(); ++i)
    asked.push_back(bindings->Items(i)->Port());
  const bool picked = std::find(asked.begin(), asked.end(), 0) != asked.end();
  constexpr int cPickAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    server->SetActive(aValue);
    // The stream transport follows on the bindings as the UDP sockets got them.
    if (!startTCP || !server->Active()) return;
    const bool last = !picked || attempt == cPickAttempts;
    if (StartTCP(last)) return;
    server->SetActive(false);
    if (last) return;
    for (int i = 0; i < bindings->Count() && i < static_cast<int>(asked.size()); ++i)
      bindings->Items(i)->SetPort(asked[static_cast<size_t>(i)]);
  }
}

TIdSocketHandles* TlynSTUNServer_Base::Bindings() const {
  return GetUDPServer()->Bindings();
}

TlynUDPWatchDogServer_Options* TlynSTUNServer_Base::WatchDog() const {
  return GetUDPServer()->WatchDog();
}

uint32_t TlynSTUNServer_Base::WatchDogProbeWaitingMs() const {
  return GetUDPServer()->WatchDogProbeWaitingMs();
}

void TlynSTUNServer_Base::SetBindings(const TIdSocketHandles* aValue) {
  GetUDPServer()->SetBindings(aValue);
}

std::string TlynSTUNServer_Base::Host() const {
  return GetUDPServer()->Host();
}

void TlynSTUNServer_Base::SetHost(const std::string& aValue) {
  GetUDPServer()->SetHost(aValue);
}

TIdIPVersion TlynSTUNServer_Base::IPVersion() const {
  return GetUDPServer()->IPVersion();
}

void TlynSTUNServer_Base::SetIPVersion(TIdIPVersion aValue) {
  GetUDPServer()->SetIPVersion(aValue);
}

TwsNotifyEvent TlynSTUNServer_Base::NotifyEvents() const {
  return GetUDPServer()->NotifyEvents();
}

void TlynSTUNServer_Base::SetNotifyEvents(TwsNotifyEvent aValue) {
  GetUDPServer()->SetNotifyEvents(aValue);
}

int32_t TlynSTUNServer_Base::ListenerThreads() const {
  return GetUDPServer()->ListenerThreads();
}

void TlynSTUNServer_Base::SetListenerThreads(int32_t aValue) {
  GetUDPServer()->SetListenerThreads(aValue);
}

int32_t TlynSTUNServer_Base::Port() const {
  return GetUDPServer()->Port();
}

void TlynSTUNServer_Base::SetPort(int32_t aValue) {
  GetUDPServer()->SetPort(aValue);
}

void TlynSTUNServer_Base::SetLogFile(const TlynSocketLogFile* Value) {
  FLogFile->Assign(Value);
}

void TlynSTUNServer_Base::SetSTUNOptions(const TlynSTUN_Options* aValue) {
  FSTUNOptions->Assign(aValue);
}

void TlynSTUNServer_Base::ReopenLogFile() {
  GetUDPServer()->ReopenLogFile();
}

TlynSTUNServerCounters TlynSTUNServer_Base::Counters() const {
  TlynSTUNServerCounters result;
  const std::vector<uint64_t> sums = FCounters.Snapshot();
  for (int m = 0; m < scmCount; ++m)
    for (int c = 0; c < 4; ++c)
      result.Requests[m][c] = sums[STUNRequestSlot(static_cast<TlynSTUNCounterMethod>(m),
                                                   static_cast<TlynStunMessageClass>(c))];
  for (int i = 0; i < cSTUNCountedCodeCount; ++i)
    result.Answers[i] = sums[STUNAnswerSlot(i)];
  for (int r = 0; r < sdrCount; ++r)
    result.Dropped[r] = sums[STUNDropSlot(static_cast<TlynSTUNDropReason>(r))];
  result.IntegrityFailures = sums[cSTUNIntegrityFailureSlot];
  // Read straight, without GetUDPServer's log-file hand-over: any thread may ask.
  const TlynUDPCounters transport = FUDPServer ? FUDPServer->UDPCounters() : TlynUDPCounters();
  result.Dropped[sdrQueueFull] += transport.DroppedQueueFull;
  result.Dropped[sdrTruncated] += transport.DroppedTruncated;
  result.BytesReceived = transport.BytesReceived;
  result.BytesSent = transport.BytesSent;
  result.ListenerRestarts = transport.ListenerRestarts;
  result.LogLinesDropped = FUDPServer ? FUDPServer->LogLinesDropped() : 0;
  // Created once by the first challenge and kept until destruction.
  if (TlynSTUNNoncesQueue* nonces = FNoncesCreated.load(std::memory_order_acquire))
    result.Nonces = static_cast<uint64_t>(std::max(0, nonces->Count()));
  return result;
}

} // namespace lyn
