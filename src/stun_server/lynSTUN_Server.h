// The STUN server: the option tree under STUNOptions, the queue of issued nonces, and
// TlynSTUNServer_Base, which answers every Binding request that its UDP server hands over, passes
// it through the credential gate and sends the answer back through the peer it came from.
#pragma once

#include "lynBase_Counters.h"
#include "lynBase_Queues.h"
#include "lynBase_Runtime.h"
#include "lynBase_Types.h"
#include "lynIdUDPBase.h"
#include "lynSTUN_Classes.h"
#include "lynSTUN_Counters.h"
#include "lynSTUN_RateLimiter.h"
#include "lynSTUN_SharedSecret.h"
#include "lynSTUN_StatelessNonce.h"
#include "lynTCP_Server.h"
#include "lynTLS_Server.h"

#include <atomic>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace lyn {

class TlynUDPSocket;
class TlynUDPServer_Base;
class TlynSTUNServer_TCP_Options;
class TlynSTUNServer_TLS_Options;
class TlynUDPWatchDogServer_Options;

// Raised while a datagram is processed; the server's guard hands it to OnSTUNException.
LYN_DECLARE_EXCEPTION(ElynSTUNServerException, ElynSTUNException);

// The SOFTWARE text of every answer (when STUNOptions.Software is on).
inline constexpr const char* cSTUNServerSoftware = "Velmora 4.5.0";
inline constexpr const char* cSTUNServerDefaultRealm = "Velmora";
inline constexpr int32_t cSTUNServerDefaultPort = 3478;
// Limits the protocol sets on texts the server sends: REALM has fewer than 128 characters,
// ALTERNATE-DOMAIN at most 255 bytes.
inline constexpr size_t cSTUNMaxRealmCharacters = 128;
inline constexpr size_t cSTUNMaxAlternateDomainBytes = 255;
// Seconds a nonce stays valid after it was issued.
inline constexpr int32_t cSTUNDefaultStaleNonce = 600;
// Most nonces kept at once; the oldest make room for new ones.
inline constexpr int32_t cSTUNDefaultMaxNonces = 100000;

// Exception messages (they never reach the wire) and the reason texts of the error answers.
inline constexpr const char* rsSTUNInvalidFingerprint = "Invalid Fingerprint";
inline constexpr const char* rsSTUNInvalidMessageIntegrity = "Invalid Message Integrity";
inline constexpr const char* rsSTUNInvalidRequest = "Invalid Request";
inline constexpr const char* rsSTUNTryAlternate = "Try Alternate";
inline constexpr const char* rsSTUNUnauthorized = "Unauthorized";
inline constexpr const char* rsSTUNUnknownAttribute = "Unknown Attribute";
inline constexpr const char* rsSTUNStaleNonce = "Stale Nonce";

// ---- Option tree -----------------------------------------------------------------------------
// Every class copies its own values in Assign from an object of its class (or a descendant);
// any other source raises EConvertError "Cannot assign a %s to a %s". Object-valued setters copy
// into the owned object and never take ownership.

// Where every request is sent instead (300 Try Alternate).
class TlynSTUNServer_AlternateServer : public TPersistent {
public:
  void Assign(const TPersistent* Source) override;

  // ALTERNATE-DOMAIN text; none is sent while empty.
  const std::string& Domain() const { return FDomain; }
  void SetDomain(const std::string& aValue) { FDomain = aValue; }
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  TwsIPVersion Family() const { return FFamily; }
  void SetFamily(TwsIPVersion aValue) { FFamily = aValue; }
  const std::string& IPAddress() const { return FIPAddress; }
  void SetIPAddress(const std::string& aValue) { FIPAddress = aValue; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t aValue) { FPort = aValue; }

private:
  std::string FDomain;
  bool FEnabled = false;
  TwsIPVersion FFamily = ipV4;
  std::string FIPAddress;
  uint16_t FPort = static_cast<uint16_t>(cSTUNServerDefaultPort);
};

// An IP address in network order: 4 bytes (IPv4) or 16 (IPv6); Length 0 for none.
struct TlynIPLiteral {
  uint8_t Bytes[16] = {};
  uint8_t Length = 0;
  bool operator==(const TlynIPLiteral& aOther) const {
    return Length == aOther.Length && std::memcmp(Bytes, aOther.Bytes, Length) == 0;
  }
};

// Reads an IPv4 or IPv6 literal in any of its usual forms ("::1" and "0:0:0:0:0:0:0:1" alike).
// False, with Length 0, for anything else; names are not resolved.
bool ParseIPLiteral(const std::string& aText, TlynIPLiteral& aAddress);

// NAT behaviour discovery: the server listens on two addresses of one family times two ports
// and answers a request as it asks with CHANGE-REQUEST, from the other address, the other port
// or both, so that a client can tell how its NAT maps and filters.
//
// While Enabled, activating the server replaces its bindings by the four combinations, the
// primary address and port first (so Host, Port and any bindings set before do not apply), and
// refuses to start, reporting through OnSTUNException, while CheckText finds a fault.
// Each answer names its origin in RESPONSE-ORIGIN and the binding of the other address and the
// other port, seen from the binding the request reached, in OTHER-ADDRESS (CHANGED-ADDRESS for
// a request without the magic cookie), whatever the ResponseOrigin and OtherAddress switches
// say. RESPONSE-PORT sends the answer to that port of the client's address; PADDING pads it up
// to the size of the request and never beyond.
//
// Behind a 1:1 NAT (a cloud host), the advertised addresses are the public ones that stand for
// the local addresses in the answers; empty means the local address itself.
class TlynSTUNServer_NATDiscovery_Options : public TPersistent {
public:
  // Copies Enabled, the two addresses, the two ports and the two advertised addresses.
  void Assign(const TPersistent* Source) override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  const std::string& PrimaryIP() const { return FPrimaryIP; }
  void SetPrimaryIP(const std::string& aValue) { FPrimaryIP = aValue; }
  const std::string& AlternateIP() const { return FAlternateIP; }
  void SetAlternateIP(const std::string& aValue) { FAlternateIP = aValue; }
  uint16_t PrimaryPort() const { return FPrimaryPort; }
  void SetPrimaryPort(uint16_t aValue) { FPrimaryPort = aValue; }
  uint16_t AlternatePort() const { return FAlternatePort; }
  void SetAlternatePort(uint16_t aValue) { FAlternatePort = aValue; }
  const std::string& AdvertisedPrimaryIP() const { return FAdvertisedPrimaryIP; }
  void SetAdvertisedPrimaryIP(const std::string& aValue) { FAdvertisedPrimaryIP = aValue; }
  const std::string& AdvertisedAlternateIP() const { return FAdvertisedAlternateIP; }
  void SetAdvertisedAlternateIP(const std::string& aValue) { FAdvertisedAlternateIP = aValue; }

  // Empty when the values can serve; otherwise what is wrong, in one line: an address that is
  // no IP literal or is a wildcard, two equal addresses or ports, a port 0, families that
  // differ (advertised addresses included).
  std::string CheckText() const;

private:
  bool FEnabled = false;
  std::string FPrimaryIP;
  std::string FAlternateIP;
  uint16_t FPrimaryPort = static_cast<uint16_t>(cSTUNServerDefaultPort);
  uint16_t FAlternatePort = static_cast<uint16_t>(cSTUNServerDefaultPort + 1);
  std::string FAdvertisedPrimaryIP;
  std::string FAdvertisedAlternateIP;
};

// The optional attributes of the Binding answers.
class TlynSTUNServer_BindingAttributes_Options : public TPersistent {
public:
  TlynSTUNServer_BindingAttributes_Options();
  ~TlynSTUNServer_BindingAttributes_Options() override;
  void Assign(const TPersistent* Source) override;

  TlynSTUNServer_AlternateServer* AlternateServer() const { return FAlternateServer.get(); }
  void SetAlternateServer(const TlynSTUNServer_AlternateServer* aValue);
  // OTHER-ADDRESS for every binding after the first.
  bool OtherAddress() const { return FOtherAddress; }
  void SetOtherAddress(bool aValue) { FOtherAddress = aValue; }
  // RESPONSE-ORIGIN with the receiving binding's address.
  bool ResponseOrigin() const { return FResponseOrigin; }
  void SetResponseOrigin(bool aValue) { FResponseOrigin = aValue; }
  // SOURCE-ADDRESS with the receiving binding's address.
  bool SourceAddress() const { return FSourceAddress; }
  void SetSourceAddress(bool aValue) { FSourceAddress = aValue; }
  TlynSTUNServer_NATDiscovery_Options* NATDiscovery() const { return FNATDiscovery.get(); }
  void SetNATDiscovery(const TlynSTUNServer_NATDiscovery_Options* aValue);

private:
  std::unique_ptr<TlynSTUNServer_AlternateServer> FAlternateServer;
  std::unique_ptr<TlynSTUNServer_NATDiscovery_Options> FNATDiscovery;
  bool FOtherAddress = true;
  bool FResponseOrigin = true;
  bool FSourceAddress = true;
};

class TlynSTUNServer_Authentication_LongTermCredentials : public TPersistent {
public:
  TlynSTUNServer_Authentication_LongTermCredentials();
  ~TlynSTUNServer_Authentication_LongTermCredentials() override;
  void Assign(const TPersistent* Source) override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  // Sent in REALM and stored with each nonce.
  const std::string& Realm() const { return FRealm; }
  void SetRealm(const std::string& aValue) { FRealm = aValue; }
  // Lifetime of the nonces issued from now on, in seconds; 0 or less makes them stale at once.
  int32_t StaleNonce() const { return FStaleNonce; }
  void SetStaleNonce(int32_t aValue) { FStaleNonce = aValue; }
  // Most nonces the server remembers at once (values below 1 count as 1). When a new one would
  // exceed it, the oldest are forgotten and count as unknown when presented.
  int32_t MaxNonces() const { return FMaxNonces; }
  void SetMaxNonces(int32_t aValue) { FMaxNonces = aValue; }
  // Time-limited user names whose password derives from a shared secret.
  TlynSTUNServer_Authentication_SharedSecret* SharedSecret() const { return FSharedSecret.get(); }
  void SetSharedSecret(const TlynSTUNServer_Authentication_SharedSecret* aValue);
  // Nonces verified from their own text instead of the queue of issued ones (off by default).
  TlynSTUNServer_Authentication_StatelessNonce* StatelessNonce() const {
    return FStatelessNonce.get();
  }
  void SetStatelessNonce(const TlynSTUNServer_Authentication_StatelessNonce* aValue);

private:
  bool FEnabled = false;
  std::string FRealm = cSTUNServerDefaultRealm;
  int32_t FStaleNonce = cSTUNDefaultStaleNonce;
  int32_t FMaxNonces = cSTUNDefaultMaxNonces;
  std::unique_ptr<TlynSTUNServer_Authentication_SharedSecret> FSharedSecret;
  std::unique_ptr<TlynSTUNServer_Authentication_StatelessNonce> FStatelessNonce;
};

// Stored, copied and published; no step of the server reads it yet.
class TlynSTUNServer_Authentication_ShortTermCredentials : public TPersistent {
public:
  void Assign(const TPersistent* Source) override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }

private:
  bool FEnabled = false;
};

class TlynSTUNServer_Authentication : public TPersistent {
public:
  TlynSTUNServer_Authentication();
  ~TlynSTUNServer_Authentication() override;
  void Assign(const TPersistent* Source) override;

  // Requests must pass the credential gate.
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  TlynSTUNServer_Authentication_LongTermCredentials* LongTermCredentials() const {
    return FLongTermCredentials.get();
  }
  void SetLongTermCredentials(const TlynSTUNServer_Authentication_LongTermCredentials* aValue);
  TlynSTUNServer_Authentication_ShortTermCredentials* ShortTermCredentials() const {
    return FShortTermCredentials.get();
  }
  void SetShortTermCredentials(const TlynSTUNServer_Authentication_ShortTermCredentials* aValue);

private:
  bool FEnabled = false;
  std::unique_ptr<TlynSTUNServer_Authentication_LongTermCredentials> FLongTermCredentials;
  std::unique_ptr<TlynSTUNServer_Authentication_ShortTermCredentials> FShortTermCredentials;
};

// Limits against a server that is used to reflect answers at a forged source: error answers
// per source address, and answer bytes (success and error alike) per destination address and
// per destination prefix (/24 of IPv4, /48 of IPv6). All are off by default.
class TlynSTUNServer_RateLimit_Options : public TPersistent {
public:
  void Assign(const TPersistent* Source) override;

  // Error answers per second per source IP address, with a burst of as many; an answer past
  // the limit is dropped and counted. 0 (the default) turns the limit off.
  uint32_t ErrorAnswers() const { return FErrorAnswers.load(std::memory_order_relaxed); }
  void SetErrorAnswers(uint32_t aValue) { FErrorAnswers.store(aValue, std::memory_order_relaxed); }
  // Source addresses the limiter keeps at once (its table has this many places, at about 40
  // bytes each); read when the limit is first applied.
  uint32_t Sources() const { return FSources.load(std::memory_order_relaxed); }
  void SetSources(uint32_t aValue) { FSources.store(aValue, std::memory_order_relaxed); }

  // Answer bytes per second to one destination address, with a burst of as many; an answer
  // past it is dropped and counted (sdrReflection). 0 (the default) turns it off.
  uint32_t ReflectionBudget() const { return FReflectionBudget.load(std::memory_order_relaxed); }
  void SetReflectionBudget(uint32_t aValue) {
    FReflectionBudget.store(aValue, std::memory_order_relaxed);
  }
  // The same for all the addresses of one destination prefix together.
  uint32_t ReflectionBudgetPrefix() const {
    return FReflectionBudgetPrefix.load(std::memory_order_relaxed);
  }
  void SetReflectionBudgetPrefix(uint32_t aValue) {
    FReflectionBudgetPrefix.store(aValue, std::memory_order_relaxed);
  }
  // Destinations (and, apart, prefixes) the budgets keep at once; read when first applied.
  uint32_t Destinations() const { return FDestinations.load(std::memory_order_relaxed); }
  void SetDestinations(uint32_t aValue) { FDestinations.store(aValue, std::memory_order_relaxed); }

private:
  std::atomic<uint32_t> FErrorAnswers{0};
  std::atomic<uint32_t> FSources{cSTUNRateLimiterSources};
  std::atomic<uint32_t> FReflectionBudget{0};
  std::atomic<uint32_t> FReflectionBudgetPrefix{0};
  std::atomic<uint32_t> FDestinations{cSTUNRateLimiterDestinations};
};

// STUNOptions of the server. Assign from a plain TlynSTUN_Options copies Fingerprint and
// Software only.
class TlynSTUNServer_Options : public TlynSTUN_Options {
public:
  TlynSTUNServer_Options();
  ~TlynSTUNServer_Options() override;
  void Assign(const TPersistent* Source) override;

  TlynSTUNServer_Authentication* Authentication() const { return FAuthentication.get(); }
  void SetAuthentication(const TlynSTUNServer_Authentication* aValue);
  TlynSTUNServer_BindingAttributes_Options* BindingAttributes() const {
    return FBindingAttributes.get();
  }
  void SetBindingAttributes(const TlynSTUNServer_BindingAttributes_Options* aValue);
  TlynSTUNServer_RateLimit_Options* RateLimit() const { return FRateLimit.get(); }
  void SetRateLimit(const TlynSTUNServer_RateLimit_Options* aValue);
  // Requests without the magic cookie (the classic protocol) are answered (the default);
  // false drops them, counted as sdrClassic.
  bool ClassicRequests() const { return FClassicRequests; }
  void SetClassicRequests(bool aValue) { FClassicRequests = aValue; }
  // FINGERPRINT in the answers to requests that carried one (off by default; Fingerprint puts
  // it in every answer).
  bool FingerprintAsRequested() const { return FFingerprintAsRequested; }
  void SetFingerprintAsRequested(bool aValue) { FFingerprintAsRequested = aValue; }
  // No error answer to what the server does not serve: a datagram whose first two bits are not
  // zero (counted sdrMalformed) and a request of another method than Binding (sdrMethod). Off
  // by default: both get 400.
  bool SilentUnserved() const { return FSilentUnserved; }
  void SetSilentUnserved(bool aValue) { FSilentUnserved = aValue; }
  // The reason phrase of ERROR-CODE (on by default); off sends the code alone, which keeps an
  // error answer smaller than most requests that draw one.
  bool ErrorReasons() const { return FErrorReasons; }
  void SetErrorReasons(bool aValue) { FErrorReasons = aValue; }

private:
  std::unique_ptr<TlynSTUNServer_Authentication> FAuthentication;
  std::unique_ptr<TlynSTUNServer_BindingAttributes_Options> FBindingAttributes;
  std::unique_ptr<TlynSTUNServer_RateLimit_Options> FRateLimit;
  bool FClassicRequests = true;
  bool FFingerprintAsRequested = false;
  bool FSilentUnserved = false;
  bool FErrorReasons = true;
};

// ---- Nonces ----------------------------------------------------------------------------------

// One issued nonce; its ID is the nonce text.
class TlynSTUNNonceItem : public TlynQueueItemBase {
public:
  // Local date and time after which the nonce is stale (for display; expiry itself is decided
  // by ExpiresTick, so changing the wall clock neither revives nor kills a nonce).
  TDateTime Expires() const { return FExpires; }
  void SetExpires(TDateTime aValue) { FExpires = aValue; }
  // Realm in force when the nonce was issued; stored only.
  const std::string& Realm() const { return FRealm; }
  void SetRealm(const std::string& aValue) { FRealm = aValue; }
  // The monotonic tick (GetTickCount64) from which on the nonce is stale.
  uint64_t ExpiresTick() const { return FExpiresTick; }
  void SetExpiresTick(uint64_t aValue) { FExpiresTick = aValue; }

private:
  TDateTime FExpires = 0;
  std::string FRealm;
  uint64_t FExpiresTick = 0;
};

// The nonces the server has issued, owned, with an index by text beside the entries so that a
// lookup costs the same however many nonces there are.
//
// The queue stays bounded: expired nonces are purged when a nonce is issued more than a second
// after the last purge, and at most MaxNonces are kept. When a new nonce would exceed that, the
// oldest are dropped first, a few percent of MaxNonces at once, so that a flood of unanswered
// challenges costs a constant amount of work per nonce. A purged or dropped nonce presented
// later is unknown.
//
// The queue holds TlynSTUNNonceItem objects only; add them with AddNonce (or AddItem).
class TlynSTUNNoncesQueue : public TlynQueueBase {
public:
  TlynSTUNNoncesQueue();
  ~TlynSTUNNoncesQueue() override;

  // Issues a fresh nonce (32 upper-case hexadecimal digits) for aRealm, valid StaleNonce
  // seconds from now, and returns its text.
  std::string AddNonce(const std::string& aRealm);
  // Valid while the nonce is known and not expired (it stays); an expired nonce is removed and
  // reported stale once; anything else is unknown. Nonces compare case-sensitively.
  TlynStunNonceState GetNonceState(const std::string& aNonce);
  // Removes every expired nonce now; returns how many left the queue.
  int PurgeExpired();

  // Lifetime in seconds of nonces issued from now on.
  int32_t StaleNonce() const { return FStaleNonce.load(std::memory_order_relaxed); }
  void SetStaleNonce(int32_t aValue) { FStaleNonce.store(aValue, std::memory_order_relaxed); }
  int32_t MaxNonces() const { return FMaxNonces.load(std::memory_order_relaxed); }
  void SetMaxNonces(int32_t aValue) { FMaxNonces.store(aValue, std::memory_order_relaxed); }

  // Raises EArgumentException for anything but a TlynSTUNNonceItem.
  void AddItem(TlynQueueItemBase* aItem) override;

protected:
  // The monotonic millisecond clock expiry is measured on.
  virtual uint64_t GetTick() const;

  void ItemAdded(TlynQueueItemBase* aItem) override;
  void ItemRemoved(TlynQueueItemBase* aItem) override;
  TlynQueueItemBase* FindItem(const std::string& aID) override;

private:
  struct TIndexEntry {
    TlynQueueItemBase* First; // first entry with the ID, in insertion order
    uint32_t Count;           // entries with the ID
  };
  // Removes expired nonces and, when at least MaxNonces remain, the oldest of them, rebuilding
  // the entry list in one pass. Called under the lock. Returns the number of entries removed.
  int Compact(uint64_t aNow);
  void IndexAdd(TlynQueueItemBase* aItem);
  void IndexRemove(TlynQueueItemBase* aItem);

  std::atomic<int32_t> FStaleNonce{cSTUNDefaultStaleNonce};
  std::atomic<int32_t> FMaxNonces{cSTUNDefaultMaxNonces};
  // Keys view the ID of the entry they name.
  std::unordered_map<std::string_view, TIndexEntry> FIndex;
  uint64_t FLastPurgeTick = 0;
  // No nonce expires before this tick (a lower bound; exact after each purge).
  uint64_t FEarliestExpiry = UINT64_MAX;
  bool FRebuilding = false;
};

// ---- Events ----------------------------------------------------------------------------------

// The application's password source for the integrity attribute being verified. aRequest holds
// what was read so far; Password arrives empty.
using TlynSTUNRequestAuthorizationEvent = std::function<void(
    TObject* Sender, const TlynSTUN_Message* aRequest, const std::string& aUsername,
    const std::string& aRealm, std::string& Password)>;
// Before an error answer is sent: Accept arrives true; false suppresses the answer. The handler
// may change aResponse; what it holds afterwards is encoded.
using TlynSTUNRequestErrorEvent = std::function<void(
    TObject* Sender, const TlynSTUN_Message* aRequest, TlynSTUN_Message* aResponse, bool& Accept)>;
// The same before a success answer.
using TlynSTUNRequestSuccessEvent = std::function<void(
    TObject* Sender, const TlynSTUN_Message* aRequest, TlynSTUN_Message* aResponse, bool& Accept)>;

// ---- Server ----------------------------------------------------------------------------------

// The STUN server. It has no socket of its own: its UDP server (created with it) receives the
// datagrams and hands each one over with its peer; Active, Bindings, Host, IPVersion,
// ListenerThreads, NotifyEvents and Port are the UDP server's, read and written through.
//
// Every exception of the system's family raised while a datagram is processed ends the
// processing without an answer (unless one was already sent) and reaches OnSTUNException; so do
// the errors the UDP server reports. The events run on the thread that processes the datagram,
// which depends on NotifyEvents.
class TlynSTUNServer_Base : public TlynSTUN_Component {
public:
  explicit TlynSTUNServer_Base(TComponent* AOwner = nullptr);
  ~TlynSTUNServer_Base() override;

  bool Active() const;
  void SetActive(bool aValue);
  // Why the latest activation failed; empty after one that succeeded.
  std::string ActivationError() const;
  TIdSocketHandles* Bindings() const;
  // Replaces the bindings by copies of aValue's.
  void SetBindings(const TIdSocketHandles* aValue);
  // The transport's watchdog (set before activation): it starts listeners that are not
  // active, and with its monitor on probes the first binding and restarts the listeners when a
  // probe stays unanswered.
  TlynUDPWatchDogServer_Options* WatchDog() const;
  // How long the monitor's probe has been on its way back, in ms; 0 while none is waiting.
  uint32_t WatchDogProbeWaitingMs() const;
  std::string Host() const;
  void SetHost(const std::string& aValue);
  TIdIPVersion IPVersion() const;
  void SetIPVersion(TIdIPVersion aValue);
  TwsNotifyEvent NotifyEvents() const;
  void SetNotifyEvents(TwsNotifyEvent aValue);
  // Listener threads per binding, 1 by default; more spread the load of one binding over as
  // many threads, each with its own socket (read at activation).
  int32_t ListenerThreads() const;
  void SetListenerThreads(int32_t aValue);
  int32_t Port() const;
  void SetPort(int32_t aValue);
  // Handed to the UDP server, which writes the traffic log (see GetUDPServer).
  TlynSTUNLogFile* LogFile() const { return FLogFile.get(); }
  // Copies Value into the owned log-file options.
  virtual void SetLogFile(const TlynSocketLogFile* Value);
  // The traffic log's next line opens its file afresh (after log rotation); any thread.
  void ReopenLogFile();
  TlynSTUNServer_Options* STUNOptions() const { return FSTUNOptions.get(); }
  void SetSTUNOptions(const TlynSTUN_Options* aValue);

  // What the server and its transport have counted so far, summed over the threads that
  // counted; callable from any thread. Counting costs the datagram path no lock.
  TlynSTUNServerCounters Counters() const;
  // What in the options stops an activation, which then stays off and reports it through
  // OnSTUNException (empty when nothing does): a realm of 128 characters or more under
  // long-term credentials, an alternate domain over 255 bytes.
  std::string OptionsFault() const;

  // STUN over TCP: with TCPOptions.Enabled, activation listens on TCP on every binding's
  // address and port as well (after the UDP sockets are bound, so a port the system picked is
  // the same for both), with ListenerThreads event threads. A request on a connection passes
  // the same processing as a datagram, with a peer whose Transport is trpTCP; its answer is
  // queued on the connection. NAT behaviour discovery stays on UDP: over TCP it answers plain
  // Binding requests and refuses a change request with 420. A TCP binding that cannot be bound
  // fails the activation (OnSTUNException names it; UDP is stopped again); where the system
  // picked the port (0), activation picks again a few times first.
  TlynSTUNServer_TCP_Options* TCPOptions() const { return FTCPOptions.get(); }
  void SetTCPOptions(const TlynSTUNServer_TCP_Options* aValue);
  // The TCP addresses listened on while active; empty otherwise.
  std::vector<TlynEndpoint> TCPEndpoints() const;
  // What the stream transport has counted (TLS connections included); callable from any
  // thread.
  TlynTCPCounters TCPCounters() const;

  // STUN over TLS: with TLSOptions.Enabled, activation also listens for TLS on TLSOptions.Port
  // of every binding's address, on the same stream transport (its threads and connection
  // limits), with TLSOptions.Enabled alone too. It needs a certificate: an activation without
  // one fails (OnSTUNException says so). SetTLSCertificate may be called at any time, from any
  // thread: connections accepted from then on take the new certificate, open ones keep theirs.
  TlynSTUNServer_TLS_Options* TLSOptions() const { return FTLSOptions.get(); }
  void SetTLSOptions(const TlynSTUNServer_TLS_Options* aValue);
  void SetTLSCertificate(std::shared_ptr<const TlynTLSCertificate> aCertificate);
  std::shared_ptr<const TlynTLSCertificate> TLSCertificate() const;
  // The TLS addresses listened on while active; empty otherwise.
  std::vector<TlynEndpoint> TLSEndpoints() const;
  // Handshakes completed and failed, TLS connections open; callable from any thread.
  TlynTLSCounters TLSCounters() const;

  TlynSTUNExceptionEvent OnSTUNException;
  TlynSTUNRequestErrorEvent OnSTUNRequestError;
  TlynSTUNRequestSuccessEvent OnSTUNRequestSuccess;
  TlynSTUNRequestAuthorizationEvent OnSTUNRequestAuthorization;

protected:
  // Handler of the UDP server's OnUDPRead: DoReadData inside the exception guard.
  virtual void OnUDPReadEvent(TObject* Sender, TlynUDPSocket* Socket, const TlynBytes& Bytes);
  // Handler of a whole message on a TCP connection: DoReadData with a TCP peer, inside the
  // exception guard; an exception reaches OnSTUNException with "TCP <client>: " before its text.
  virtual void OnTCPMessage(TlynTCPConnection& Connection, const uint8_t* aData, size_t aSize);
  // Handler of the UDP server's OnUDPException: passes E to OnSTUNException.
  virtual void OnUDPExceptionEvent(TObject* Sender, TlynUDPSocket* Socket, const Exception& E);
  // Password hook of the request being read (Sender): asks OnSTUNRequestAuthorization.
  virtual void DoSTUNRequestAuthorization(TObject* Sender, const std::string& aUsername,
                                          const std::string& aRealm, std::string& Password);
  // The credential gate. True: build the success answer. False: an error answer has been handed
  // to DoErrorResponse.
  virtual bool DoRequestAuthentication(TlynUDPSocket* Socket, TlynSTUN_Message* Request,
                                       TlynSTUN_Message* Response);
  // Composes the Binding success answer, raises OnSTUNRequestSuccess and sends unless refused.
  virtual void DoBindingSuccessResponse(TlynUDPSocket* Socket, TlynSTUN_Message* Request,
                                        TlynSTUN_Message* Response);
  // The Binding success answer of NAT behaviour discovery to a request that reached the
  // discovery binding of address aAddress and port aPort (0 primary, 1 alternate), in place of
  // DoBindingSuccessResponse: composed as the request asks (CHANGE-REQUEST, RESPONSE-PORT,
  // PADDING up to aRequestSize bytes), raises OnSTUNRequestSuccess and sends unless refused,
  // through DoWriteDiscoveryResponse.
  virtual void DoNATDiscoveryResponse(TlynUDPSocket* Socket, TlynSTUN_Message* Request,
                                      TlynSTUN_Message* Response, int aAddress, int aPort,
                                      size_t aRequestSize);
  // Sends the encoded answer aBytes from the local address aFromIP:aFromPort to aToIP:aToPort:
  // through the peer when that is where the request came in and from, else through the UDP
  // server's binding of aFromIP:aFromPort.
  virtual void DoWriteDiscoveryResponse(TlynUDPSocket* Socket, const std::string& aFromIP,
                                        uint16_t aFromPort, const std::string& aToIP,
                                        uint16_t aToPort, const TlynBytes& aBytes);
  // Appends ERROR-CODE (after what the caller appended) and the attributes that go with it,
  // raises OnSTUNRequestError and sends unless refused.
  virtual void DoErrorResponse(TlynUDPSocket* Socket, TlynSTUN_Message* Request,
                               TlynSTUN_Message* Response, uint16_t Code,
                               const std::string& Reason);
  // Encode Response as a Binding success / error answer and write it to the peer.
  virtual void DoWriteSuccessResponse(TlynUDPSocket* Socket, TlynSTUN_Message* Response);
  virtual void DoWriteErrorResponse(TlynUDPSocket* Socket, TlynSTUN_Message* Response);
  // Processes one datagram from its bytes to the answer.
  virtual void DoReadData(TlynUDPSocket* Socket, const TlynBytes& Bytes);
  // Raises OnSTUNException.
  virtual void DoSTUNException(const Exception& E);
  // Answers a Binding request of a bare header straight from its bytes when nothing could tell
  // the difference from the message objects DoReadData builds: the same bytes leave, no event
  // is skipped. False (nothing done) in every other case.
  bool AnswerPlainBinding(TlynUDPSocket* Socket, const TlynBytes& Bytes);
  // Whether this class replaces a step that a Binding request passes: DoReadData,
  // DoRequestAuthentication, DoBindingSuccessResponse or DoWriteSuccessResponse. A class that
  // overrides any of them returns true, so that bare Binding requests reach its steps as well
  // instead of being answered straight from their bytes.
  virtual bool ProcessingReplaced() const { return false; }

  // Stops the listeners and waits for datagrams in progress. The most-derived destructor calls
  // it first, so no listener thread calls a virtual operation while the object is being torn
  // down; a class that derives from this one and overrides processing must do the same.
  void StopListening();

  // The nonce queue, created on first use; takes StaleNonce and MaxNonces from the options on
  // every call, so changed options apply to nonces issued afterwards.
  TlynSTUNNoncesQueue* GetNonces();
  // The issuer of stateless nonces, created on first use.
  TlynSTUNStatelessNonces* GetStatelessNonces();

  // Adds to the counter in place aSlot of the server's set (STUNRequestSlot and its kin).
  void CountEvent(size_t aSlot, uint64_t aValue = 1) { FCounters.Add(aSlot, aValue); }
  // False, counted as dropped, when an error answer to the peer's address is past the limit
  // of STUNOptions.RateLimit.
  bool AllowErrorAnswer(TlynUDPSocket* Socket);
  // False, counted as dropped, when an answer of aBytes to the peer's address is past a
  // reflection budget of STUNOptions.RateLimit; answers on connections never are.
  bool AllowReflection(const TlynUDPSocket* Socket, size_t aBytes);

private:
  // Creates the UDP server on first use and hands the log-file options over: the file name
  // only while the UDP server's log is off, then the switch.
  TlynUDPServer_Base* GetUDPServer() const;
  // False (with UNKNOWN-ATTRIBUTES appended to Response) when the request carries
  // PASSWORD-ALGORITHM or USERHASH.
  bool DoUnknownAttributes(TlynSTUN_Message* Request, TlynSTUN_Message* Response);
  bool DoLongTermCredentials(TlynUDPSocket* Socket, TlynSTUN_Message* Request,
                             TlynSTUN_Message* Response);
  // The state of aNonce from aSocket's client, from the queue or from the nonce itself.
  TlynStunNonceState NonceState(TlynUDPSocket* Socket, const std::string& aNonce);
  // Appends a fresh NONCE and the configured REALM to Response.
  void AddChallenge(TlynUDPSocket* Socket, TlynSTUN_Message* Response);
  // Answers a request whose integrity value is wrong with 401 where the server asks for
  // credentials: with a fresh nonce and the realm under long-term credentials, bare otherwise.
  // False when it answers nothing.
  bool AnswerWrongIntegrity(TlynUDPSocket* Socket, TlynSTUN_Message* Request,
                            TlynSTUN_Message* Response);
  void WriteResponse(TlynUDPSocket* Socket, TlynSTUN_Message* Response,
                     TlynStunMessageClass aClass);
  // Sets the answer's method, class and length and encodes it.
  TlynBytes EncodeResponse(TlynSTUN_Message* Response, TlynStunMessageClass aClass);
  // With NAT behaviour discovery on: true, with the binding's address and port (0 primary,
  // 1 alternate), when Socket reached one of the four discovery bindings.
  bool LocateDiscoveryBinding(const TlynUDPSocket* Socket, int& aAddress, int& aPort) const;
  // True when the request asks for a change of address or port: answered 420 naming
  // CHANGE-REQUEST, since only the discovery bindings can answer from elsewhere.
  bool RefuseChangeRequest(TlynUDPSocket* Socket, TlynSTUN_Message* Request,
                           TlynSTUN_Message* Response);
  // True when the request carries comprehension-required attributes the server does not know:
  // answered 420 with UNKNOWN-ATTRIBUTES naming them.
  bool RefuseUnknownAttributes(TlynUDPSocket* Socket, TlynSTUN_Message* Request,
                               TlynSTUN_Message* Response);

  // Starts the stream transport on the UDP bindings as bound; false when a TCP binding could
  // not be bound, after OnSTUNException if aReport.
  bool StartTCP(bool aReport);

  mutable std::unique_ptr<TlynUDPServer_Base> FUDPServer;
  std::unique_ptr<TlynSTUNServer_TCP_Options> FTCPOptions;
  std::unique_ptr<TlynTCPServer> FTCPServer;
  mutable std::mutex FTCPLock;  // guards FTCPServer's start and stop against readers of it
  size_t FTCPPlainBindings = 0; // the transport's bindings before the TLS ones
  std::unique_ptr<TlynSTUNServer_TLS_Options> FTLSOptions;
  std::shared_ptr<TlynTLSCertificateStore> FTLSCertificates;
  std::shared_ptr<TlynTLSServer> FTLSServer; // kept across activations, for its counters
  std::unique_ptr<TlynSTUNNoncesQueue> FNonces;
  std::once_flag FNoncesOnce;
  // FNonces once made, for readers on other threads.
  std::atomic<TlynSTUNNoncesQueue*> FNoncesCreated{nullptr};
  std::unique_ptr<TlynSTUNStatelessNonces> FStatelessNonces;
  std::once_flag FStatelessNoncesOnce;
  std::unique_ptr<TlynSTUNRateLimiter> FRateLimiter;
  std::once_flag FRateLimiterOnce;
  std::unique_ptr<TlynSTUNReflectionBudget> FReflectionBudget;
  std::once_flag FReflectionBudgetOnce;
  TlynThreadCounters FCounters{cSTUNCounterSlots};
  std::unique_ptr<TlynSTUNLogFile> FLogFile;
  std::unique_ptr<TlynSTUNServer_Options> FSTUNOptions;
};

} // namespace lyn
