// What the client programs share about STUN over TLS: a client context (TLS 1.2 and 1.3, the
// STUN ALPN offered, the server's certificate checked against a CA file or the system's store)
// and a TLS session on a connected, non-blocking socket. The session's calls never block; the
// client waits on the socket with a deadline, the load tool with its epoll loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

using SSL_CTX = struct ssl_ctx_st;
using SSL = struct ssl_st;

namespace lyn {

// The protocol name STUN offers in ALPN for NAT discovery over TLS.
inline constexpr const char* cStunAlpn = "stun.nat-discovery";

struct TlynTlsClientSettings {
  // PEM file with the certificates trusted to sign the server's; empty: the system's store.
  std::string CAFile;
  // No check of the server's certificate at all (a test server with a self-made one).
  bool Insecure = false;
  // Every connection makes a full handshake: no session is kept for resumption.
  bool NoResumption = false;
};

// The client's TLS context, shared by every session it opens.
class TlynTlsClientContext {
public:
  // Nullptr with the reason in aError when the CA file cannot be read or the context not made.
  static std::unique_ptr<TlynTlsClientContext> Create(const TlynTlsClientSettings& aSettings,
                                                      std::string& aError);
  ~TlynTlsClientContext();
  TlynTlsClientContext(const TlynTlsClientContext&) = delete;
  TlynTlsClientContext& operator=(const TlynTlsClientContext&) = delete;

  bool Verifies() const { return FVerifies; }
  SSL_CTX* Handle() const { return FContext; }

private:
  TlynTlsClientContext(SSL_CTX* aContext, bool aVerifies)
      : FContext(aContext), FVerifies(aVerifies) {}
  SSL_CTX* FContext;
  bool FVerifies;
};

// What a session call did: done; it needs the socket readable or writable first (call it again
// then); the server ended the session; or it failed (FailureText says why).
enum TlynTlsStatus : uint8_t { tsDone, tsWantRead, tsWantWrite, tsClosed, tsFailed };

class TlynTlsSession {
public:
  // A client session on aFd (connected, non-blocking; not owned). aServerName is the name the
  // certificate must carry: a host name (also sent as SNI) or an address literal.
  TlynTlsSession(const TlynTlsClientContext& aContext, int aFd, const std::string& aServerName);
  ~TlynTlsSession();
  TlynTlsSession(const TlynTlsSession&) = delete;
  TlynTlsSession& operator=(const TlynTlsSession&) = delete;

  TlynTlsStatus Handshake();
  // Writes up to aSize bytes; aDone receives how many were taken (tsDone only).
  TlynTlsStatus Write(const uint8_t* aData, size_t aSize, size_t& aDone);
  // Reads up to aSize bytes; aDone receives how many came (tsDone only).
  TlynTlsStatus Read(uint8_t* aData, size_t aSize, size_t& aDone);

  // Sends the close_notify alert once, without waiting for the server's.
  void Shutdown();

  // Why the last call failed, for people: the certificate check's reason, or OpenSSL's.
  const std::string& FailureText() const { return FFailure; }

private:
  TlynTlsStatus Status(int aResult);

  SSL* FSsl = nullptr;
  std::string FFailure;
};

// Waits until aFd is ready for what aStatus asks (tsWantRead or tsWantWrite) or aDeadlineMs
// (a steady-clock time in milliseconds) passes. False on time-out or a poll error.
bool WaitForTls(int aFd, TlynTlsStatus aStatus, int64_t aDeadlineMs);

// The whole handshake of aSession on aFd, waiting on the socket until aDeadlineMs. False with
// the reason in aError (the server's close, the certificate check, the deadline).
bool HandshakeBefore(TlynTlsSession& aSession, int aFd, int64_t aDeadlineMs, std::string& aError);

// The steady clock in milliseconds, the base of WaitForTls's deadline.
int64_t SteadyMilliseconds();

} // namespace lyn
