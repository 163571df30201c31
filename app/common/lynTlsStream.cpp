#include "lynTlsStream.h"

#include "lynStunStream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>

namespace lyn {

namespace {

// The last OpenSSL error of this thread as a short reason ("wrong version number"), and the
// queue emptied so that it does not show up at the next call.
std::string OpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS error";
  const char* reason = ERR_reason_error_string(code);
  if (reason) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

bool IsAddressLiteral(const std::string& aName) {
  in6_addr address{};
  return inet_pton(AF_INET, aName.c_str(), &address) == 1 ||
         inet_pton(AF_INET6, aName.c_str(), &address) == 1;
}

} // namespace

std::unique_ptr<TlynTlsClientContext>
TlynTlsClientContext::Create(const TlynTlsClientSettings& aSettings, std::string& aError) {
  // OpenSSL writes to the socket with write(): a server that reset the connection must show up
  // as a failed write, not end the program with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) {
    aError = "cannot make a TLS context: " + OpenSslReason();
    return nullptr;
  }
  std::unique_ptr<TlynTlsClientContext> result(
      new TlynTlsClientContext(context, !aSettings.Insecure));
  // TLS 1.0 and 1.1 are not offered: STUN over TLS asks for 1.2 at least.
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // The caller writes from a buffer that may move between retries, and takes partial writes.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  static const unsigned char cAlpnWire[] = "\x12stun.nat-discovery";
  static_assert(sizeof cAlpnWire - 2 == 18, "the ALPN name's length byte");
  SSL_CTX_set_alpn_protos(context, cAlpnWire, sizeof cAlpnWire - 1);
  // A server that closes without close_notify has still closed: not a failure of the answer.
  SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (aSettings.NoResumption) {
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
  }
  if (aSettings.Insecure) {
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    return result;
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  if (aSettings.CAFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(context) != 1) {
      aError = "cannot load the system's CA certificates: " + OpenSslReason();
      return nullptr;
    }
  } else if (SSL_CTX_load_verify_locations(context, aSettings.CAFile.c_str(), nullptr) != 1) {
    // A missing file and a file without certificates read differently to OpenSSL; say which.
    const int savedErrno = errno;
    const std::string reason = OpenSslReason();
    aError = "cannot read CA certificates from " + aSettings.CAFile + ": " +
             (reason == "system lib" || reason == "BIO lib" ? std::strerror(savedErrno) : reason);
    return nullptr;
  }
  return result;
}

TlynTlsClientContext::~TlynTlsClientContext() {
  SSL_CTX_free(FContext);
}

TlynTlsSession::TlynTlsSession(const TlynTlsClientContext& aContext, int aFd,
                               const std::string& aServerName) {
  FSsl = SSL_new(aContext.Handle());
  if (!FSsl) {
    FFailure = OpenSslReason();
    return;
  }
  SSL_set_fd(FSsl, aFd);
  SSL_set_connect_state(FSsl);
  const bool literal = IsAddressLiteral(aServerName);
  // SNI carries host names only, never address literals.
  if (!literal && !aServerName.empty()) SSL_set_tlsext_host_name(FSsl, aServerName.c_str());
  if (aContext.Verifies()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(FSsl);
    if (literal)
      X509_VERIFY_PARAM_set1_ip_asc(param, aServerName.c_str());
    else
      SSL_set1_host(FSsl, aServerName.c_str());
  }
}

TlynTlsSession::~TlynTlsSession() {
  SSL_free(FSsl);
}

TlynTlsStatus TlynTlsSession::Status(int aResult) {
  const int error = SSL_get_error(FSsl, aResult);
  const int savedErrno = errno;
  switch (error) {
  case SSL_ERROR_NONE:
    return tsDone;
  case SSL_ERROR_WANT_READ:
    return tsWantRead;
  case SSL_ERROR_WANT_WRITE:
    return tsWantWrite;
  case SSL_ERROR_ZERO_RETURN:
    FFailure = "connection closed by the server";
    return tsClosed;
  case SSL_ERROR_SYSCALL:
    ERR_clear_error();
    if (savedErrno == 0 || savedErrno == ECONNRESET || savedErrno == EPIPE) {
      FFailure = savedErrno == 0 ? "connection closed by the server" : StreamErrorText(savedErrno);
      return tsClosed;
    }
    FFailure = StreamErrorText(savedErrno);
    return tsFailed;
  default: {
    const long verify = SSL_get_verify_result(FSsl);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      FFailure =
          std::string("certificate verification failed: ") + X509_verify_cert_error_string(verify);
    } else {
      FFailure = OpenSslReason();
    }
    return tsFailed;
  }
  }
}

TlynTlsStatus TlynTlsSession::Handshake() {
  if (!FSsl) return tsFailed;
  ERR_clear_error();
  errno = 0;
  return Status(SSL_do_handshake(FSsl));
}

TlynTlsStatus TlynTlsSession::Write(const uint8_t* aData, size_t aSize, size_t& aDone) {
  aDone = 0;
  if (!FSsl) return tsFailed;
  ERR_clear_error();
  errno = 0;
  const int result = SSL_write_ex(FSsl, aData, aSize, &aDone);
  return result == 1 ? tsDone : Status(result);
}

TlynTlsStatus TlynTlsSession::Read(uint8_t* aData, size_t aSize, size_t& aDone) {
  aDone = 0;
  if (!FSsl) return tsFailed;
  ERR_clear_error();
  errno = 0;
  const int result = SSL_read_ex(FSsl, aData, aSize, &aDone);
  return result == 1 ? tsDone : Status(result);
}

void TlynTlsSession::Shutdown() {
  if (!FSsl) return;
  SSL_shutdown(FSsl);
  ERR_clear_error();
}

int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool WaitForTls(int aFd, TlynTlsStatus aStatus, int64_t aDeadlineMs) {
  pollfd p{aFd, static_cast<short>(aStatus == tsWantWrite ? POLLOUT : POLLIN), 0};
  for (;;) {
    const int64_t left = aDeadlineMs - SteadyMilliseconds();
    if (left <= 0) return false;
    const int n = poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

} // namespace lyn

namespace lyn {

bool HandshakeBefore(TlynTlsSession& aSession, int aFd, int64_t aDeadlineMs, std::string& aError) {
  for (;;) {
    const TlynTlsStatus status = aSession.Handshake();
    if (status == tsDone) return true;
    if (status == tsClosed || status == tsFailed) {
      aError = aSession.FailureText();
      return false;
    }
    if (!WaitForTls(aFd, status, aDeadlineMs)) {
      aError = "the handshake did not finish in time";
      return false;
    }
  }
}

} // namespace lyn
