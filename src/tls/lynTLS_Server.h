// STUN over TLS on the stream transport: a certificate with its key made ready for sessions, a
// store that swaps it while the server runs, and the TLS session of each connection as the
// transport's byte-stream filter.
//
// A session speaks TLS 1.2 or 1.3, with ECDHE and DHE key exchange and AEAD ciphers (among them
// ECDHE-RSA and DHE-RSA with AES-128-GCM); no compression, no renegotiation, no client
// certificate. ALPN: a client that offers "stun.nat-discovery" gets it, one that offers none
// is served, one that offers only other protocols is refused. Its bytes never pass a buffer of
// their own: the session reads the bytes the transport hands it where they lie and writes its
// records straight into the connection's queue, and an idle session gives its record buffers
// back.
#pragma once

#include "lynEndpoint.h"
#include "lynTCP_Server.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

struct ssl_ctx_st;

namespace lyn {

// The ALPN protocol name of STUN.
inline constexpr const char* cTLSALPNProtocol = "stun.nat-discovery";
// A certificate chain and its private key with the session settings, ready for new sessions.
// Immutable once loaded; a session keeps the one it began with.
class TlynTLSCertificate {
public:
  ~TlynTLSCertificate();
  TlynTLSCertificate(const TlynTLSCertificate&) = delete;
  TlynTLSCertificate& operator=(const TlynTLSCertificate&) = delete;

  // From PEM texts: aCertificate holds the certificate and then its chain, aKey the
  // unencrypted private key. Null with aError when either holds nothing usable or the key is
  // not the certificate's.
  static std::shared_ptr<const TlynTLSCertificate>
  FromPEM(const std::string& aCertificate, const std::string& aKey, std::string& aError);
  // The SHA-256 fingerprint of the certificate, as upper-case hex pairs joined by ':'.
  const std::string& Fingerprint() const { return FFingerprint; }
  ssl_ctx_st* Context() const { return FContext; }

private:
  TlynTLSCertificate() = default;
  ssl_ctx_st* FContext = nullptr;
  std::string FFingerprint;
};

// The certificate new sessions take. Set swaps it at once; sessions already open keep theirs.
class TlynTLSCertificateStore {
public:
  void Set(std::shared_ptr<const TlynTLSCertificate> aCertificate);
  std::shared_ptr<const TlynTLSCertificate> Current() const;

private:
  mutable std::mutex FLock;
  std::shared_ptr<const TlynTLSCertificate> FCurrent;
};

// Why a handshake did not finish; every reason has its counter.
enum TlynTLSFailure : uint8_t {
  tlfLimit,    // too many handshakes in progress, overall or from the source
  tlfVersion,  // the client offered no version the server speaks (TLS 1.1 and older)
  tlfALPN,     // the client offered only protocols other than STUN
  tlfProtocol, // anything else the handshake refused: no common cipher, bytes that are no TLS
  tlfTimeout,  // not finished within the deadline
  tlfClosed,   // the connection ended first
  tlfCount
};

// The metric label of a reason ("limit", "version", ...).
const char* TLSFailureName(TlynTLSFailure aFailure);

struct TlynTLSCounters {
  uint64_t Handshakes = 0; // completed
  uint64_t Failed[tlfCount] = {};
  uint64_t Open = 0;       // TLS connections open
  uint64_t InProgress = 0; // handshakes in progress
};

// Limits of the TLS sessions. The defaults fit a public server (docs/security.md).
struct TlynTLSLimits {
  int32_t MaxHandshakes = 1000;        // in progress at once, over all bindings
  int32_t MaxHandshakesPerSource = 16; // in progress at once from one address
  bool operator==(const TlynTLSLimits&) const = default;
};

// Makes the sessions of the TLS bindings of one transport and counts them. Shared by the
// sessions it made, so it may go before them.
class TlynTLSServer : public std::enable_shared_from_this<TlynTLSServer> {
public:
  TlynTLSServer(std::shared_ptr<TlynTLSCertificateStore> aStore, const TlynTLSLimits& aLimits);

  // The filter of a new connection: a session with the store's current certificate; null
  // (the connection is refused) while the store has none.
  std::unique_ptr<TlynTCPStreamFilter> NewSession(const TlynTCPConnection& aConnection);
  // The filter factory for a TlynTCPBinding.
  std::function<std::unique_ptr<TlynTCPStreamFilter>(const TlynTCPConnection&)> Factory();

  TlynTLSCounters Counters() const;
  bool SameLimits(const TlynTLSLimits& aLimits) const { return FLimits == aLimits; }

private:
  class TSession;
  friend class TSession;

  bool TakeHandshake(const TlynEndpoint& aSource);
  void ReleaseHandshake(const TlynEndpoint& aSource);

  std::shared_ptr<TlynTLSCertificateStore> FStore;
  TlynTLSLimits FLimits;
  std::atomic<int32_t> FInProgress{0};
  TlynSourceSlots FSources;
  std::atomic<uint64_t> FHandshakes{0};
  std::atomic<uint64_t> FFailed[tlfCount] = {};
  std::atomic<int64_t> FOpen{0};
};

} // namespace lyn
