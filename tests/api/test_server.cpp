// The small embedding API: it starts and stops, says why it cannot start, asks its password
// callback, and answers byte for byte as the full component configured the same way does.
#include "lynTest_RawSocket.h"

#include "lynP2P.h"
#include "lynSTUN_Classes.h"
#include "lynSTUN_Counters.h"
#include "lynstun/server.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lyn::test {
namespace {

// Port 0 lets the system choose a free port, which is read back through ports().
ServerConfig Loopback() {
  ServerConfig config;
  config.listen = {{"127.0.0.1", 0}};
  return config;
}

TlynBytes Request(const std::function<void(TlynSTUN_Message&)>& aFill = {}) {
  // A fixed transaction id makes every request built here byte-identical, which the comparison
  // test relies on.
  static const TlynBytes cId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  TlynSTUN_Message m;
  m.Header()->SetMessageType_Class(stmcRequest);
  m.Header()->SetMessageType_Method(stmmBinding);
  m.Header()->SetMagicCookie(cSTUN_MagicCookie);
  m.Header()->SetTransactionId(cId);
  if (aFill) aFill(m);
  // The header length is set here only when no valid fingerprint is asked for.
  if (m.Fingerprint() != stfsFingerprintValid)
    m.Header()->SetMessageLength(static_cast<uint16_t>(m.Attributes()->FramesLength()));
  return m.Write();
}

TlynBytes Exchange(TRawSocket& aClient, uint16_t aPort, const TlynBytes& aRequest) {
  TlynBytes answer;
  EXPECT_TRUE(aClient.Send(aPort, aRequest));
  // After 3 s with no answer the result is empty, which the callers treat as no answer.
  if (!aClient.Receive(answer, 3000)) answer.clear();
  return answer;
}

std::string NonceOf(const TlynBytes& aAnswer) {
  TlynSTUN_Message m;
  m.Read(aAnswer);
  const auto* nonce = m.Attributes()->GetAttributeAs<TlynSTUN_Attribute_NONCE>(stmaNonce);
  // Returns empty when the answer carries no NONCE attribute.
  return nonce ? nonce->Nonce() : std::string();
}

TEST(SmallAPI, StartsStopsAndSaysWhyItCannotStart) {
  Server server(Loopback());
  ASSERT_EQ(server.start(), "");
  EXPECT_TRUE(server.running());
  ASSERT_EQ(server.ports().size(), 1u);
  const uint16_t port = server.ports()[0];
  EXPECT_NE(port, 0);
  EXPECT_EQ(server.start(), ""); // already running

  ServerConfig same = Loopback();
  // Binding a second server to the port the first one holds must fail and leave it stopped.
  same.listen[0].port = port;
  Server second(same);
  EXPECT_NE(second.start(), "");
  EXPECT_FALSE(second.running());

  ServerConfig bad = Loopback();
  bad.listen[0].address = "localhost";
  // The test expects a host name to be refused rather than looked up.
  EXPECT_EQ(Server(bad).start(), "'localhost' is not an IPv4 or IPv6 address");
  ServerConfig longRealm = Loopback();
  longRealm.long_term = true;
  // A realm of 128 characters is refused, so 127 is the longest accepted.
  longRealm.realm = std::string(128, 'r');
  Server refused(longRealm);
  EXPECT_EQ(refused.start(), "Cannot start: the realm must have fewer than 128 characters");
  EXPECT_FALSE(refused.running());

  server.stop();
  EXPECT_FALSE(server.running());
  EXPECT_EQ(second.start(), ""); // the port is free again
}

TEST(SmallAPI, PasswordCallbackDecidesAndCountersFollow) {
  ServerConfig config = Loopback();
  config.long_term = true;
  config.password = [](std::string_view aUser, std::string_view) -> std::optional<std::string> {
    if (aUser == "ann") return "s3cret";
    if (aUser == "empty") return "";
    return std::nullopt;
  };
  Server server(config);
  ASSERT_EQ(server.start(), "");
  const uint16_t port = server.ports()[0];
  TRawSocket client;
  // An unsigned request draws a 401 challenge whose nonce the signed requests then reuse.
  const std::string nonce = NonceOf(Exchange(client, port, Request()));
  ASSERT_FALSE(nonce.empty());
  const auto signedBy = [&](const std::string& aUser, const std::string& aPassword) {
    return Request([&](TlynSTUN_Message& m) {
      m.SetCredentials(stauLongTermCredential);
      m.SetUsername(aUser);
      m.SetRealm("Velmora");
      m.SetNonce(nonce);
      m.SetPassword(aPassword);
      m.SetFingerprint(stfsFingerprintValid);
    });
  };
  // 0x0101 is a Binding success answer and 0x0111 a Binding error answer. An unknown user (the
  // callback returns no value) and a user with an empty password both get the error.
  EXPECT_EQ(BytesToWord(Exchange(client, port, signedBy("ann", "s3cret")), 0), 0x0101);
  for (const char* user : {"bob", "empty"}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(BytesToWord(Exchange(client, port, signedBy(user, "")), 0), 0x0111);
  }
  const TlynSTUNServerCounters counters = server.counters();
  // Traced counts: one 200 for ann; three 401s, being the first challenge plus bob and empty; and
  // two integrity failures, bob and empty, since the unsigned challenge has no integrity to fail.
  EXPECT_EQ(counters.Answers[STUNAnswerCodeIndex(200)], 1u);
  EXPECT_EQ(counters.Answers[STUNAnswerCodeIndex(401)], 3u);
  EXPECT_EQ(counters.IntegrityFailures, 2u);
}

// The same requests, from the same client socket, to the full component and to the small API
// on the same port one after the other: the answers are the same bytes.
TEST(SmallAPI, AnswersAsTheComponentDoes) {
  // Both servers get the same nonce secret, so a nonce issued by the component is accepted by the
  // small API.
  const std::vector<std::string> nonceSecrets = {"shared-nonce-secret"};
  TRawSocket client;
  std::vector<std::vector<TlynBytes>> answers(2);
  uint16_t port = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "component" : "small API");
    // These are declared inside the loop, so the component is destroyed at the end of round 0 and
    // its port is free for the small API in round 1.
    std::unique_ptr<TlynSTUNServer> component;
    std::unique_ptr<Server> small;
    if (round == 0) {
      component = std::make_unique<TlynSTUNServer>(nullptr);
      component->SetNotifyEvents(neNoSync);
      component->Bindings()->Clear();
      TIdSocketHandle* binding = component->Bindings()->Add();
      binding->SetIP("127.0.0.1");
      binding->SetPort(0);
      TlynSTUNServer_Options* o = component->STUNOptions();
      o->SetFingerprint(true);
      o->Authentication()->SetEnabled(true);
      auto* longTerm = o->Authentication()->LongTermCredentials();
      longTerm->SetEnabled(true);
      longTerm->StatelessNonce()->SetEnabled(true);
      longTerm->StatelessNonce()->SetSecrets(nonceSecrets);
      component->OnSTUNRequestAuthorization = [](TObject*, const TlynSTUN_Message*,
                                                 const std::string& aUser, const std::string&,
                                                 std::string& Password) {
        if (aUser == "ann") Password = "s3cret";
      };
      component->SetActive(true);
      ASSERT_TRUE(component->Active());
      // Port 0 was bound, so the chosen port is read back here and reused by the small API.
      port = component->Bindings()->Items(0)->Port();
    } else {
      ServerConfig config = Loopback();
      config.listen[0].port = port;
      config.fingerprint = true;
      config.long_term = true;
      config.nonce_secrets = nonceSecrets;
      config.password = [](std::string_view aUser, std::string_view) {
        return aUser == "ann" ? std::optional<std::string>("s3cret") : std::nullopt;
      };
      small = std::make_unique<Server>(config);
      ASSERT_EQ(small->start(), "");
    }
    // The challenge carries a nonce of this second; the signed request uses the first round's,
    // which both accept (same nonce secret, same client address).
    const TlynBytes challenge = Exchange(client, port, Request());
    // The variable is static, so the lambda below can use it without capturing, and it keeps round
    // 0's nonce into round 1.
    static std::string nonce;
    if (round == 0) nonce = NonceOf(challenge);
    const TlynBytes withCredentials = Request([](TlynSTUN_Message& m) {
      m.SetCredentials(stauLongTermCredential);
      m.SetUsername("ann");
      m.SetRealm("Velmora");
      m.SetNonce(nonce);
      m.SetPassword("s3cret");
      m.SetFingerprint(stfsFingerprintValid);
    });
    TlynBytes unknownMethod = Request();
    // Rewrites the low byte of the message type so the method is no longer Binding.
    unknownMethod[1] = 0x03;
    for (const TlynBytes& request : {withCredentials, unknownMethod})
      answers[round].push_back(Exchange(client, port, request));
    for (const TlynBytes& answer : answers[round])
      EXPECT_FALSE(answer.empty());
  }
  // Byte-for-byte equality also covers the mapped address, which matches because both rounds use
  // the same client socket.
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(BytesToWord(answers[1][0], 0), 0x0101);
}

} // namespace
} // namespace lyn::test
