/*
 * Turns a PEM certificate and key into a ready OpenSSL server context, keeps the current one in a
 * lock-guarded store, and runs one TLS session per connection as a byte-stream filter. NewSession
 * takes the store's certificate when a connection opens and builds a TSession whose own BIO reads
 * straight from the bytes of each Incoming or Outgoing call and appends records to the wire buffer
 * passed in. A handshake takes a slot from a global and a per-source budget when its first real
 * bytes arrive, and gives it back when the handshake completes or the session is destroyed.
 * Outcomes land in relaxed atomic counters that Counters reads.
 */
#include "lynTLS_Server.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

namespace lyn {

namespace {

// Indexed by TlynTLSFailure, so its order must follow the enum's.
constexpr const char* cFailureNames[tlfCount] = {"limit",    "version", "alpn",
                                                 "protocol", "timeout", "closed"};

// TLS 1.2 suites: forward secrecy and AEAD only, ECDSA and RSA certificates alike. ECDHE-RSA
// and DHE-RSA with AES-128-GCM are the ones STUN clients may count on.
constexpr const char* cTLS12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
                                      "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";

// The text of the oldest error OpenSSL queued on this thread, and the queue emptied.
std::string TakeSSLError() {
  // Only the oldest entry becomes text; ERR_clear_error then drops it and every later one, so the
  // next OpenSSL call starts from an empty queue. With nothing queued the result is empty.
  const unsigned long e = ERR_peek_error();
  std::string text;
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    // A reason code without a registered string is shown as "error " and its number.
    text = reason ? reason : "error " + std::to_string(ERR_GET_REASON(e));
  }
  ERR_clear_error();
  return text;
}

// Lets a BIO live in a unique_ptr, so every early return of FromPEM frees it.
struct TBioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using TBio = std::unique_ptr<BIO, TBioFree>;

// A read-only memory BIO over the string's own bytes, which it does not copy: the string must
// outlive it. Null when it cannot be made, which callers check.
TBio TextBio(const std::string& aText) {
  return TBio(BIO_new_mem_buf(aText.data(), static_cast<int>(aText.size())));
}

// An encrypted key would otherwise make OpenSSL ask for its pass phrase on the terminal.
int NoPassPhrase(char*, int, int, void*) {
  // Returning -1 makes the PEM read fail at once.
  return -1;
}

// Picks STUN from the client's list; a list without it ends the handshake
// (no_application_protocol). A client that sends no list is not asked.
int SelectALPN(SSL* aSSL, const unsigned char** aOut, unsigned char* aOutLength,
               const unsigned char* aIn, unsigned int aInLength, void*);

} // namespace

// A value at or past tlfCount gives "unknown" instead of reading past the table.
const char* TLSFailureName(TlynTLSFailure aFailure) {
  return aFailure < tlfCount ? cFailureNames[aFailure] : "unknown";
}

// ---- Certificate ------------------------------------------------------------------------------

TlynTLSCertificate::~TlynTLSCertificate() {
  // A certificate whose SSL_CTX_new failed holds null here, which SSL_CTX_free accepts.
  SSL_CTX_free(FContext);
}

std::shared_ptr<const TlynTLSCertificate>
TlynTLSCertificate::FromPEM(const std::string& aCertificate, const std::string& aKey,
                            std::string& aError) {
  ERR_clear_error();
  // The result owns the context from here on, so each failure below, by returning null and
  // dropping the result, frees the context with it.
  std::shared_ptr<TlynTLSCertificate> result(new TlynTLSCertificate());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  result->FContext = ctx;
  // Each failure clears the error queue after its text is taken, so later OpenSSL calls on this
  // thread see no stale errors.
  auto fail = [&aError](const std::string& aText) {
    aError = aText;
    ERR_clear_error();
    return nullptr;
  };
  if (!ctx) return fail("cannot make a TLS context: " + TakeSSLError());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  // An idle session gives its record buffers back: what it holds between requests is its
  // state alone.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Resumption takes tickets, which cost the server no memory; no session cache.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // One resumption ticket after each full TLS 1.3 handshake.
  SSL_CTX_set_num_tickets(ctx, 1);
  // The cipher list governs TLS 1.2 only; TLS 1.3 suites keep OpenSSL's own set.
  if (SSL_CTX_set_cipher_list(ctx, cTLS12Ciphers) != 1)
    return fail("cannot set the TLS 1.2 ciphers: " + TakeSSLError());
  // Lets OpenSSL choose DH parameters to match the certificate's key, which the DHE-RSA suites
  // need.
  SSL_CTX_set_dh_auto(ctx, 1);
  // No argument: SelectALPN reaches its session's flag through the SSL's app data.
  SSL_CTX_set_alpn_select_cb(ctx, SelectALPN, nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);

  TBio certificates = TextBio(aCertificate);
  // The first PEM certificate is the leaf; reading it advances the BIO, so the chain loop below
  // starts after it.
  X509* leaf = certificates
                   ? PEM_read_bio_X509_AUX(certificates.get(), nullptr, NoPassPhrase, nullptr)
                   : nullptr;
  if (!leaf) return fail("the certificate file holds no PEM certificate");
  // SSL_CTX_use_certificate keeps its own reference, so the leaf is freed below whatever the
  // result, after the fingerprint is taken from it.
  const int used = SSL_CTX_use_certificate(ctx, leaf);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // Example: the 32-byte SHA-256 digest gives 32 hex pairs and 31 colons, 95 characters. A failed
  // digest leaves the fingerprint empty without failing the load.
  if (X509_digest(leaf, EVP_sha256(), digest, &digestLength) == 1) {
    static const char* hex = "0123456789ABCDEF";
    for (unsigned int i = 0; i < digestLength; ++i) {
      if (i > 0) result->FFingerprint += ':';
      result->FFingerprint += hex[digest[i] >> 4];
      result->FFingerprint += hex[digest[i] & 15];
    }
  }
  X509_free(leaf);
  if (used != 1) return fail("the certificate cannot be used: " + TakeSSLError());
  // The rest of the file is the chain, sent after the certificate.
  while (X509* link = PEM_read_bio_X509(certificates.get(), nullptr, NoPassPhrase, nullptr)) {
    // add0 takes ownership only on success, so the certificate is freed here just when it was
    // refused.
    if (SSL_CTX_add0_chain_cert(ctx, link) != 1) {
      X509_free(link);
      return fail("a certificate of the chain cannot be used: " + TakeSSLError());
    }
  }
  // The loop ends at the first failed read. Running out of text shows as PEM_R_NO_START_LINE and
  // is the normal end, also for a file holding the leaf alone; any other reason means a chain
  // certificate that does not parse.
  const unsigned long end = ERR_peek_last_error();
  if (end != 0 && ERR_GET_REASON(end) != PEM_R_NO_START_LINE)
    return fail("a certificate of the chain does not read: " + TakeSSLError());
  // Drops the expected no-start-line error.
  ERR_clear_error();

  TBio keyText = TextBio(aKey);
  EVP_PKEY* key =
      keyText ? PEM_read_bio_PrivateKey(keyText.get(), nullptr, NoPassPhrase, nullptr) : nullptr;
  // The key text is searched for "ENCRYPTED" only to add a hint to the message.
  if (!key)
    return fail("the key file holds no unencrypted PEM private key" +
                std::string(aKey.find("ENCRYPTED") != std::string::npos
                                ? " (it is encrypted; give the key without a pass phrase)"
                                : ""));
  // SSL_CTX_use_PrivateKey keeps its own reference, so the key is freed at once.
  const int keyUsed = SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  // The check compares the key with the certificate already in the context, which is why the
  // certificate is loaded first.
  if (keyUsed != 1 || SSL_CTX_check_private_key(ctx) != 1)
    return fail("the private key does not belong to the certificate");
  ERR_clear_error();
  return result;
}

// ---- Store ------------------------------------------------------------------------------------

void TlynTLSCertificateStore::Set(std::shared_ptr<const TlynTLSCertificate> aCertificate) {
  // Declared before the lock_guard, so it is destroyed after the lock is released: a last
  // reference dropped here runs SSL_CTX_free outside FLock.
  std::shared_ptr<const TlynTLSCertificate> old;
  std::lock_guard<std::mutex> hold(FLock);
  old.swap(FCurrent); // released after the lock, with the sessions that still hold it
  FCurrent = std::move(aCertificate);
}

std::shared_ptr<const TlynTLSCertificate> TlynTLSCertificateStore::Current() const {
  // The caller gets its own reference, so the certificate stays alive even if Set replaces it a
  // moment later.
  std::lock_guard<std::mutex> hold(FLock);
  return FCurrent;
}

// ---- Session ----------------------------------------------------------------------------------

class TlynTLSServer::TSession : public TlynTCPStreamFilter {
public:
  TSession(std::shared_ptr<TlynTLSServer> aServer, const TlynTCPConnection& aConnection, SSL* aSSL)
      : FServer(std::move(aServer)), FConnection(aConnection), FSSL(aSSL) {
    // Both directions of the SSL use this one BIO, whose data is the session; SSL_set_bio hands it
    // to the SSL, so SSL_free in the destructor frees it too.
    BIO* bio = BIO_new(Method());
    if (bio) {
      BIO_set_data(bio, this);
      BIO_set_init(bio, 1);
      SSL_set_bio(FSSL, bio, bio);
    } else {
      FFailed = true; // closes at its first bytes
    }
    // SelectALPN sets this flag through the app data, so Classify can tell an ALPN refusal from
    // other failures.
    SSL_set_app_data(FSSL, &FALPNRefused);
    SSL_set_accept_state(FSSL);
    // Counted here and uncounted in the destructor, so Open includes sessions still in their
    // handshake and failed ones not yet destroyed.
    FServer->FOpen.fetch_add(1, std::memory_order_relaxed);
  }

  ~TSession() override {
    // A session closed during its handshake, or failed but not yet destroyed, still holds its slot
    // up to here.
    if (FHoldsSlot) FServer->ReleaseHandshake(FSource);
    SSL_free(FSSL);
    FServer->FOpen.fetch_sub(1, std::memory_order_relaxed);
  }

  bool Incoming(const uint8_t* aData, size_t aSize, TlynBytes& aPlain, TlynBytes& aWire) override {
    if (FFailed) return false;
    if (aSize == 0) return true; // a PROXY header alone: the handshake has not begun
    // Taken once: after a failure the first line returns, and once FDone is set this is skipped.
    if (!FDone && !FHoldsSlot) {
      // The client is known now (after a PROXY header): its handshake counts against it.
      FSource = FConnection.Remote();
      if (!FServer->TakeHandshake(FSource)) return Fail(tlfLimit);
      FHoldsSlot = true;
    }
    // Until io leaves scope, the BIO reads from aData and appends to aWire, so handshake messages
    // and alerts written in this call land in aWire.
    TIO io(*this, aData, aSize, aWire);
    if (!FDone) {
      const int r = SSL_do_handshake(FSSL);
      if (r != 1) {
        // The bytes of this call ran out mid-handshake; what OpenSSL already read stays inside the
        // SSL, and the next call goes on from there.
        if (SSL_get_error(FSSL, r) == SSL_ERROR_WANT_READ) return true;
        // Classify reads the error queue, so it runs before Fail clears it.
        return Fail(Classify());
      }
      FDone = true;
      FServer->FHandshakes.fetch_add(1, std::memory_order_relaxed);
      // The slot goes back as soon as the handshake completes, so the limits count handshakes and
      // not open connections.
      FServer->ReleaseHandshake(FSource);
      FHoldsSlot = false;
    }
    // Every record the bytes complete; a partial one waits inside the session.
    // Read through a record-sized buffer of its own: growing aPlain by a record each time would
    // clear 16 KB for every request of a few dozen bytes.
    uint8_t record[16384];
    for (;;) {
      size_t n = 0;
      // Each call yields at most one record's plaintext. Example: bytes holding three whole
      // records and half a fourth give three reads, then WANT_READ with the half kept in the SSL.
      const int r = SSL_read_ex(FSSL, record, sizeof record, &n);
      if (r == 1) {
        aPlain.insert(aPlain.end(), record, record + n);
        continue;
      }
      // Any other result, a fatal alert among them, makes Incoming return false.
      const int e = SSL_get_error(FSSL, r);
      ERR_clear_error();
      // The client's close_notify: the end of its stream follows.
      return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_ZERO_RETURN;
    }
  }

  bool Outgoing(const uint8_t* aData, size_t aSize, TlynBytes& aWire) override {
    // Nothing is written before the handshake completes or after a failure.
    if (!FDone || FFailed) return false;
    // No input in this call: a read the write triggers finds FInSize zero and retries.
    TIO io(*this, nullptr, 0, aWire);
    size_t written = 0;
    // Success only when all aSize bytes were taken; they are appended to aWire as records.
    const bool ok = SSL_write_ex(FSSL, aData, aSize, &written) == 1 && written == aSize;
    ERR_clear_error();
    return ok;
  }

  // True once the handshake has either completed or failed.
  bool Settled() const override { return FDone || FFailed; }

  void Closing(TlynTCPCloseReason aReason) override {
    // Only a handshake still in progress is counted here; a completed or failed one was counted
    // earlier. A close at the deadline counts as timeout, any other close as closed.
    if (!FDone && !FFailed) Count(aReason == tcrDeadline ? tlfTimeout : tlfClosed);
  }

private:
  // The bytes the session reads and where it writes, for one call.
  struct TIO {
    TIO(TSession& aSession, const uint8_t* aData, size_t aSize, TlynBytes& aWire)
        : Session(aSession) {
      // Empties the queue so Classify sees only the errors of this call.
      ERR_clear_error();
      Session.FIn = aData;
      Session.FInSize = aSize;
      Session.FOut = &aWire;
    }
    ~TIO() {
      // Reset so a BIO call outside Incoming or Outgoing finds no input, and the write callback,
      // with no queue, refuses.
      Session.FIn = nullptr;
      Session.FInSize = 0;
      Session.FOut = nullptr;
    }
    TSession& Session;
  };

  void Count(TlynTLSFailure aFailure) {
    FServer->FFailed[aFailure].fetch_add(1, std::memory_order_relaxed);
  }

  // Marks the session failed, so every later Incoming or Outgoing returns false.
  bool Fail(TlynTLSFailure aFailure) {
    FFailed = true;
    Count(aFailure);
    ERR_clear_error();
    return false;
  }

  TlynTLSFailure Classify() const {
    // Checked first, since an ALPN refusal leaves its own error in the queue. The queue is only
    // peeked, not cleared.
    if (FALPNRefused) return tlfALPN;
    const int reason = ERR_GET_REASON(ERR_peek_error());
    if (reason == SSL_R_UNSUPPORTED_PROTOCOL || reason == SSL_R_VERSION_TOO_LOW) return tlfVersion;
    return tlfProtocol;
  }

  // The session's BIO: reads from the bytes of the current call, writes to its queue.
  static BIO_METHOD* Method() {
    // Built once on first use, under C++'s thread-safe static initialisation, and shared by every
    // session; it is never freed.
    static BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lynstun stream");
      BIO_meth_set_read_ex(m, [](BIO* b, char* aBuffer, size_t aSize, size_t* aRead) -> int {
        auto* session = static_cast<TSession*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        // No bytes left: the retry flag makes the SSL report WANT_READ instead of end of stream.
        if (session->FInSize == 0) {
          BIO_set_retry_read(b);
          *aRead = 0;
          return 0;
        }
        // Example: OpenSSL asks for 5 bytes while 3 remain; 3 are copied and FInSize reaches 0, so
        // the next read retries.
        const size_t n = aSize < session->FInSize ? aSize : session->FInSize;
        std::memcpy(aBuffer, session->FIn, n);
        session->FIn += n;
        session->FInSize -= n;
        *aRead = n;
        return 1;
      });
      BIO_meth_set_write_ex(m,
                            [](BIO* b, const char* aData, size_t aSize, size_t* aWritten) -> int {
                              auto* session = static_cast<TSession*>(BIO_get_data(b));
                              BIO_clear_retry_flags(b);
                              // Zero without a retry flag is a failed write.
                              if (!session->FOut) return 0;
                              const auto* bytes = reinterpret_cast<const uint8_t*>(aData);
                              session->FOut->insert(session->FOut->end(), bytes, bytes + aSize);
                              *aWritten = aSize;
                              return 1;
                            });
      BIO_meth_set_ctrl(m, [](BIO*, int aCommand, long, void*) -> long {
        // OpenSSL flushes after writing; the bytes are already in the queue, so only a flush is
        // acknowledged and every other control gets 0.
        return aCommand == BIO_CTRL_FLUSH ? 1 : 0;
      });
      return m;
    }();
    return method;
  }

  std::shared_ptr<TlynTLSServer> FServer;
  // A reference: the connection must outlive the session. It is read only for the remote address
  // at the first bytes.
  const TlynTCPConnection& FConnection;
  SSL* FSSL;
  // The address the slot was taken for, so the release uses the same key.
  TlynEndpoint FSource;
  // FIn, FInSize and FOut hold values only while a TIO is alive.
  const uint8_t* FIn = nullptr;
  size_t FInSize = 0;
  TlynBytes* FOut = nullptr;
  bool FDone = false;
  bool FFailed = false;
  bool FHoldsSlot = false;
  bool FALPNRefused = false;
};

namespace {

int SelectALPN(SSL* aSSL, const unsigned char** aOut, unsigned char* aOutLength,
               const unsigned char* aIn, unsigned int aInLength, void*) {
  const size_t wantedLength = std::strlen(cTLSALPNProtocol);
  // Walks the length-prefixed list. Example: 2,'h','2',18,"stun.nat-discovery" with aInLength 22:
  // at 0 length 2 does not match, at 3 length 18 ends at 22 and matches, so aOut points at aIn+4.
  for (unsigned int at = 0; at < aInLength;) {
    const unsigned int length = aIn[at];
    // A zero or overlong length ends the walk, so a malformed list is refused like one without
    // STUN.
    if (length == 0 || at + 1 + length > aInLength) break;
    if (length == wantedLength && std::memcmp(aIn + at + 1, cTLSALPNProtocol, length) == 0) {
      *aOut = aIn + at + 1;
      *aOutLength = static_cast<unsigned char>(length);
      return SSL_TLSEXT_ERR_OK;
    }
    at += 1 + length;
  }
  // The session's mark, so that the failure is counted as what it is.
  if (auto* refused = static_cast<bool*>(SSL_get_app_data(aSSL))) *refused = true;
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

} // namespace

// ---- Server -----------------------------------------------------------------------------------

TlynTLSServer::TlynTLSServer(std::shared_ptr<TlynTLSCertificateStore> aStore,
                             const TlynTLSLimits& aLimits)
    : FStore(std::move(aStore)), FLimits(aLimits), FSources(aLimits.MaxHandshakesPerSource) {}

std::unique_ptr<TlynTCPStreamFilter>
TlynTLSServer::NewSession(const TlynTCPConnection& aConnection) {
  // Read once per connection; a later Set does not reach this session.
  const std::shared_ptr<const TlynTLSCertificate> certificate = FStore->Current();
  if (!certificate) return nullptr;
  SSL* ssl = SSL_new(certificate->Context()); // holds the context as long as it lives
  if (!ssl) {
    ERR_clear_error();
    return nullptr;
  }
  // shared_from_this needs the server owned by a shared_ptr already; each session keeps it alive.
  return std::make_unique<TSession>(shared_from_this(), aConnection, ssl);
}

std::function<std::unique_ptr<TlynTCPStreamFilter>(const TlynTCPConnection&)>
TlynTLSServer::Factory() {
  std::shared_ptr<TlynTLSServer> self = shared_from_this();
  // The lambda holds a shared pointer, so the server lives at least as long as the factory.
  return [self](const TlynTCPConnection& aConnection) { return self->NewSession(aConnection); };
}

bool TlynTLSServer::TakeHandshake(const TlynEndpoint& aSource) {
  // Increment first, then check and undo. Example: with MaxHandshakes 1000 and 1000 in progress,
  // fetch_add returns 1000, so the take is refused and the count drops back to 1000.
  if (FInProgress.fetch_add(1, std::memory_order_relaxed) >= FLimits.MaxHandshakes) {
    FInProgress.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  if (!FSources.Take(aSource)) {
    // A source at its own limit also gives back the global slot just taken.
    FInProgress.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void TlynTLSServer::ReleaseHandshake(const TlynEndpoint& aSource) {
  // The reverse of a successful TakeHandshake, once for each; FHoldsSlot tracks that.
  FSources.Release(aSource);
  FInProgress.fetch_sub(1, std::memory_order_relaxed);
}

TlynTLSCounters TlynTLSServer::Counters() const {
  TlynTLSCounters result;
  // Each counter is read on its own, so the result is no consistent snapshot.
  result.Handshakes = FHandshakes.load(std::memory_order_relaxed);
  for (int f = 0; f < tlfCount; ++f)
    result.Failed[f] = FFailed[f].load(std::memory_order_relaxed);
  const int64_t open = FOpen.load(std::memory_order_relaxed);
  // A negative reading is shown as 0 instead of a huge unsigned number.
  result.Open = open > 0 ? static_cast<uint64_t>(open) : 0;
  const int32_t inProgress = FInProgress.load(std::memory_order_relaxed);
  result.InProgress = inProgress > 0 ? static_cast<uint64_t>(inProgress) : 0;
  return result;
}

} // namespace lyn
