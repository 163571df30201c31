// The bytes a TLS binding receives before and during the handshake, as its session takes them:
// the session's own reading of them (the BIO over the transport's bytes, the ALPN list) and
// OpenSSL behind it. The input goes in pieces whose sizes the first byte seeds; whatever comes,
// the session answers or refuses, never reads past a piece, and is counted once when it ends.
#include "lynTLS_Server.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace lyn;

void Check(bool aCondition) {
  if (!aCondition) std::abort();
}

std::string PEM(int (*aWrite)(BIO*, void*), void* aObject) {
  BIO* bio = BIO_new(BIO_s_mem());
  Check(aWrite(bio, aObject) == 1);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(size));
  BIO_free(bio);
  return text;
}

// A self-signed EC certificate made once, in memory.
std::shared_ptr<const TlynTLSCertificate> Certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x509 = X509_new();
  X509_set_version(x509, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509), 0);
  X509_gmtime_adj(X509_getm_notAfter(x509), 86400);
  X509_set_pubkey(x509, key);
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz"), -1, -1, 0);
  X509_set_issuer_name(x509, name);
  Check(X509_sign(x509, key, EVP_sha256()) > 0);
  const std::string certificate =
      PEM([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, x509);
  const std::string privateKey = PEM(
      [](BIO* b, void* o) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr,
                                        nullptr);
      },
      key);
  X509_free(x509);
  EVP_PKEY_free(key);
  std::string error;
  auto pair = TlynTLSCertificate::FromPEM(certificate, privateKey, error);
  Check(pair != nullptr);
  return pair;
}

// A connection as the transport hands it to the filter factory.
struct TFuzzConnection : public TlynTCPConnection {};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static const std::shared_ptr<TlynTLSServer> server = [] {
    auto store = std::make_shared<TlynTLSCertificateStore>();
    store->Set(Certificate());
    return std::make_shared<TlynTLSServer>(store, TlynTLSLimits{});
  }();
  if (aSize < 1) return 0;
  uint32_t seed = aData[0];
  TFuzzConnection connection;
  std::unique_ptr<TlynTCPStreamFilter> session = server->NewSession(connection);
  Check(session != nullptr);
  const TlynTLSCounters before = server->Counters();
  TlynBytes plain, wire;
  bool open = true;
  for (size_t at = 1; open && at < aSize;) {
    seed = seed * 1103515245u + 12345u;
    const size_t piece = std::min<size_t>(aSize - at, 1 + (seed >> 16) % 700);
    // Each piece in a buffer of its own, so a read past it is caught.
    const std::vector<uint8_t> bytes(aData + at, aData + at + piece);
    at += piece;
    open = session->Incoming(bytes.data(), bytes.size(), plain, wire);
  }
  session->Closing(open ? tcrPeer : tcrFilter);
  session.reset();
  const TlynTLSCounters after = server->Counters();
  uint64_t ended = after.Handshakes - before.Handshakes;
  for (int f = 0; f < tlfCount; ++f)
    ended += after.Failed[f] - before.Failed[f];
  Check(ended == 1);
  Check(after.InProgress == 0 && after.Open == 0);
  return 0;
}
