// A TLS client for tests of STUN over TLS, on OpenSSL: connects to a loopback port (optionally
// sending bytes first, such as a PROXY header), shakes hands with the versions and ALPN list a
// test asks for, and then writes and reads like the plain stream client. Also: a test
// certificate made by tests/support/make-test-cert.sh in a folder of its own, and the bytes of
// a ClientHello, to hold handshakes half-done.
#pragma once

#include "lynTest_StreamClient.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace lyn::test {

// A folder of its own under /tmp, removed with everything in it.
class TTempDir {
public:
  TTempDir() {
    char name[] = "/tmp/lynstun-tls-XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp failed");
    FPath = name;
  }
  ~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& aName) const { return FPath + "/" + aName; }

private:
  std::string FPath;
};

// Makes aDir/aName.crt and aDir/aName.key (aKind "rsa" or "ec") with the openssl command.
inline void MakeTestCertificate(const std::string& aDir, const std::string& aName,
                                const std::string& aKind = "rsa") {
  const std::string command = std::string(LYN_SOURCE_DIR) + "/tests/support/make-test-cert.sh '" +
                              aDir + "' '" + aName + "' " + aKind;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make " + aName);
}

inline std::string ReadFileText(const std::string& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The SHA-256 fingerprint of a certificate as upper-case hex pairs joined by ':'.
inline std::string FingerprintOf(X509* aCertificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!aCertificate || X509_digest(aCertificate, EVP_sha256(), digest, &length) != 1) return "";
  static const char* hex = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    if (i > 0) text += ':';
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 15];
  }
  return text;
}

// ALPN names in the wire form (each with its length before it).
inline std::vector<unsigned char> ALPNWire(const std::vector<std::string>& aNames) {
  std::vector<unsigned char> wire;
  for (const std::string& name : aNames) {
    wire.push_back(static_cast<unsigned char>(name.size()));
    wire.insert(wire.end(), name.begin(), name.end());
  }
  return wire;
}

struct TTLSClientOptions {
  int MinVersion = TLS1_2_VERSION;
  int MaxVersion = TLS1_3_VERSION;
  std::vector<std::string> ALPN; // none: no ALPN extension
  std::string Ciphers;           // TLS 1.2 cipher list; empty: the library's own
  std::vector<uint8_t> Before;   // sent before the handshake (a PROXY header)
};

// The bytes of a fresh ClientHello (TLS 1.2 and 1.3 offered), as a client's first flight.
inline std::vector<uint8_t> ClientHelloBytes() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  std::vector<uint8_t> hello(static_cast<size_t>(BIO_pending(out)));
  BIO_read(out, hello.data(), static_cast<int>(hello.size()));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return hello;
}

class TTLSClient {
public:
  explicit TTLSClient(uint16_t aPort, const TTLSClientOptions& aOptions = {}, int aTimeoutMs = 3000)
      : FStream(aPort) {
    // The library writes with write(): a server that has closed must not end the test.
    signal(SIGPIPE, SIG_IGN);
    if (!FStream.Connected()) return;
    timeval limit{aTimeoutMs / 1000, (aTimeoutMs % 1000) * 1000};
    setsockopt(FStream.Handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(FStream.Handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (!aOptions.Before.empty() && !FStream.Send(aOptions.Before)) return;
    FContext = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(FContext, aOptions.MinVersion);
    SSL_CTX_set_max_proto_version(FContext, aOptions.MaxVersion);
    // Old versions are refused by the client's own defaults too; the server must be the one
    // that refuses them here.
    if (aOptions.MaxVersion < TLS1_2_VERSION) SSL_CTX_set_security_level(FContext, 0);
    if (!aOptions.Ciphers.empty()) SSL_CTX_set_cipher_list(FContext, aOptions.Ciphers.c_str());
    FSSL = SSL_new(FContext);
    if (!aOptions.ALPN.empty()) {
      const std::vector<unsigned char> wire = ALPNWire(aOptions.ALPN);
      SSL_set_alpn_protos(FSSL, wire.data(), static_cast<unsigned int>(wire.size()));
    }
    SSL_set_fd(FSSL, FStream.Handle());
    FConnected = SSL_connect(FSSL) == 1;
    ERR_clear_error();
  }
  ~TTLSClient() {
    if (FSSL) SSL_free(FSSL);
    if (FContext) SSL_CTX_free(FContext);
  }
  TTLSClient(const TTLSClient&) = delete;
  TTLSClient& operator=(const TTLSClient&) = delete;

  // Whether the handshake finished.
  bool Connected() const { return FConnected; }
  std::string Version() const { return FConnected ? SSL_get_version(FSSL) : ""; }
  std::string Cipher() const { return FConnected ? SSL_get_cipher_name(FSSL) : ""; }
  std::string ALPN() const {
    const unsigned char* name = nullptr;
    unsigned int length = 0;
    if (FConnected) SSL_get0_alpn_selected(FSSL, &name, &length);
    return name ? std::string(reinterpret_cast<const char*>(name), length) : "";
  }
  std::string Fingerprint() const {
    if (!FConnected) return "";
    X509* certificate = SSL_get1_peer_certificate(FSSL);
    const std::string text = FingerprintOf(certificate);
    X509_free(certificate);
    return text;
  }
  uint16_t LocalPort() const { return FStream.LocalPort(); }

  bool Send(const std::vector<uint8_t>& aBytes) {
    size_t written = 0;
    const bool ok = FConnected && SSL_write_ex(FSSL, aBytes.data(), aBytes.size(), &written) == 1;
    ERR_clear_error();
    return ok && written == aBytes.size();
  }

  // Reads exactly aCount plain bytes; fewer when the connection ends or the time limit passes.
  std::vector<uint8_t> Read(size_t aCount) {
    std::vector<uint8_t> bytes(aCount);
    size_t got = 0;
    while (FConnected && got < aCount) {
      size_t n = 0;
      if (SSL_read_ex(FSSL, bytes.data() + got, aCount - got, &n) != 1) break;
      got += n;
    }
    ERR_clear_error();
    bytes.resize(got);
    return bytes;
  }

private:
  TStreamClient FStream;
  SSL_CTX* FContext = nullptr;
  SSL* FSSL = nullptr;
  bool FConnected = false;
};

} // namespace lyn::test
