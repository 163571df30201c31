// Credentials beyond the fixed user list: passwords derived from a shared secret, stateless
// nonces on a clock the test drives, and the answers of the credential gate to wrong, expired
// and foreign credentials.
#include "lynSTUNServer_TestSupport.h"

#include "lynSTUN_Server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace lyn::test {
namespace {

constexpr uint16_t cSuccess = 0x0101;
constexpr uint16_t cError = 0x0111;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- Shared secret ---------------------------------------------------------------------------

TEST(SharedSecretTest, PasswordIsBase64OfHMACSHA1OfTheUserName) {
  // Reference values from Python's hmac and base64 modules.
  EXPECT_EQ(SharedSecretPassword("north-wind", "1700000000:alice"), "Oko4dt8u/EbTRjRUJWQDFm/zTCc=");
  EXPECT_EQ(SharedSecretPassword("north-wind", "4102444800"), "4+qJZYkbJqbLW1PoF5z+s2mUX9E=");
}

TEST(SharedSecretTest, UserNameForms) {
  const struct {
    const char* Name;
    bool Ok;
    int64_t Expiry;
  } cases[] = {
      {"1700000000", true, 1700000000},
      {"1700000000:alice", true, 1700000000},
      {"1700000000:a:b", true, 1700000000},
      {"0", true, 0},
      {"alice", false, 0},
      {":alice", false, 0},
      {"", false, 0},
      {"-5:alice", false, 0},
      {"+5", false, 0},
      {"17x:alice", false, 0},
      {"99999999999999999999:a", false, 0}, // beyond 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    int64_t expiry = -1;
    EXPECT_EQ(SharedSecretExpiry(c.Name, expiry), c.Ok);
    if (c.Ok) {
      EXPECT_EQ(expiry, c.Expiry);
    }
  }
}

TEST(SharedSecretTest, SetsAreReplacedWholeAndCopiedByAssign) {
  TlynSTUNServer_Authentication_SharedSecret a;
  EXPECT_FALSE(a.Enabled());
  a.SetSecrets({"one", "", "two"});
  const auto held = a.CurrentSecrets();
  a.SetSecrets({"three"});
  // A reader keeps the set it took; empty secrets never enter.
  EXPECT_EQ(*held, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(a.Secrets(), std::vector<std::string>{"three"});

  TlynSTUNServer_Authentication_LongTermCredentials target, source;
  source.SharedSecret()->SetSecrets({"s"});
  source.StatelessNonce()->SetEnabled(true);
  source.StatelessNonce()->SetSecrets({"n1", "n2"});
  target.Assign(&source);
  source.SharedSecret()->SetSecrets({});
  EXPECT_EQ(target.SharedSecret()->Secrets(), std::vector<std::string>{"s"});
  EXPECT_TRUE(target.StatelessNonce()->Enabled());
  EXPECT_EQ(target.StatelessNonce()->Secrets(), (std::vector<std::string>{"n1", "n2"}));
  EXPECT_THROW(a.Assign(&source), EConvertError);
}

// ---- Stateless nonces --------------------------------------------------------------------------

class TClockedNonces : public TlynSTUNStatelessNonces {
public:
  int64_t Now = 1'700'000'000;

protected:
  int64_t GetUnixTime() const override { return Now; }
};

TEST(StatelessNonceTest, ValidUntilExpiryThenStaleEveryTime) {
  TClockedNonces nonces;
  const std::vector<std::string> secrets = {"k"};
  const std::string nonce = nonces.AddNonce(secrets, "Velmora", "192.0.2.1", 600);
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  nonces.Now += 599;
  EXPECT_EQ(nonces.GetNonceState(secrets, nonce, "Velmora", "192.0.2.1"), stnsNonceValid);
  nonces.Now += 1;
  EXPECT_EQ(nonces.GetNonceState(secrets, nonce, "Velmora", "192.0.2.1"), stnsNonceStaled);
  // Nothing is remembered, so it stays stale rather than becoming unknown.
  EXPECT_EQ(nonces.GetNonceState(secrets, nonce, "Velmora", "192.0.2.1"), stnsNonceStaled);

  for (int32_t lifetime : {0, -5}) {
    const std::string now = nonces.AddNonce(secrets, "Velmora", "192.0.2.1", lifetime);
    EXPECT_EQ(nonces.GetNonceState(secrets, now, "Velmora", "192.0.2.1"), stnsNonceStaled);
  }
}

TEST(StatelessNonceTest, ForgedOrForeignNoncesAreUnknown) {
  TClockedNonces nonces;
  const std::vector<std::string> secrets = {"k"};
  const std::string nonce = nonces.AddNonce(secrets, "Velmora", "192.0.2.1", 600);
  std::string laterExpiry = nonce;
  laterExpiry[6] = laterExpiry[6] == 'F' ? 'E' : 'F';
  std::string lowerCase = nonce;
  for (char& c : lowerCase)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const struct {
    const char* Name;
    std::string Nonce;
    std::vector<std::string> Secrets;
    std::string Realm;
    std::string IP;
  } cases[] = {
      {"expiry pushed out", laterExpiry, secrets, "Velmora", "192.0.2.1"},
      {"lower case", lowerCase, secrets, "Velmora", "192.0.2.1"},
      {"cut short", nonce.substr(0, 31), secrets, "Velmora", "192.0.2.1"},
      {"queue nonce", "0123456789ABCDEF0123456789ABCDEF", secrets, "Velmora", "192.0.2.1"},
      {"longer", nonce + "00", secrets, "Velmora", "192.0.2.1"},
      {"other client", nonce, secrets, "Velmora", "192.0.2.2"},
      {"other realm", nonce, secrets, "Lab", "192.0.2.1"},
      {"other secret", nonce, {"other"}, "Velmora", "192.0.2.1"},
      {"random secret", nonce, {}, "Velmora", "192.0.2.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(nonces.GetNonceState(c.Secrets, c.Nonce, c.Realm, c.IP), stnsNonceUnknown);
  }
}

TEST(StatelessNonceTest, SharedSecretsAcrossInstancesAndRotation) {
  TClockedNonces a, b;
  // Two instances with the same secret accept each other's nonces.
  const std::string fromA = a.AddNonce({"old"}, "r", "192.0.2.1", 600);
  EXPECT_EQ(b.GetNonceState({"old"}, fromA, "r", "192.0.2.1"), stnsNonceValid);
  // During a rotation the new secret issues and the old one still verifies.
  EXPECT_EQ(b.GetNonceState({"new", "old"}, fromA, "r", "192.0.2.1"), stnsNonceValid);
  const std::string fromNew = b.AddNonce({"new", "old"}, "r", "192.0.2.1", 600);
  EXPECT_EQ(a.GetNonceState({"new"}, fromNew, "r", "192.0.2.1"), stnsNonceValid);
  EXPECT_EQ(a.GetNonceState({"new"}, fromA, "r", "192.0.2.1"), stnsNonceUnknown);
  // Without secrets each instance keys with a random secret of its own.
  const std::string own = a.AddNonce({}, "r", "192.0.2.1", 600);
  EXPECT_EQ(a.GetNonceState({}, own, "r", "192.0.2.1"), stnsNonceValid);
  EXPECT_EQ(b.GetNonceState({}, own, "r", "192.0.2.1"), stnsNonceUnknown);
}

// ---- The gate ----------------------------------------------------------------------------------

class CredentialsTest : public ::testing::Test {
public:
  void SetUp() override {
    Peer = TRecordingPeer::IPv4();
    Server.OnSTUNException = [this](TObject*, const Exception& E) {
      Exceptions.push_back(E.Message());
    };
    Server.OnSTUNRequestAuthorization = [](TObject*, const TlynSTUN_Message*,
                                           const std::string& aUsername, const std::string&,
                                           std::string& Password) {
      if (aUsername == "alice") Password = "secret";
    };
    Auth()->SetEnabled(true);
    LongTerm()->SetEnabled(true);
  }

  TlynSTUNServer_Authentication* Auth() { return Server.STUNOptions()->Authentication(); }
  TlynSTUNServer_Authentication_LongTermCredentials* LongTerm() {
    return Auth()->LongTermCredentials();
  }

  // Feeds one datagram; the answer, or a null message when none was sent.
  TAnswer Exchange(const TlynBytes& aBytes) {
    Peer->Sent.clear();
    Server.OnUDPReadEvent(&Server, Peer.get(), aBytes);
    if (Peer->Sent.empty()) return {};
    EXPECT_EQ(Peer->Sent.size(), 1u);
    return ReadAnswer(Peer->Sent.back());
  }
  std::string Challenge() {
    const TAnswer a = Exchange(BuildMessage());
    EXPECT_EQ(a.ErrorCode(), 401);
    return a.Nonce();
  }
  static TlynBytes Signed(const std::string& aUser, const std::string& aPassword,
                          const std::string& aNonce, const std::string& aRealm = "Velmora") {
    return BuildMessage(
        [&](TlynSTUN_Message& m) { UseLongTerm(m, aUser, aRealm, aNonce, aPassword); });
  }

  TTestSTUNServer Server;
  std::unique_ptr<TRecordingPeer> Peer;
  std::vector<std::string> Exceptions;
};

TEST_F(CredentialsTest, WrongPasswordOrUnknownUserGets401WithAFreshChallenge) {
  for (bool stateless : {false, true}) {
    SCOPED_TRACE(stateless ? "stateless nonces" : "nonce queue");
    LongTerm()->StatelessNonce()->SetEnabled(stateless);
    const std::string nonce = Challenge();
    const struct {
      const char* User;
      const char* Password;
    } cases[] = {{"alice", "wrong"}, {"bob", "secret"}, {"1700000000:x", "guess"}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.User);
      Exceptions.clear();
      const TAnswer a = Exchange(Signed(c.User, c.Password, nonce));
      ASSERT_TRUE(a.Message);
      EXPECT_EQ(a.Type, cError);
      EXPECT_EQ(a.ErrorCode(), 401);
      EXPECT_EQ(a.Kinds, (std::vector<TlynStunMessageAttribute>{stmaNonce, stmaRealm,
                                                                stmaError_Code, stmaSoftware}));
      EXPECT_FALSE(a.Nonce().empty());
      // A queue nonce is new each time; a stateless one is the same within its second.
      if (!stateless) {
        EXPECT_NE(a.Nonce(), nonce);
      }
      // The application still hears of it as before.
      EXPECT_EQ(Exceptions, std::vector<std::string>{"Invalid Message Integrity"});
    }
    EXPECT_EQ(Exchange(Signed("alice", "secret", nonce)).Type, cSuccess);
  }
}

// A name the application does not know leaves the password empty; nobody may log in with it,
// whatever the credential source and however the name is spelt.
TEST_F(CredentialsTest, AnEmptyPasswordNeverAuthenticates) {
  const struct {
    const char* Source;
    std::string User;
    std::string Password;
  } cases[] = {
      {"hook", "nobody", ""},    {"hook", "", ""},
      {"hook", "Alice", ""},     {"hook", std::string("alice\0", 6), ""},
      {"hook", "alice", ""},     {"shared secret", "nobody", ""},
      {"shared secret", "", ""}, {"shared secret", "1700000000", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Source) + " '" + c.User + "'");
    LongTerm()->SharedSecret()->SetSecrets(c.Source == std::string("hook")
                                               ? std::vector<std::string>{}
                                               : std::vector<std::string>{"north-wind"});
    const std::string nonce = Challenge();
    const TAnswer a = Exchange(Signed(c.User, c.Password, nonce));
    ASSERT_TRUE(a.Message);
    EXPECT_EQ(a.ErrorCode(), 401);
    EXPECT_NE(a.Nonce(), nonce);
  }
  // The application that hands out an empty password does not open the door either.
  Server.OnSTUNRequestAuthorization = [](TObject*, const TlynSTUN_Message*, const std::string&,
                                         const std::string&,
                                         std::string& Password) { Password.clear(); };
  LongTerm()->SharedSecret()->SetSecrets({});
  EXPECT_EQ(Exchange(Signed("alice", "", Challenge())).ErrorCode(), 401);
  // Short-term credentials (the password itself is the key) fail the same way.
  const TlynBytes shortTerm = BuildMessage([](TlynSTUN_Message& m) {
    m.SetCredentials(stauShortTermCredential);
    m.SetUsername("nobody");
    m.SetPassword("");
    m.SetFingerprint(stfsFingerprintValid);
  });
  LongTerm()->SetEnabled(false);
  EXPECT_EQ(Exchange(shortTerm).ErrorCode(), 401);
  EXPECT_EQ(Server.Counters().IntegrityFailures, std::size(cases) + 2);
}

TEST_F(CredentialsTest, ForeignRealmsAndOverlongNamesAreChallenged) {
  const std::string nonce = Challenge();
  // The right password, keyed with a realm of the client's choosing.
  TAnswer a = Exchange(Signed("alice", "secret", nonce, "Elsewhere"));
  EXPECT_EQ(a.ErrorCode(), 401);
  auto* realm = a.Get<TlynSTUN_Attribute_REALM>(stmaRealm);
  ASSERT_NE(realm, nullptr);
  EXPECT_EQ(realm->Realm(), "Velmora");

  // USERNAME holds fewer than 513 bytes: a longer one is not even looked up.
  std::vector<size_t> asked;
  Server.OnSTUNRequestAuthorization = [&asked](TObject*, const TlynSTUN_Message*,
                                               const std::string& aUsername, const std::string&,
                                               std::string& Password) {
    asked.push_back(aUsername.size());
    Password = "secret";
  };
  EXPECT_EQ(Exchange(Signed(std::string(512, 'u'), "secret", Challenge())).Type, cSuccess);
  EXPECT_EQ(Exchange(Signed(std::string(513, 'u'), "secret", Challenge())).ErrorCode(), 401);
  EXPECT_EQ(asked, std::vector<size_t>{512});
}

TEST_F(CredentialsTest, SuccessAnswersAreSignedWithTheKeyOfTheRequest) {
  Server.STUNOptions()->SetFingerprint(true);
  TAnswer a = Exchange(Signed("alice", "secret", Challenge()));
  ASSERT_EQ(a.Type, cSuccess);
  // MESSAGE-INTEGRITY, then FINGERPRINT last; no credential attributes of the request.
  ASSERT_GE(a.Kinds.size(), 2u);
  EXPECT_EQ(a.Kinds[a.Kinds.size() - 2], stmaMesssage_Integrity);
  EXPECT_EQ(a.Kinds.back(), stmaFingerprint);
  EXPECT_EQ(a.Fingerprint, stfsFingerprintValid);
  for (auto kind : {stmaUsername, stmaRealm, stmaNonce})
    EXPECT_EQ(std::count(a.Kinds.begin(), a.Kinds.end(), kind), 0);

  const auto verdict = [this](const TlynBytes& aKey) {
    TlynSTUN_Message answer;
    answer.OnRequestMessageIntegrityKey = [&aKey](TObject*, const std::string&, TlynBytes& Key) {
      Key = aKey;
    };
    answer.Read(Peer->Sent.back());
    return answer.MessageIntegrity();
  };
  EXPECT_EQ(verdict(LongTermCredentialKey("alice", "Velmora", "secret")),
            stisMessageIntegrityValid);
  EXPECT_EQ(verdict(LongTermCredentialKey("alice", "Velmora", "other")),
            stisMessageIntegrityInvalid);

  // A request whose MESSAGE-INTEGRITY-SHA256 verified gets that back, keyed with the password
  // (its MESSAGE-INTEGRITY without REALM and NONCE has no long-term key to verify or sign with).
  // The application's password hook verifies it even where the server asks for no credentials.
  Auth()->SetEnabled(false);
  Server.STUNOptions()->SetFingerprint(false);
  a = Exchange(BuildMessage([](TlynSTUN_Message& m) {
    m.SetCredentials(stauShortTermCredential);
    m.SetUsername("alice");
    m.SetPassword("secret");
    m.SetFingerprint(stfsFingerprintValid);
  }));
  ASSERT_EQ(a.Type, cSuccess);
  ASSERT_FALSE(a.Kinds.empty());
  EXPECT_EQ(a.Kinds.back(), stmaMesssage_Integrity_SHA256);
  EXPECT_EQ(std::count(a.Kinds.begin(), a.Kinds.end(), stmaMesssage_Integrity), 0);
  EXPECT_EQ(verdict(StringToUTF8Bytes("secret")), stisMessageIntegrityValid);

  // Challenges carry no signature: there is no key to sign them with yet.
  a = Exchange(BuildMessage());
  EXPECT_EQ(std::count(a.Kinds.begin(), a.Kinds.end(), stmaMesssage_Integrity), 0);
}

TEST_F(CredentialsTest, WrongIntegrityAnswersOnlyWhereCredentialsAreAsked) {
  const TlynBytes shortTermWrong = BuildMessage([](TlynSTUN_Message& m) {
    m.SetCredentials(stauShortTermCredential);
    m.SetUsername("alice");
    m.SetPassword("wrong");
    m.SetFingerprint(stfsFingerprintValid); // the writer adds credentials only with it
  });
  // Short-term credentials: the bare 401, without realm or nonce.
  LongTerm()->SetEnabled(false);
  TAnswer a = Exchange(shortTermWrong);
  ASSERT_TRUE(a.Message);
  EXPECT_EQ(a.ErrorCode(), 401);
  EXPECT_EQ(a.Kinds, (std::vector<TlynStunMessageAttribute>{stmaError_Code, stmaSoftware}));

  // Without authentication, when redirecting, or when the FINGERPRINT is broken: no answer.
  Auth()->SetEnabled(false);
  EXPECT_FALSE(Exchange(shortTermWrong).Message);
  Auth()->SetEnabled(true);
  LongTerm()->SetEnabled(true);
  Server.STUNOptions()->BindingAttributes()->AlternateServer()->SetEnabled(true);
  EXPECT_FALSE(Exchange(Signed("alice", "wrong", "n")).Message);
  Server.STUNOptions()->BindingAttributes()->AlternateServer()->SetEnabled(false);
  TlynBytes broken = Signed("alice", "wrong", Challenge());
  broken.back() ^= 0x01;
  Exceptions.clear();
  EXPECT_FALSE(Exchange(broken).Message);
  EXPECT_EQ(Exceptions, std::vector<std::string>{"Invalid Fingerprint"});
}

TEST_F(CredentialsTest, SharedSecretUserNames) {
  LongTerm()->SharedSecret()->SetSecrets({"new", "old"});
  LongTerm()->StatelessNonce()->SetEnabled(true);
  const std::string future = std::to_string(Now() + 3600);
  const std::string past = std::to_string(Now() - 1);
  const struct {
    const char* Name;
    std::string User;
    std::string Secret; // the password derives from it
    uint16_t Type;
    uint16_t ErrorCode;
  } cases[] = {
      {"newest secret", future + ":carol", "new", cSuccess, 0},
      {"older secret during rotation", future, "old", cSuccess, 0},
      {"retired secret", future + ":carol", "older", cError, 401},
      {"expired user name", past + ":carol", "new", cError, 401},
      {"password of another name", future + ":carol", "", cError, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string password = c.Secret.empty() ? SharedSecretPassword("new", future + ":dave")
                                                  : SharedSecretPassword(c.Secret, c.User);
    const TAnswer a = Exchange(Signed(c.User, password, Challenge()));
    ASSERT_TRUE(a.Message);
    EXPECT_EQ(a.Type, c.Type);
    EXPECT_EQ(a.ErrorCode(), c.ErrorCode);
    if (c.Type == cError) {
      EXPECT_FALSE(a.Nonce().empty());
    }
  }
  // Fixed users keep working beside it.
  EXPECT_EQ(Exchange(Signed("alice", "secret", Challenge())).Type, cSuccess);
}

TEST_F(CredentialsTest, StatelessNoncesOnTheWire) {
  LongTerm()->StatelessNonce()->SetEnabled(true);
  LongTerm()->StatelessNonce()->SetSecrets({"shared"});
  const std::string nonce = Challenge();
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(Exchange(Signed("alice", "secret", nonce)).Type, cSuccess);

  // Another instance with the same secret accepts the nonce; one with another secret does not.
  TTestSTUNServer other;
  other.OnSTUNRequestAuthorization = Server.OnSTUNRequestAuthorization;
  other.STUNOptions()->SetAuthentication(Auth());
  auto ask = [&](TTestSTUNServer& aServer) {
    Peer->Sent.clear();
    aServer.OnUDPReadEvent(&aServer, Peer.get(), Signed("alice", "secret", nonce));
    return Peer->Sent.empty() ? TAnswer{} : ReadAnswer(Peer->Sent.back());
  };
  EXPECT_EQ(ask(other).Type, cSuccess);
  other.STUNOptions()->Authentication()->LongTermCredentials()->StatelessNonce()->SetSecrets(
      {"elsewhere"});
  EXPECT_EQ(ask(other).ErrorCode(), 401);

  // The same nonce from another address is foreign.
  Peer->SetIP("192.0.2.99");
  EXPECT_EQ(Exchange(Signed("alice", "secret", nonce)).ErrorCode(), 401);

  // A nonce that has lived its time gets 438 with a fresh one.
  LongTerm()->SetStaleNonce(0);
  const std::string stale = Challenge();
  const TAnswer a = Exchange(Signed("alice", "secret", stale));
  EXPECT_EQ(a.ErrorCode(), 438);
  EXPECT_EQ(a.Kinds, (std::vector<TlynStunMessageAttribute>{stmaNonce, stmaRealm, stmaError_Code,
                                                            stmaSoftware}));
}

TEST_F(CredentialsTest, SecretsSwappedWhileRequestsAreProcessed) {
  // As on reload: the sets change on one thread while listener threads read them. The secrets
  // the credentials and the nonce were made with stay in every set, so nothing may be refused.
  LongTerm()->StatelessNonce()->SetEnabled(true);
  LongTerm()->StatelessNonce()->SetSecrets({"n1"});
  LongTerm()->SharedSecret()->SetSecrets({"kept", "old"});
  const std::string nonce = Challenge();
  const std::string user = std::to_string(Now() + 3600) + ":load";
  const TlynBytes request = Signed(user, SharedSecretPassword("kept", user), nonce);
  std::atomic<int> exceptions{0}, answered{0};
  Server.OnSTUNException = [&](TObject*, const Exception&) { ++exceptions; };
  std::atomic<int> running{3};
  std::vector<std::thread> listeners;
  for (int t = 0; t < 3; ++t)
    listeners.emplace_back([&] {
      auto peer = TRecordingPeer::IPv4();
      for (int i = 0; i < 300; ++i) {
        peer->Sent.clear();
        Server.OnUDPReadEvent(&Server, peer.get(), request);
        if (peer->Sent.size() == 1 && ReadAnswer(peer->Sent[0]).Type == cSuccess) ++answered;
      }
      --running;
    });
  for (int i = 0; running > 0; ++i) {
    LongTerm()->SharedSecret()->SetSecrets(i % 2 ? std::vector<std::string>{"kept", "new"}
                                                 : std::vector<std::string>{"new", "kept"});
    LongTerm()->StatelessNonce()->SetSecrets(i % 2 ? std::vector<std::string>{"n1"}
                                                   : std::vector<std::string>{"n2", "n1"});
    std::this_thread::yield();
  }
  for (std::thread& t : listeners)
    t.join();
  EXPECT_EQ(answered, 900);
  EXPECT_EQ(exceptions, 0);
}

TEST_F(CredentialsTest, StatelessNoncesKeepNothing) {
  LongTerm()->StatelessNonce()->SetEnabled(true);
  for (int i = 0; i < 1000; ++i)
    Challenge();
  // The nonce queue was never needed.
  LongTerm()->StatelessNonce()->SetEnabled(false);
  EXPECT_EQ(Server.GetNonces()->Count(), 0);
}

} // namespace
} // namespace lyn::test
