// TLS sessions on the stream transport with real sockets on loopback: the versions, suites and
// ALPN a client meets, handshakes that never finish or come in a flood, bytes that are no TLS,
// a certificate swapped under open connections, and the PROXY header read before the handshake.
// Each refusal is counted with its reason, and the server serves the next client.
#include "lynTLS_Server.h"

#include "lynTest_StreamClient.h"
#include "lynTest_TLSClient.h"
#include "lynTest_Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace lyn;
using lyn::test::PollUntil;
using lyn::test::TStreamClient;
using lyn::test::TTLSClient;
using lyn::test::TTLSClientOptions;

namespace {

// A STUN-framed message whose bytes 4-7 carry aNumber, so echoes can be told apart.
std::vector<uint8_t> Message(uint32_t aNumber) {
  // Bytes 2-3 give a body length of 8, so each message is the 20-byte header plus 8 body bytes, 28
  // in all: the size every Read of a single echo below asks for.
  std::vector<uint8_t> m(28, 0x44);
  m[0] = 0x00, m[1] = 0x01, m[2] = 0x00, m[3] = 0x08;
  for (int i = 0; i < 4; ++i)
    m[4 + i] = static_cast<uint8_t>(aNumber >> (8 * i));
  return m;
}

std::vector<uint8_t> Bytes(const std::string& aText) {
  return std::vector<uint8_t>(aText.begin(), aText.end());
}

// aFirst is taken by value, so the caller's vector is left as it was and the appended copy is
// returned.
std::vector<uint8_t> Concat(std::vector<uint8_t> aFirst, const std::vector<uint8_t>& aSecond) {
  aFirst.insert(aFirst.end(), aSecond.begin(), aSecond.end());
  return aFirst;
}

// Two RSA pairs and an EC pair, made once for all cases.
class Certificates {
public:
  // A function-local static is built on the first call only, so the three pairs are made once for
  // the whole test binary and the directory lives until exit.
  static Certificates& Get() {
    static Certificates certificates;
    return certificates;
  }
  std::string Text(const std::string& aFile) const {
    return lyn::test::ReadFileText(FDir.File(aFile));
  }
  // Loads a fresh object from the files on every call; on failure it records a non-fatal test
  // failure and returns null, which Start would then hand on to the store unchecked.
  std::shared_ptr<const TlynTLSCertificate> Pair(const std::string& aName) const {
    std::string error;
    auto pair = TlynTLSCertificate::FromPEM(Text(aName + ".crt"), Text(aName + ".key"), error);
    if (!pair) ADD_FAILURE() << aName << ": " << error;
    return pair;
  }
  const lyn::test::TTempDir& Dir() const { return FDir; }

private:
  Certificates() {
    lyn::test::MakeTestCertificate(FDir.Path(), "a");
    lyn::test::MakeTestCertificate(FDir.Path(), "b");
    lyn::test::MakeTestCertificate(FDir.Path(), "ec", "ec");
  }
  lyn::test::TTempDir FDir;
};

// A transport on 127.0.0.1 with one TLS binding that echoes every message and notes whom it
// answered; connections from 127.0.0.1 start with a PROXY header when aProxy is set.
class TLSSessions : public ::testing::Test {
protected:
  void Start(const TlynTLSLimits& aLimits = {}, int32_t aDeadlineMs = 10000, bool aProxy = false) {
    FStore->Set(Certificates::Get().Pair("a"));
    FTLS = std::make_shared<TlynTLSServer>(FStore, aLimits);
    FServer.OnMessage = [this](TlynTCPConnection& c, const uint8_t* aData, size_t aSize) {
      {
        std::lock_guard<std::mutex> hold(FLock);
        FClients.push_back(c.Remote().Text());
      }
      c.Send(aData, aSize);
    };
    TlynTCPBinding binding;
    binding.Endpoint.Parse("127.0.0.1", 0);
    // The TLS filter from the factory sits between the socket and OnMessage, so the handler only
    // ever sees decrypted messages and Send goes back through the session.
    binding.Filter = FTLS->Factory();
    TlynTCPServerOptions options;
    options.SettleDeadlineMs = aDeadlineMs;
    // Left at 0, the transport keeps its own default queue limit; one test sets it before calling
    // Start.
    if (FSendQueueLimit != 0) options.SendQueueLimit = FSendQueueLimit;
    if (aProxy) {
      TlynCIDR loopback;
      loopback.Parse("127.0.0.1");
      options.ProxyFrom.push_back(loopback);
    }
    std::string error;
    ASSERT_TRUE(FServer.Start({binding}, options, error)) << error;
    FPort = FServer.BoundEndpoints().at(0).Port();
  }

  // A TLS client is answered, echo for echo.
  void ExpectServing(const TTLSClientOptions& aOptions = {}) {
    TTLSClient client(FPort, aOptions);
    ASSERT_TRUE(client.Connected());
    const std::vector<uint8_t> m = Message(77);
    ASSERT_TRUE(client.Send(m));
    EXPECT_EQ(client.Read(m.size()), m);
  }

  // Waits for at least aCount, not exactly, so a later failure of the same kind does not make the
  // wait miss.
  bool WaitFailed(TlynTLSFailure aFailure, uint64_t aCount) const {
    return PollUntil([&] { return FTLS->Counters().Failed[aFailure] >= aCount; });
  }
  std::vector<std::string> Clients() {
    std::lock_guard<std::mutex> hold(FLock);
    return FClients;
  }

  std::shared_ptr<TlynTLSCertificateStore> FStore = std::make_shared<TlynTLSCertificateStore>();
  std::shared_ptr<TlynTLSServer> FTLS;
  TlynTCPServer FServer;
  uint16_t FPort = 0;
  size_t FSendQueueLimit = 0; // the transport's default when 0
  std::mutex FLock;
  std::vector<std::string> FClients;
};

} // namespace

TEST(TLSCertificate, LoadsAPairAndSaysWhatIsWrongWithOneThatDoesNotFit) {
  const Certificates& c = Certificates::Get();
  const std::string a = c.Text("a.crt"), aKey = c.Text("a.key");
  const std::string encrypted = c.Dir().File("a-encrypted.key");
  // Writes an AES-encrypted copy of a.key with the openssl command line; a non-zero exit means the
  // tool failed and the row built from that file would test nothing.
  ASSERT_EQ(std::system(("openssl pkey -in " + c.Dir().File("a.key") +
                         " -aes128 -passout pass:x -out " + encrypted)
                            .c_str()),
            0);
  const struct {
    const char* Name;
    std::string Certificate, Key;
    const char* Error; // empty: loads
  } rows[] = {
      {"an RSA pair", a, aKey, ""},
      {"an EC pair", c.Text("ec.crt"), c.Text("ec.key"), ""},
      {"a chain after the certificate", a + c.Text("b.crt"), aKey, ""},
      {"a byte-order mark before it", "\xEF\xBB\xBF" + a, aKey, ""},
      {"another pair's key", a, c.Text("b.key"),
       "the private key does not belong to the certificate"},
      {"a key of another kind", a, c.Text("ec.key"), "does not belong to the certificate"},
      {"the key as the certificate", aKey, aKey, "holds no PEM certificate"},
      {"the certificate as the key", a, a, "holds no unencrypted PEM private key"},
      {"an encrypted key", a, lyn::test::ReadFileText(encrypted), "it is encrypted"},
      {"nothing", "", "", "holds no PEM certificate"},
      {"a broken chain", a + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", aKey,
       "a certificate of the chain"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    std::string error;
    auto pair = TlynTLSCertificate::FromPEM(row.Certificate, row.Key, error);
    // An empty Error marks a row that must load; any other row must fail with an error text that
    // contains its fragment.
    if (*row.Error == 0) {
      ASSERT_TRUE(pair) << error;
      // The fingerprint of any loaded pair has a fixed length of 32 * 3 - 1 = 95 characters.
      EXPECT_EQ(pair->Fingerprint().size(), 32u * 3 - 1);
    } else {
      EXPECT_FALSE(pair);
      EXPECT_NE(error.find(row.Error), std::string::npos) << error;
    }
  }
}

TEST_F(TLSSessions, VersionsSuitesAndALPNAsAClientMeetsThem) {
  Start();
  const struct {
    const char* Name;
    TTLSClientOptions Options;
    bool Served;
    const char* Version; // of a served client
    const char* ALPN;
    TlynTLSFailure Failure; // of a refused one
  } rows[] = {
      {"TLS 1.3 without ALPN",
       {TLS1_3_VERSION, TLS1_3_VERSION, {}, "", {}},
       true,
       "TLSv1.3",
       "",
       tlfCount},
      {"TLS 1.2 without ALPN",
       {TLS1_2_VERSION, TLS1_2_VERSION, {}, "", {}},
       true,
       "TLSv1.2",
       "",
       tlfCount},
      {"ALPN stun.nat-discovery",
       {TLS1_2_VERSION, TLS1_3_VERSION, {"stun.nat-discovery"}, "", {}},
       true,
       "TLSv1.3",
       "stun.nat-discovery",
       tlfCount},
      {"ALPN h2 before stun.nat-discovery",
       {TLS1_2_VERSION, TLS1_3_VERSION, {"h2", "stun.nat-discovery"}, "", {}},
       true,
       "TLSv1.3",
       "stun.nat-discovery",
       tlfCount},
      {"ECDHE-RSA with AES-128-GCM",
       {TLS1_2_VERSION, TLS1_2_VERSION, {}, "ECDHE-RSA-AES128-GCM-SHA256", {}},
       true,
       "TLSv1.2",
       "",
       tlfCount},
      {"DHE-RSA with AES-128-GCM",
       {TLS1_2_VERSION, TLS1_2_VERSION, {}, "DHE-RSA-AES128-GCM-SHA256", {}},
       true,
       "TLSv1.2",
       "",
       tlfCount},
      {"ALPN h2 alone", {TLS1_2_VERSION, TLS1_3_VERSION, {"h2"}, "", {}}, false, "", "", tlfALPN},
      {"TLS 1.1", {TLS1_1_VERSION, TLS1_1_VERSION, {}, "", {}}, false, "", "", tlfVersion},
      {"TLS 1.0", {TLS1_VERSION, TLS1_VERSION, {}, "", {}}, false, "", "", tlfVersion},
      {"a cipher without forward secrecy",
       {TLS1_2_VERSION, TLS1_2_VERSION, {}, "AES128-GCM-SHA256", {}},
       false,
       "",
       "",
       tlfProtocol},
  };
  // Four rows are refused (h2 alone, TLS 1.1, TLS 1.0, the suite without forward secrecy), which
  // is the 4 closes awaited after the loop.
  uint64_t served = 0;
  // Indexed by failure kind; served rows carry tlfCount as a placeholder and never touch the
  // array.
  uint64_t failed[tlfCount] = {};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TTLSClient client(FPort, row.Options);
    ASSERT_EQ(client.Connected(), row.Served);
    if (row.Served) {
      ++served;
      EXPECT_EQ(client.Version(), row.Version);
      EXPECT_EQ(client.ALPN(), row.ALPN);
      // The negotiated suite is compared only when a row asked for one.
      if (!row.Options.Ciphers.empty()) {
        EXPECT_EQ(client.Cipher(), row.Options.Ciphers);
      }
      // Numbering by the served count gives each echo a different payload.
      const std::vector<uint8_t> m = Message(static_cast<uint32_t>(served));
      ASSERT_TRUE(client.Send(m));
      EXPECT_EQ(client.Read(m.size()), m);
    } else {
      ++failed[row.Failure];
    }
    // Every counter must match exactly after each row, so a refusal counted under the wrong reason
    // fails on the row that caused it.
    for (int f = 0; f < tlfCount; ++f)
      ASSERT_TRUE(PollUntil([&] { return FTLS->Counters().Failed[f] == failed[f]; }))
          << TLSFailureName(static_cast<TlynTLSFailure>(f));
    EXPECT_EQ(FTLS->Counters().Handshakes, served);
  }
  // The refusal is counted before the close is.
  EXPECT_TRUE(PollUntil([&] { return FServer.Counters().Closed[tcrFilter] == 4u; }));
}

// The answers to the requests of one read leave together; none may be lost, reordered or exceed
// the send queue on the way.
TEST_F(TLSSessions, PipelinedRequestsAreAnsweredInOrderAndTheSendQueueStillHolds) {
  // 1024 bytes is chosen so 35 answers fit and 37 do not.
  FSendQueueLimit = 1024;
  Start();
  {
    // One connection: the session ticket rides with the first answer only.
    TTLSClient client(FPort);
    ASSERT_TRUE(client.Connected());
    // 35 x 28 = 980 bytes, plus a record header, is still under the 1024-byte limit.
    for (const size_t count : {1u, 2u, 35u}) { // 35 x 28 bytes and a record header: below
      SCOPED_TRACE(count);
      std::vector<uint8_t> requests;
      for (size_t i = 0; i < count; ++i)
        requests = Concat(requests, Message(static_cast<uint32_t>(1000 + i)));
      // Each batch goes out twice, so the second round checks the same batch on answers that carry
      // no session ticket.
      for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(client.Send(requests));
        EXPECT_EQ(client.Read(requests.size()), requests);
      }
    }
  }
  EXPECT_EQ(FServer.Counters().Closed[tcrSendQueueFull], 0u);

  // 37 answers to one read are more than the queue takes: the connection is closed for it.
  TTLSClient client(FPort);
  ASSERT_TRUE(client.Connected());
  std::vector<uint8_t> requests;
  // 37 x 28 = 1036 bytes, more than 1024 before any record header is added.
  for (uint32_t i = 0; i < 37; ++i)
    requests = Concat(requests, Message(i));
  ASSERT_TRUE(client.Send(requests));
  EXPECT_TRUE(PollUntil([&] { return FServer.Counters().Closed[tcrSendQueueFull] == 1u; }));
}

TEST_F(TLSSessions, AHandshakeThatNeverFinishesIsClosedAtTheDeadline) {
  // 600 ms becomes the transport's settle deadline, which here bounds the handshake.
  Start({}, 600);
  const std::vector<uint8_t> hello = lyn::test::ClientHelloBytes();
  TStreamClient silent(FPort);
  TStreamClient halfway(FPort);
  // Half a ClientHello starts a handshake that can never complete.
  ASSERT_TRUE(halfway.Send(hello.data(), hello.size() / 2));
  // Timed from after both connections exist, so at least 400 ms must pass, leaving slack below the
  // 600 ms deadline for scheduling.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.ClosedByServer(3000));
  EXPECT_TRUE(halfway.ClosedByServer(3000));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  EXPECT_TRUE(WaitFailed(tlfTimeout, 2));
  EXPECT_EQ(FServer.Counters().Closed[tcrDeadline], 2u);
  // Both handshakes that timed out have given back their place.
  EXPECT_EQ(FTLS->Counters().InProgress, 0u);
  // The deadline is the handshake's: a finished one lives on past it.
  TTLSClient client(FPort);
  ASSERT_TRUE(client.Connected());
  // 900 ms, well past the 600 ms deadline, shows a finished session is not held to it.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  ASSERT_TRUE(client.Send(Message(5)));
  EXPECT_EQ(client.Read(28), Message(5));
}

TEST_F(TLSSessions, AFloodOfClientHellosMeetsTheLimitsOverallAndPerSource) {
  // The balancer on 127.0.0.1 names the clients; the limits count them, not the balancer.
  Start({3, 2}, 10000, true);
  const std::vector<uint8_t> hello = lyn::test::ClientHelloBytes();
  // Half a ClientHello keeps each held handshake in progress for as long as its socket stays open.
  const std::vector<uint8_t> part(hello.begin(), hello.begin() + hello.size() / 2);
  auto proxy = [](const std::string& aClient) {
    return Bytes("PROXY TCP4 " + aClient + " 127.0.0.1 40000 5349\r\n");
  };
  std::vector<std::unique_ptr<TStreamClient>> held;
  // The returned pointer stays valid because the unique_ptr in held owns the client until held is
  // cleared.
  auto hold = [&](const std::string& aClient) {
    held.push_back(std::make_unique<TStreamClient>(FPort));
    EXPECT_TRUE(held.back()->Send(Concat(proxy(aClient), part)));
    return held.back().get();
  };
  hold("192.0.2.1");
  hold("192.0.2.1");
  EXPECT_TRUE(PollUntil([&] { return FTLS->Counters().InProgress == 2; }));
  EXPECT_TRUE(hold("192.0.2.1")->ClosedByServer()) << "a third from one source";
  hold("192.0.2.2");
  EXPECT_TRUE(PollUntil([&] { return FTLS->Counters().InProgress == 3; }));
  EXPECT_TRUE(hold("192.0.2.3")->ClosedByServer()) << "a fourth overall";
  // A full TLS client from a new source is still refused, because three handshakes are already in
  // progress overall.
  TTLSClient refused(FPort, {TLS1_2_VERSION, TLS1_3_VERSION, {}, "", proxy("192.0.2.4")});
  EXPECT_FALSE(refused.Connected());
  EXPECT_EQ(FTLS->Counters().Failed[tlfLimit], 3u);
  // Maps 0, 1, 2 to held[0], held[1], held[3], the three admitted; held[2] and held[4] were the
  // refused ones.
  for (size_t i = 0; i < 3; ++i)
    EXPECT_FALSE(held[i == 2 ? 3 : i]->ClosedByServer(50)) << "held " << i;

  // A handshake that ends gives its place back.
  held.clear();
  EXPECT_TRUE(PollUntil([&] { return FTLS->Counters().InProgress == 0; }));
  TTLSClient client(FPort, {TLS1_2_VERSION, TLS1_3_VERSION, {}, "", proxy("192.0.2.4")});
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send(Message(9)));
  EXPECT_EQ(client.Read(28), Message(9));
  // The header came before the handshake, and its client is the one answered.
  EXPECT_EQ(Clients(), std::vector<std::string>{"192.0.2.4:40000"});
  EXPECT_EQ(FTLS->Counters().Failed[tlfClosed], 3u);
}

TEST_F(TLSSessions, BytesThatAreNoTLSAreRefusedAndTheServerServesOn) {
  Start();
  const std::vector<uint8_t> hello = lyn::test::ClientHelloBytes();
  std::vector<uint8_t> lying = hello;
  // The rest of a valid hello is kept, so only the length field makes the record invalid.
  lying[3] = 0xFF, lying[4] = 0xFF; // a record longer than any
  std::vector<uint8_t> noise(300);
  // A fixed formula, so the noise is the same on every run.
  for (size_t i = 0; i < noise.size(); ++i)
    noise[i] = static_cast<uint8_t>(i * 151 + 7);
  const struct {
    const char* Name;
    std::vector<uint8_t> Bytes;
  } rows[] = {
      {"an HTTP request", Bytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n")},
      {"a plain STUN request", Message(1)},
      {"a PROXY header from an untrusted source", Bytes("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\r\n")},
      {"a handshake record of impossible length", lying},
      {"noise", noise},
  };
  uint64_t count = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Name);
    TStreamClient client(FPort);
    ASSERT_TRUE(client.Send(row.Bytes));
    EXPECT_TRUE(client.ClosedByServer());
    // Every row must be counted as tlfProtocol, one more per row.
    EXPECT_TRUE(WaitFailed(tlfProtocol, ++count));
  }
  EXPECT_TRUE(PollUntil([&] { return FServer.Counters().Closed[tcrFilter] == count; }));
  // None of these streams got a message through to the handler.
  EXPECT_EQ(FServer.Counters().Messages, 0u);
  ExpectServing();
}

TEST_F(TLSSessions, ANewCertificateReachesNewConnectionsWhileOpenOnesKeepTheirs) {
  Start();
  // Each call loads a new object, so the fingerprints are compared as strings, not as objects.
  const std::string a = Certificates::Get().Pair("a")->Fingerprint();
  const std::string b = Certificates::Get().Pair("b")->Fingerprint();
  ASSERT_NE(a, b);
  TTLSClient before(FPort);
  ASSERT_TRUE(before.Connected());
  EXPECT_EQ(before.Fingerprint(), a);
  // Replacing the store's pair affects only handshakes that start after this point.
  FStore->Set(Certificates::Get().Pair("b"));
  TTLSClient after(FPort);
  ASSERT_TRUE(after.Connected());
  EXPECT_EQ(after.Fingerprint(), b);
  for (TTLSClient* client : {&before, &after}) {
    ASSERT_TRUE(client->Send(Message(3)));
    EXPECT_EQ(client->Read(28), Message(3));
  }
  // The open count covers both sessions, each still holding the pair it started with.
  EXPECT_EQ(FTLS->Counters().Open, 2u);
  // Without a certificate a connection is refused at once.
  FStore->Set(nullptr);
  TStreamClient refused(FPort);
  EXPECT_TRUE(refused.ClosedByServer());
  // An EC pair serves as well as an RSA one.
  FStore->Set(Certificates::Get().Pair("ec"));
  ExpectServing();
}
