/*
 * Sends STUN Binding requests from the test socket and decodes the reply into a TStunAnswer. Each
 * send draws a fresh transaction ID and stores the credential key, or clears it, in FKey. Receive
 * then uses both: it compares the reply's transaction ID with the last request's and verifies
 * MESSAGE-INTEGRITY with FKey. So Receive answers only about the most recent send.
 */
#include "stun_test_client.h"

#include "lynBase_Helpers.h"
#include "lynSTUN_Classes.h"
#include "lynSTUN_Helpers.h"

#include <chrono>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>

namespace lyn::test {

TStunTestClient::TStunTestClient() {
  // Every later Send and poll depends on the socket, so an unbound socket stops the test here
  // rather than failing later.
  if (!FSocket.Bound()) throw std::runtime_error("bind failed");
}

TStunTestClient::~TStunTestClient() = default;

void TStunTestClient::Send(uint16_t aPort, const TlynBytes& aBytes) {
  if (!FSocket.Send(aPort, aBytes)) throw std::runtime_error("sendto failed");
}

void TStunTestClient::SendBinding(uint16_t aPort) {
  // A new random ID per request means a late answer to an earlier request shows TransactionMatches
  // false.
  FTransactionId.resize(cSTUN_TransactionIdSize);
  RandomBytes(FTransactionId.data(), FTransactionId.size());
  TlynBytes bytes;
  AppendWord(bytes, 0x0001); // Binding request
  // Message length 0: the request carries no attributes after the header.
  AppendWord(bytes, 0);
  AppendCardinal(bytes, cSTUN_MagicCookie);
  AppendBytes(bytes, FTransactionId);
  // With FKey empty, Receive sets no integrity callback, so Signed stays false for answers to
  // plain requests.
  FKey.clear();
  Send(aPort, bytes);
}

void TStunTestClient::SendBindingWithCredentials(uint16_t aPort, const std::string& aUser,
                                                 const std::string& aRealm,
                                                 const std::string& aNonce,
                                                 const std::string& aPassword) {
  FTransactionId.resize(cSTUN_TransactionIdSize);
  RandomBytes(FTransactionId.data(), FTransactionId.size());
  TlynSTUN_Message m;
  m.Header()->SetMessageType_Class(stmcRequest);
  m.Header()->SetMessageType_Method(stmmBinding);
  m.Header()->SetMagicCookie(cSTUN_MagicCookie);
  m.Header()->SetTransactionId(FTransactionId);
  m.SetCredentials(stauLongTermCredential);
  m.SetUsername(aUser);
  m.SetRealm(aRealm);
  m.SetNonce(aNonce);
  m.SetPassword(aPassword);
  m.SetFingerprint(stfsFingerprintValid);
  // Receive keeps this key to check the answer's MESSAGE-INTEGRITY.
  FKey = LongTermCredentialKey(aUser, aRealm, aPassword);
  Send(aPort, m.Write());
}

std::optional<TStunAnswer> TStunTestClient::Receive(int aTimeoutMs,
                                                    const std::function<void()>& aPump) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  for (;;) {
    pollfd p{FSocket.Handle(), POLLIN, 0};
    // With aPump, it polls in 5 ms slices and pumps between them; for example, 100 ms allows about
    // 20 slices. Without aPump, one poll waits the whole timeout.
    if (poll(&p, 1, aPump ? 5 : aTimeoutMs) > 0) break;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (aPump) aPump();
  }
  TlynBytes buffer(8192);
  ssize_t n = recv(FSocket.Handle(), buffer.data(), buffer.size(), 0);
  // A failed recv is reported like a timeout, as no answer.
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));

  TlynSTUN_Message m;
  if (!FKey.empty())
    m.OnRequestMessageIntegrityKey = [this](TObject*, const std::string&, TlynBytes& Key) {
      Key = FKey;
    };
  m.Read(buffer);
  TStunAnswer a;
  a.Class = GetMessageClass(m.Header()->MessageType());
  a.TransactionMatches = m.Header()->TransactionId() == FTransactionId;
  a.Signed = m.MessageIntegrity() == stisMessageIntegrityValid;
  // Missing attributes leave the TStunAnswer defaults: 0, or an empty string.
  if (auto* e = m.Attributes()->GetAttributeAs<TlynSTUN_Attribute_ERROR_CODE>(stmaError_Code))
    a.ErrorCode = e->Code();
  if (auto* nonce = m.Attributes()->GetAttributeAs<TlynSTUN_Attribute_NONCE>(stmaNonce))
    a.Nonce = nonce->Nonce();
  if (auto* realm = m.Attributes()->GetAttributeAs<TlynSTUN_Attribute_REALM>(stmaRealm))
    a.Realm = realm->Realm();
  if (auto* x = m.Attributes()->GetAttributeAs<TlynSTUN_Attribute_XOR_MAPPED_ADDRESS>(
          stmaXOR_Mapped_Address)) {
    a.MappedIP = x->Address();
    a.MappedPort = x->Port();
  }
  return a;
}

} // namespace lyn::test
