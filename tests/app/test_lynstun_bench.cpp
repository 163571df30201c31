// Tests of lynstun-bench: its command line, the latency percentiles, the answer check, and
// short loads on loopback against the server component and against responders that answer
// wrongly or not at all.
#include "lynBenchAmplification.h"
#include "lynBenchFlood.h"
#include "lynBenchLoad.h"
#include "lynBenchOptions.h"
#include "lynStunStream.h"
#include "lynTest_Defaults.h"
#include "lynTest_Program.h"
#include "lynTest_RawSocket.h"
#include "lynTest_TransactionId.h"
#include "stun_tcp_responder.h"
#include "lynTest_IPv6.h"

#include <lynstun/lynstun.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lyn {
namespace {

// ---- Command line
// --------------------------------------------------------------------------------

TEST(BenchOptions, DefaultsAndValues) {
  // With no arguments the parser must succeed; ExpectDefaults checks each named field against its
  // default.
  TlynBenchParseResult r = ParseBenchOptions({});
  ASSERT_TRUE(r.Ok) << r.Error;
  test::ExpectDefaults({{"Host", r.Options.Host, "127.0.0.1"},
                        {"Port", r.Options.Port, 3478},
                        {"Sockets", r.Options.Sockets, 8},
                        {"Window", r.Options.Window, 8},
                        {"IPv6", r.Options.IPv6, false}});

  // Both the "--port=4000" and "--port 4000" forms are accepted; --ipv6 without --host turns the
  // host into the IPv6 loopback.
  r = ParseBenchOptions({"--ipv6", "--port=4000", "--sockets", "2", "--window", "3", "--threads",
                         "2", "--duration", "0.25", "--warmup", "0", "--timeout", "50", "--user",
                         "alice:pa:ss", "--json"});
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Options.Host, "::1");
  EXPECT_TRUE(r.Options.IPv6);
  EXPECT_EQ(r.Options.Port, 4000);
  EXPECT_EQ(r.Options.Sockets, 2);
  EXPECT_EQ(r.Options.Window, 3);
  EXPECT_EQ(r.Options.Threads, 2);
  EXPECT_DOUBLE_EQ(r.Options.Duration, 0.25);
  EXPECT_DOUBLE_EQ(r.Options.Warmup, 0);
  EXPECT_EQ(r.Options.TimeoutMs, 50);
  EXPECT_EQ(r.Options.User, "alice");
  EXPECT_EQ(r.Options.Password, "pa:ss"); // only the first colon separates
  EXPECT_TRUE(r.Options.Json);

  // The family follows the address; localhost is the loopback of the family.
  r = ParseBenchOptions({"--host", "::1"});
  ASSERT_TRUE(r.Ok);
  EXPECT_TRUE(r.Options.IPv6);
  r = ParseBenchOptions({"--host", "localhost", "-6"});
  ASSERT_TRUE(r.Ok);
  EXPECT_EQ(r.Options.Host, "::1");
  // A non-loopback host passes only with --allow-remote; without it the next test expects a
  // refusal naming loopback.
  r = ParseBenchOptions({"--host", "192.0.2.1", "--allow-remote"});
  EXPECT_TRUE(r.Ok);

  // The transports; churn carries one request per connection.
  EXPECT_EQ(ParseBenchOptions({}).Options.Transport, btUdp);
  // Plain --tcp keeps the window it is given.
  r = ParseBenchOptions({"--tcp", "--window", "4"});
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Options.Transport, btTcp);
  EXPECT_EQ(r.Options.Window, 4);
  // Churn forces the window to 1, one request per connection.
  r = ParseBenchOptions({"--churn", "--tcp"});
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Options.Transport, btTcpChurn);
  EXPECT_EQ(r.Options.Window, 1);
  EXPECT_FALSE(r.Options.Tls);
  // TLS rides on the same connections, on its own port unless one is given.
  r = ParseBenchOptions({"--tls"});
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Options.Transport, btTcp);
  EXPECT_TRUE(r.Options.Tls);
  EXPECT_EQ(r.Options.Port, 5349);
  // An explicit --port is kept under --tls even when it equals the UDP default 3478, and --churn
  // combines with --tls.
  r = ParseBenchOptions({"--port", "3478", "--tls", "--churn"});
  ASSERT_TRUE(r.Ok) << r.Error;
  EXPECT_EQ(r.Options.Transport, btTcpChurn);
  EXPECT_TRUE(r.Options.Tls);
  EXPECT_EQ(r.Options.Port, 3478);
}

TEST(BenchOptions, BadArgumentsAreRefusedWithTheirName) {
  const struct {
    std::vector<std::string> Args;
    const char* Mentions;
  } cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--port"}, "--port"},
      {{"--port", "0"}, "--port"},
      {{"--port", "65536"}, "--port"},
      {{"--port", "-1"}, "--port"},
      {{"--sockets", "0"}, "--sockets"},
      {{"--window", "x"}, "--window"},
      {{"--threads", "17"}, "--threads"},
      {{"--sockets", "1", "--threads", "2"}, "--threads"},
      {{"--duration", "0"}, "--duration"},
      {{"--duration", "nan"}, "--duration"},
      {{"--timeout", "0"}, "--timeout"},
      {{"--user", "nopassword"}, "--user"},
      {{"--user", ":secret"}, "--user"},
      {{"--expect-error", "200"}, "--expect-error"},
      {{"--user", "a:b", "--expect-error", "401"}, "--expect-error"},
      {{"--json=yes"}, "--json"},
      {{"--host", "example.org"}, "--host"},
      {{"--host", "192.0.2.1"}, "loopback"}, // a remote target needs --allow-remote
      {{"--host", "127.0.0.1", "--ipv6"}, "--ipv6"},
      {{"--churn"}, "--churn needs --tcp or --tls"},
      {{"--tls", "--churn", "--window", "2"}, "--window"},
      {{"--tls", "--amplification"}, "--amplification"},
      {{"--tls=yes"}, "--tls"},
      {{"--tcp", "--churn", "--window", "2"}, "--window"},
      {{"--tcp", "--churn", "--user", "a:b"}, "--user"},
      {{"--tcp=yes"}, "--tcp"},
      {{"--flood", "junk"}, "--flood"},
      {{"--flood", "malformed", "--tcp"}, "--flood"},
      {{"--flood", "integrity", "--expect-error", "401"}, "--flood"},
  };
  // Threads are limited both by a cap, since 17 fails, and by the socket count, since 2 threads
  // for 1 socket fail; --user needs a name and a colon, and --expect-error refuses 200 and refuses
  // to go with --user.
  for (const auto& c : cases) {
    const TlynBenchParseResult r = ParseBenchOptions(c.Args);
    // The first argument identifies the failing case in the output.
    EXPECT_FALSE(r.Ok) << c.Args[0];
    EXPECT_NE(r.Error.find(c.Mentions), std::string::npos) << r.Error;
  }
}

TEST(BenchOptions, LoopbackAddresses) {
  // Any address in 127/8, ::1 and an IPv4-mapped 127 address count; "localhost" is a name, not an
  // address, and is not resolved here.
  EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
  EXPECT_TRUE(IsLoopbackAddress("127.255.0.9"));
  EXPECT_TRUE(IsLoopbackAddress("::1"));
  EXPECT_TRUE(IsLoopbackAddress("::ffff:127.0.0.2"));
  EXPECT_FALSE(IsLoopbackAddress("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackAddress("::2"));
  EXPECT_FALSE(IsLoopbackAddress("localhost"));
}

// ---- Latency percentiles
// -------------------------------------------------------------------------

TEST(BenchHistogram, PercentilesWithinTheBucketPrecision) {
  TlynLatencyHistogram h;
  // An empty histogram answers 0 for any quantile.
  EXPECT_EQ(h.Quantile(0.5), 0);
  // 1 us to 1000 us, one sample each.
  for (uint64_t us = 1; us <= 1000; ++us)
    h.Add(us * 1000);
  // Samples run from 1000 to 1,000,000 in nanoseconds; Count and Max are exact, while quantiles
  // may fall anywhere within a bucket, hence the 1% tolerance.
  EXPECT_EQ(h.Count(), 1000u);
  EXPECT_EQ(h.Max(), 1000000u);
  EXPECT_NEAR(h.Quantile(0.5), 500000, 500000 * 0.01);
  EXPECT_NEAR(h.Quantile(0.99), 990000, 990000 * 0.01);
  EXPECT_NEAR(h.Quantile(0.999), 999000, 999000 * 0.01);
  EXPECT_LE(h.Quantile(1.0), 1000000); // never above the largest sample
  // The mean is exact: (1 + 1000) / 2 = 500.5 us, that is 500500.
  EXPECT_NEAR(h.Mean(), 500500, 1);

  // Small values are exact; a merged histogram counts both.
  TlynLatencyHistogram small;
  for (int i = 0; i < 99; ++i)
    small.Add(7);
  small.Add(200);
  // Of 100 samples the 50th and the 99th are 7; only the 0.999 quantile reaches past the 99th
  // sample to the 200.
  EXPECT_EQ(small.Quantile(0.5), 7);
  EXPECT_EQ(small.Quantile(0.99), 7);
  EXPECT_EQ(small.Quantile(0.999), 200);
  // Merge adds h's 1000 samples to the 100 here and keeps the larger maximum.
  small.Merge(h);
  EXPECT_EQ(small.Count(), 1100u);
  EXPECT_EQ(small.Max(), 1000000u);
}

TEST(BenchHistogram, HugeValuesStayInRange) {
  TlynLatencyHistogram h;
  // The largest uint64_t must land in a bucket without overflowing; with one sample at each end,
  // quantile 0.4 falls on the 0 and quantile 1.0 on the huge one.
  h.Add(UINT64_MAX);
  h.Add(0);
  EXPECT_EQ(h.Quantile(0.4), 0);
  EXPECT_GT(h.Quantile(1.0), 9e18);
}

// ---- Answer check
// --------------------------------------------------------------------------------

using test::cTid;

TlynBytes Answer(TlynStunMessageClass aClass, uint32_t aCookie,
                 const std::function<void(TlynSTUN_Message&)>& aFill) {
  // Builds a Binding message of any class with the given cookie and the fixed test transaction id;
  // the length field is set only after aFill has added attributes, so it covers them.
  TlynSTUN_Message m;
  m.Header()->SetMessageType_Class(aClass);
  m.Header()->SetMessageType_Method(stmmBinding);
  m.Header()->SetMagicCookie(aCookie);
  m.Header()->SetTransactionId(TlynByteView(cTid));
  if (aFill) aFill(m);
  m.Header()->SetMessageLength(static_cast<uint16_t>(m.Attributes()->FramesLength()));
  return m.Write();
}

std::function<void(TlynSTUN_Message&)> Address(TlynStunMessageAttribute aKind, uint16_t aFamily,
                                               const std::string& aIP, uint16_t aPort) {
  // XOR-MAPPED-ADDRESS is given the transaction id because STUN XORs an IPv6 address with the
  // cookie and transaction id; MAPPED-ADDRESS needs neither.
  return [=](TlynSTUN_Message& m) {
    std::unique_ptr<TlynSTUN_Attribute> a = GetAttributeClass(aKind)();
    a->SetFamily(aFamily);
    a->SetAddress(aIP);
    a->SetPort(aPort);
    if (auto* x = dynamic_cast<TlynSTUN_Attribute_XOR_MAPPED_ADDRESS*>(a.get()))
      x->SetTransactionId(TlynByteView(cTid));
    m.Attributes()->Add(a.release());
  };
}

std::function<void(TlynSTUN_Message&)> Error(uint16_t aCode) {
  return [=](TlynSTUN_Message& m) {
    auto e = std::make_unique<TlynSTUN_Attribute_ERROR_CODE>();
    e->SetCode(aCode);
    // The reason text is the same for every code; only the code is checked.
    e->SetReason("Unauthorized");
    m.Attributes()->Add(std::move(e));
  };
}

TlynBenchExpectation Own(bool aIPv6, int aExpectError = 0) {
  TlynBenchExpectation e;
  e.TransactionId = cTid.data();
  e.IPv6 = aIPv6;
  e.Port = 50000;
  if (aIPv6)
    inet_pton(AF_INET6, "::1", e.Address);
  else
    inet_pton(AF_INET, "127.0.0.1", e.Address);
  e.ExpectError = aExpectError;
  return e;
}

TEST(BenchCheckAnswer, Verdicts) {
  const auto softwareFirst = [](TlynSTUN_Message& m) {
    auto s = std::make_unique<TlynSTUN_Attribute_SOFTWARE>();
    // SOFTWARE "x" is one byte padded to four, so the check must skip padding to reach the address
    // after it.
    s->SetSoftware("x"); // a padded attribute before the address
    m.Attributes()->Add(std::move(s));
    Address(stmaXOR_Mapped_Address, 1, "127.0.0.1", 50000)(m);
  };
  const struct {
    const char* Name;
    TlynBytes Bytes;
    TlynBenchExpectation Expected;
    TlynBenchVerdict Verdict;
    int Code;
  } cases[] = {
      {"xor v4",
       Answer(stmcResponseSuccess, cSTUN_MagicCookie,
              Address(stmaXOR_Mapped_Address, 1, "127.0.0.1", 50000)),
       Own(false), bvOk, 0},
      {"xor v6",
       Answer(stmcResponseSuccess, cSTUN_MagicCookie,
              Address(stmaXOR_Mapped_Address, 2, "::1", 50000)),
       Own(true), bvOk, 0},
      {"mapped v4",
       Answer(stmcResponseSuccess, cSTUN_MagicCookie,
              Address(stmaMapped_Address, 1, "127.0.0.1", 50000)),
       Own(false), bvOk, 0},
      {"after padding", Answer(stmcResponseSuccess, cSTUN_MagicCookie, softwareFirst), Own(false),
       bvOk, 0},
      {"wrong port",
       Answer(stmcResponseSuccess, cSTUN_MagicCookie,
              Address(stmaXOR_Mapped_Address, 1, "127.0.0.1", 50001)),
       Own(false), bvWrongMappedAddress, 0},
      {"wrong address",
       Answer(stmcResponseSuccess, cSTUN_MagicCookie,
              Address(stmaXOR_Mapped_Address, 1, "127.0.0.2", 50000)),
       Own(false), bvWrongMappedAddress, 0},
      {"wrong family",
       Answer(stmcResponseSuccess, cSTUN_MagicCookie,
              Address(stmaXOR_Mapped_Address, 1, "127.0.0.1", 50000)),
       Own(true), bvWrongMappedAddress, 0},
      {"no address", Answer(stmcResponseSuccess, cSTUN_MagicCookie, nullptr), Own(false),
       bvNoMappedAddress, 0},
      {"request echoed", Answer(stmcRequest, cSTUN_MagicCookie, nullptr), Own(false), bvWrongClass,
       0},
      {"no cookie", Answer(stmcResponseSuccess, 0, nullptr), Own(false), bvMalformed, 0},
      {"401", Answer(stmcResponseError, cSTUN_MagicCookie, Error(401)), Own(false), bvErrorResponse,
       401},
      {"401 expected", Answer(stmcResponseError, cSTUN_MagicCookie, Error(401)), Own(false, 401),
       bvOk, 401},
      {"438 for 401", Answer(stmcResponseError, cSTUN_MagicCookie, Error(438)), Own(false, 401),
       bvErrorResponse, 438},
      {"success for 401",
       Answer(stmcResponseSuccess, cSTUN_MagicCookie,
              Address(stmaXOR_Mapped_Address, 1, "127.0.0.1", 50000)),
       Own(false, 401), bvWrongClass, 0},
      {"error without code", Answer(stmcResponseError, cSTUN_MagicCookie, nullptr), Own(false),
       bvMalformed, 0},
  };
  // "wrong family" is a v4 answer against an IPv6 expectation; a zero cookie is malformed rather
  // than a wrong address; with 401 expected, a 401 passes, a 438 stays an error carrying 438, and
  // a success is the wrong class.
  for (const auto& c : cases) {
    // Starting at -1 shows CheckAnswer writes code on every verdict: 0 without an error code, or
    // the code itself.
    int code = -1;
    EXPECT_EQ(CheckAnswer(c.Bytes.data(), c.Bytes.size(), c.Expected, code), c.Verdict) << c.Name;
    EXPECT_EQ(code, c.Code) << c.Name;
  }
}

TEST(BenchCheckAnswer, BrokenFramesAreMalformed) {
  const TlynBytes good = Answer(stmcResponseSuccess, cSTUN_MagicCookie,
                                Address(stmaXOR_Mapped_Address, 1, "127.0.0.1", 50000));
  const TlynBenchExpectation own = Own(false);
  int code = 0;
  ASSERT_EQ(CheckAnswer(good.data(), good.size(), own, code), bvOk);

  // 19 bytes is one short of the header.
  EXPECT_EQ(CheckAnswer(good.data(), 19, own, code), bvMalformed);
  // Dropping the last 4 bytes leaves fewer bytes than the header's length field announces.
  EXPECT_EQ(CheckAnswer(good.data(), good.size() - 4, own, code), bvMalformed); // length field
  TlynBytes b = good;
  // Byte 23 is the low byte of the first attribute's length, after the 20-byte header and 2-byte
  // type; 0xFF reaches far past the message.
  b[23] = 0xFF; // the attribute runs past the end
  EXPECT_EQ(CheckAnswer(b.data(), b.size(), own, code), bvMalformed);
  b = good;
  // Byte 8 lies in the transaction id, bytes 8 to 19, so it no longer matches the expectation's.
  b[8] ^= 1; // another transaction
  EXPECT_EQ(CheckAnswer(b.data(), b.size(), own, code), bvMalformed);
  b = good;
  // The framing stays consistent: header length 8 is a 4-byte attribute header plus a 2-byte value
  // padded to 4, and 20 + 8 bytes remain, so only the value's size makes this malformed.
  b[23] = 2; // too short for an IPv4 address
  b.resize(20 + 8);
  b[3] = 8;
  EXPECT_EQ(CheckAnswer(b.data(), b.size(), own, code), bvMalformed);
}

// ---- Loads on loopback
// ---------------------------------------------------------------------------

TlynBenchOptions ShortLoad(uint16_t aPort) {
  lyn::TlynBenchOptions o;
  o.Port = aPort;
  // Three sockets: later tests expect one challenge and one TCP connection per socket, so their
  // counts of 3 follow from here.
  o.Sockets = 3;
  o.Window = 4;
  // A 0.3-second run with no warm-up keeps each load short.
  o.Duration = 0.3;
  o.Warmup = 0;
  // Longer than the run: against a sound server nothing counts as lost, however slow the
  // machine; the tests of losses shorten it.
  o.TimeoutMs = 2000;
  return o;
}

class BenchServer : public ::testing::Test {
protected:
  void Start(bool aLongTerm, const std::string& aHost = "127.0.0.1") {
    // Start may run twice in one test: Clear drops the previous binding before one new binding on
    // port 0 is added, and the kernel's choice is read back into FPort once the server is active.
    FServer.SetNotifyEvents(neNoSync);
    FServer.OnSTUNRequestAuthorization = [](TObject*, const TlynSTUN_Message*,
                                            const std::string& aUser, const std::string&,
                                            std::string& Password) {
      // A password is supplied only for "alice"; any other user gets none.
      if (aUser == "alice") Password = "secret";
    };
    FServer.STUNOptions()->Authentication()->SetEnabled(aLongTerm);
    FServer.STUNOptions()->Authentication()->LongTermCredentials()->SetEnabled(aLongTerm);
    FServer.Bindings()->Clear();
    TIdSocketHandle* b = FServer.Bindings()->Add();
    b->SetIP(aHost);
    b->SetPort(0);
    // A colon in the host marks an IPv6 literal.
    b->SetIPVersion(aHost.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4);
    FServer.SetActive(true);
    ASSERT_TRUE(FServer.Active());
    FPort = FServer.Bindings()->Items(0)->Port();
  }
  void TearDown() override { FServer.SetActive(false); }

  TlynSTUNServer FServer{nullptr};
  uint16_t FPort = 0;
};

TEST_F(BenchServer, AnswersOfTheServerPassOnBothFamilies) {
  Start(false);
  TlynBenchOptions o = ShortLoad(FPort);
  // Two threads share the three sockets; Latency counts one sample per answer, so its count equals
  // Answers.
  o.Threads = 2;
  const TlynBenchResult r = RunBench(o);
  EXPECT_GT(r.Answers, 20u);
  EXPECT_EQ(r.Errors(), 0u);
  EXPECT_EQ(r.Lost, 0u);
  EXPECT_EQ(r.Latency.Count(), r.Answers);
  EXPECT_GE(r.Sent, r.Answers);
  // The JSON and the text report must carry the same counts as the result.
  EXPECT_NE(FormatJson(o, r).find("\"answers\":" + std::to_string(r.Answers)), std::string::npos);
  EXPECT_NE(FormatReport(o, r).find("errors      0"), std::string::npos);

  // The server is stopped before Start binds it again on ::1.
  FServer.SetActive(false);
  // The IPv4 half has been checked already when the skip happens.
  if (!test::HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  Start(false, "::1");
  o = ShortLoad(FPort);
  o.Host = "::1";
  o.IPv6 = true;
  const TlynBenchResult r6 = RunBench(o);
  EXPECT_GT(r6.Answers, 20u);
  EXPECT_EQ(r6.Errors(), 0u);
}

TEST_F(BenchServer, LongTermCredentialsFollowTheChallengeOncePerSocket) {
  Start(true);
  TlynBenchOptions o = ShortLoad(FPort);
  o.User = "alice";
  o.Password = "secret";
  const TlynBenchResult r = RunBench(o);
  EXPECT_GT(r.Answers, 20u);
  EXPECT_EQ(r.Errors(), 0u);
  EXPECT_EQ(r.Challenges, 3u); // one per socket
  EXPECT_TRUE(r.ErrorCodes.empty());

  // A wrong password: the server refuses each signed request with 401 and a fresh nonce, which
  // the load follows as one more challenge; nothing is answered with success.
  o.Password = "wrong";
  o.Duration = 0.2;
  // Every request in this run is refused, so a shorter run and timeout suffice.
  o.TimeoutMs = 50;
  const TlynBenchResult bad = RunBench(o);
  EXPECT_EQ(bad.Answers, 0u);
  EXPECT_GT(bad.Challenges, 3u);
}

TEST_F(BenchServer, AFloodWithoutCredentialsCountsTheExpectedRefusals) {
  Start(true);
  TlynBenchOptions o = ShortLoad(FPort);
  // Without --expect-error every 401 is an error.
  const TlynBenchResult refused = RunBench(o);
  EXPECT_EQ(refused.Answers, 0u);
  EXPECT_GT(refused.Wrong[bvErrorResponse], 0u);

  // With 401 expected, each 401 counts as an answer, so the single entry in ErrorCodes equals
  // Answers.
  o.ExpectError = 401;
  const TlynBenchResult r = RunBench(o);
  EXPECT_GT(r.Answers, 20u);
  EXPECT_EQ(r.Errors(), 0u);
  ASSERT_EQ(r.ErrorCodes.count(401), 1u);
  EXPECT_EQ(r.ErrorCodes.at(401), r.Answers);
}

// A flood counts only datagrams the server has processed: each round's Binding answer comes
// after its flood datagrams, every one of which the server reported; integrity ones are
// answered 401, malformed ones not at all.
TEST_F(BenchServer, FloodRoundsCountWhatTheServerProcessed) {
  std::atomic<uint64_t> reported{0};
  // Counts every request the server reports as an exception, malformed or failing integrity, over
  // the whole run.
  FServer.OnSTUNException = [&reported](TObject*, const Exception&) { ++reported; };
  Start(true);
  for (const char* kind : {"malformed", "integrity"}) {
    SCOPED_TRACE(kind);
    reported = 0;
    TlynBenchOptions o = ShortLoad(FPort);
    o.Flood = kind;
    o.User = "alice";
    const TlynFloodResult r = RunFlood(o);
    EXPECT_GT(r.Rounds, 5u);
    // Each round sends Window flood datagrams, 4 here, ahead of its Binding, so Processed is
    // Rounds × 4.
    EXPECT_EQ(r.Processed, r.Rounds * static_cast<uint64_t>(o.Window));
    // The server must have reported at least every datagram the bench counts as processed.
    EXPECT_GE(reported.load(), r.Processed);
    if (std::string(kind) == "malformed") {
      EXPECT_EQ(r.Answers, 0u);
    } else {
      // Integrity floods are answered 401, at least once per processed datagram.
      EXPECT_GE(r.Answers, r.Processed);
    }
    EXPECT_NE(FormatFlood(o, r).find("flood datagrams/s"), std::string::npos);
  }
}

// A responder on its own thread that answers what aAnswer makes of each request (nothing when
// it returns false).
class FakeResponder {
public:
  using TAnswer =
      std::function<bool(uint64_t aIndex, uint8_t* aData, size_t& aSize, const sockaddr_in& aFrom)>;
  explicit FakeResponder(TAnswer aAnswer) : FAnswer(std::move(aAnswer)) {
    EXPECT_TRUE(FSocket.Bound());
    // The thread starts in the body, after every member has been constructed, so Loop finds the
    // socket bound.
    FThread = std::thread([this] { Loop(); });
  }
  ~FakeResponder() {
    // Loop checks FStop between polls of at most 20 ms, so join returns soon after.
    FStop = true;
    FThread.join();
  }
  uint16_t Port() const { return FSocket.Port(); }

private:
  void Loop() {
    const int fd = FSocket.Handle();
    uint8_t data[2048];
    for (uint64_t index = 0; !FStop;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          recvfrom(fd, data, sizeof data, 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Anything shorter than a STUN header is dropped without using up an index.
      if (n < 20) continue;
      size_t size = static_cast<size_t>(n);
      // FAnswer rewrites the request in place and sets the reply size; the reply goes back to the
      // address it came from.
      if (FAnswer(index++, data, size, from))
        sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  TAnswer FAnswer;
  test::TRawSocket FSocket;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// Turns the request in aData into a Binding success with XOR-MAPPED-ADDRESS of aFrom, its port
// moved by aPortShift.
void XorAnswer(uint8_t* aData, size_t& aSize, const sockaddr_in& aFrom, int aPortShift) {
  // 0x0101 makes a Binding success; the attribute length 12 is a 4-byte attribute header plus an
  // 8-byte IPv4 value.
  aData[0] = 0x01;
  aData[1] = 0x01;
  aData[2] = 0;
  aData[3] = 12;
  // Type 0x0020, length 8, a zero byte and family 1; the port and address are written below over
  // the zeros.
  const uint8_t value[12] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01};
  std::memcpy(aData + 20, value, sizeof value);
  // The port is XORed with 0x2112, the cookie's upper half: 50000 shifted by 1 is 50001 = 0xC351,
  // sent as 0xE243.
  const uint16_t port = static_cast<uint16_t>((ntohs(aFrom.sin_port) + aPortShift) ^ 0x2112);
  aData[26] = static_cast<uint8_t>(port >> 8);
  aData[27] = static_cast<uint8_t>(port);
  // sin_addr is in network order, so byte i is XORed with byte 4 + i of the request, its cookie.
  const auto* ip = reinterpret_cast<const uint8_t*>(&aFrom.sin_addr.s_addr);
  for (int i = 0; i < 4; ++i)
    aData[28 + i] = ip[i] ^ aData[4 + i];
  // 20-byte header plus 12 bytes of attribute.
  aSize = 32;
}

TEST(BenchLoad, WrongMappedAddressesAreErrors) {
  FakeResponder responder([](uint64_t, uint8_t* aData, size_t& aSize, const sockaddr_in& aFrom) {
    // A port off by one makes every answer a wrong mapped address and nothing else an error.
    XorAnswer(aData, aSize, aFrom, 1);
    return true;
  });
  const TlynBenchResult r = RunBench(ShortLoad(responder.Port()));
  EXPECT_EQ(r.Answers, 0u);
  EXPECT_GT(r.Wrong[bvWrongMappedAddress], 0u);
  EXPECT_EQ(r.Errors(), r.Wrong[bvWrongMappedAddress]);
}

TEST(BenchLoad, UnansweredRequestsAreLostAndSentAgain) {
  // Every third request goes unanswered; the rest are answered correctly.
  FakeResponder responder(
      [](uint64_t aIndex, uint8_t* aData, size_t& aSize, const sockaddr_in& aFrom) {
        // Indexes 0, 3, 6 … go unanswered: one request in three.
        if (aIndex % 3 == 0) return false;
        XorAnswer(aData, aSize, aFrom, 0);
        return true;
      });
  TlynBenchOptions o = ShortLoad(responder.Port());
  // 20 ms lets timeouts fall well inside the 0.3-second run.
  o.TimeoutMs = 20;
  const TlynBenchResult r = RunBench(o);
  EXPECT_GT(r.Answers, 0u);
  EXPECT_GT(r.Lost, 0u);
  EXPECT_EQ(r.Errors(), 0u);
  // Lost requests were sent again: the sockets kept their windows busy to the end.
  EXPECT_GE(r.Sent, r.Answers + r.Lost);
}

TEST(BenchLoad, AnswersFromElsewhereAreUnknownTransactions) {
  // Answers with a transaction id of its own: no request of the run has it.
  FakeResponder responder([](uint64_t, uint8_t* aData, size_t& aSize, const sockaddr_in& aFrom) {
    XorAnswer(aData, aSize, aFrom, 0);
    // Flipping byte 8 changes the first byte of the transaction id.
    aData[8] ^= 0xFF;
    return true;
  });
  TlynBenchOptions o = ShortLoad(responder.Port());
  o.Duration = 0.15;
  o.TimeoutMs = 30;
  const TlynBenchResult r = RunBench(o);
  EXPECT_EQ(r.Answers, 0u);
  EXPECT_GT(r.UnknownTransactions, 0u);
}

// Where a message ends on a stream, shared by the client and the bench: complete, incomplete,
// and bytes that cannot start a STUN message.
TEST(StunStream, FrameLength) {
  const struct {
    const char* Name;
    std::vector<uint8_t> Bytes;
    long Expected;
  } cases[] = {
      {"empty", {}, 0},
      {"one byte of a message", {0x01}, 0},
      {"header only, no attributes",
       {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
       20},
      {"header, 8 bytes announced, 4 there",
       {0x01, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4,
        5,    6,    7,    8,    9,    10,   11,   12,   0, 0, 0, 0},
       0},
      {"first bits set", {0x41}, cStreamNotStun},
      {"first bits set, PROXY", {'P', 'R', 'O', 'X', 'Y'}, cStreamNotStun},
      {"length not a multiple of 4", {0x01, 0x01, 0x00, 0x06}, cStreamNotStun},
      {"longer than the limit", {0x01, 0x01, 0x20, 0x00}, cStreamNotStun},
  };
  for (const auto& c : cases) {
    // The limit passed is 8192; the 0x2000 case announces that many attribute bytes and is
    // refused. 0x41 and 'P' (0x50) both set the 0x40 bit, one of the top two that must be zero;
    // four bytes suffice to see a length of 6 that is not a multiple of 4.
    EXPECT_EQ(StunFrameLength(c.Bytes.data(), c.Bytes.size(), 8192), c.Expected) << c.Name;
  }
  // A second message behind the first does not change where the first ends.
  std::vector<uint8_t> two(40, 0);
  two[1] = 0x01;
  two[20 + 1] = 0x01;
  // Both headers have zero cookies and lengths, yet the answer is 20: framing does not require the
  // cookie.
  EXPECT_EQ(StunFrameLength(two.data(), two.size(), 8192), 20);
}

// ---- Over TCP, against a scripted responder
// ----------------------------------------------------------

TlynBenchOptions ShortTcpLoad(uint16_t aPort, TlynBenchTransport aTransport) {
  TlynBenchOptions o = ShortLoad(aPort);
  o.Transport = aTransport;
  // Churn accepts only window 1, so it is set here whatever ShortLoad chose.
  if (aTransport == btTcpChurn) o.Window = 1;
  return o;
}

test::TTcpAction AnswerRightly(const test::TTcpRequest& aRequest, TlynBytes& aReply) {
  // Each request gets a Binding success naming its connection's peer address.
  aReply = test::TStunTcpResponder::BindingSuccess(aRequest.Bytes, aRequest.Peer);
  return test::taReply;
}

TEST(BenchTcp, PersistentConnectionsCarryEveryRequest) {
  test::TStunTcpResponder responder(AnswerRightly);
  TlynBenchOptions o = ShortTcpLoad(responder.Port(), btTcp);
  o.Threads = 2;
  const TlynBenchResult r = RunBench(o);
  EXPECT_GT(r.Answers, 20u);
  EXPECT_EQ(r.Errors(), 0u);
  EXPECT_EQ(r.Lost, 0u);
  EXPECT_EQ(responder.Connections(), 3); // one per socket, for the whole run
  // The responder keeps every request it read, at least one per answer.
  EXPECT_GE(responder.Requests().size(), r.Answers);
}

TEST(BenchTcp, ChurnOpensAConnectionForEachRequest) {
  test::TStunTcpResponder responder(AnswerRightly);
  const TlynBenchResult r = RunBench(ShortTcpLoad(responder.Port(), btTcpChurn));
  EXPECT_GT(r.Answers, 20u);
  EXPECT_EQ(r.Errors(), 0u);
  EXPECT_GE(r.Connections, r.Answers);
  // The mapped address checked against each connection's own port: every answer passed.
  const std::vector<test::TTcpRequest> requests = responder.Requests();
  // At least one connection per answer; Index is a request's position on its connection, always 0
  // under churn.
  EXPECT_GE(static_cast<uint64_t>(responder.Connections()), r.Answers);
  for (const test::TTcpRequest& request : requests)
    ASSERT_EQ(request.Index, 0) << "a second request on a churn connection";
}

TEST(BenchTcp, LongTermCredentialsFollowTheChallengeOnEachConnection) {
  test::TStunTcpResponder responder([](const test::TTcpRequest& aRequest, TlynBytes& aReply) {
    // The first request on each connection is challenged with 401, realm and nonce; later ones
    // succeed.
    aReply = aRequest.Index == 0
                 ? test::TStunTcpResponder::Unauthorized(aRequest.Bytes, "realm", "nonce")
                 : test::TStunTcpResponder::BindingSuccess(aRequest.Bytes, aRequest.Peer);
    return test::taReply;
  });
  TlynBenchOptions o = ShortTcpLoad(responder.Port(), btTcp);
  o.User = "alice";
  o.Password = "secret";
  const TlynBenchResult r = RunBench(o);
  EXPECT_GT(r.Answers, 20u);
  EXPECT_EQ(r.Errors(), 0u);
  EXPECT_EQ(r.Challenges, 3u); // once per connection
}

// Streams that go wrong are counted by kind, and the run still ends on time.
TEST(BenchTcp, BrokenStreamsAreCountedErrors) {
  struct Case {
    const char* Name;
    test::TTcpBehaviour Behaviour;
    std::function<uint64_t(const TlynBenchResult&)> Count;
  };
  const Case cases[] = {
      {"closed by the server", [](const test::TTcpRequest&, TlynBytes&) { return test::taClose; },
       [](const TlynBenchResult& r) { return r.Closed; }},
      {"reset by the server", [](const test::TTcpRequest&, TlynBytes&) { return test::taReset; },
       [](const TlynBenchResult& r) { return r.Closed; }},
      {"not STUN",
       [](const test::TTcpRequest&, TlynBytes& aReply) {
         // An HTTP reply starts with 'H', 0x48, whose 0x40 bit marks it as not STUN, so it counts
         // as malformed.
         const std::string text = "HTTP/1.1 400 Bad Request\r\n\r\n";
         aReply.assign(text.begin(), text.end());
         return test::taReply;
       },
       [](const TlynBenchResult& r) { return r.Wrong[bvMalformed]; }},
      {"wrong mapped port",
       [](const test::TTcpRequest& aRequest, TlynBytes& aReply) {
         sockaddr_in other = aRequest.Peer;
         // The port goes through ntohs and htons so the +1 applies to the number, not the
         // network-order bytes.
         other.sin_port = htons(static_cast<uint16_t>(ntohs(other.sin_port) + 1));
         aReply = test::TStunTcpResponder::BindingSuccess(aRequest.Bytes, other);
         return test::taReply;
       },
       [](const TlynBenchResult& r) { return r.Wrong[bvWrongMappedAddress]; }},
  };
  for (const Case& c : cases) {
    // Each behaviour runs against both persistent and churn connections.
    for (TlynBenchTransport transport : {btTcp, btTcpChurn}) {
      SCOPED_TRACE(std::string(c.Name) + (transport == btTcp ? ", persistent" : ", churn"));
      test::TStunTcpResponder responder(c.Behaviour);
      TlynBenchOptions o = ShortTcpLoad(responder.Port(), transport);
      o.TimeoutMs = 30;
      const auto started = std::chrono::steady_clock::now();
      const TlynBenchResult r = RunBench(o);
      // Three seconds against a 0.3-second run shows a broken stream does not stall the load.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
      EXPECT_EQ(r.Answers, 0u);
      EXPECT_GT(c.Count(r), 0u);
    }
  }
}

// A TCP listener that takes every connection and closes it at once, as a server that refuses
// TLS does.
class TClosingListener {
public:
  TClosingListener() {
    // Binds a loopback port chosen by the kernel and reads it back; the thread then accepts and
    // closes each connection, so a TLS client sees its stream end during the handshake.
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(FFd, 64);
    socklen_t length = sizeof address;
    getsockname(FFd, reinterpret_cast<sockaddr*>(&address), &length);
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this] {
      while (!FStop) {
        pollfd p{FFd, POLLIN, 0};
        // A 20 ms poll bounds how long a stop request waits.
        if (poll(&p, 1, 20) <= 0) continue;
        const int connection = accept(FFd, nullptr, nullptr);
        if (connection >= 0) close(connection);
      }
    });
  }
  ~TClosingListener() {
    // Joining before closing keeps the thread from polling a closed descriptor.
    FStop = true;
    FThread.join();
    close(FFd);
  }
  uint16_t Port() const { return FPort; }

private:
  int FFd = -1;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// TLS that cannot start is named, never a crash or a hang: a persistent load does not begin, a
// churn load counts each refused handshake, and a port nobody listens on stays a socket error.
TEST(BenchTls, HandshakesThatFailAreCounted) {
  TClosingListener listener;
  TlynBenchOptions o = ShortTcpLoad(listener.Port(), btTcp);
  o.Tls = true;
  // A persistent TLS load must raise before it runs, naming the failed handshake.
  try {
    RunBench(o);
    ADD_FAILURE() << "a persistent TLS load began without a handshake";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("TLS handshake failed: connection"), std::string::npos)
        << e.what();
  }

  o = ShortTcpLoad(listener.Port(), btTcpChurn);
  o.Tls = true;
  o.TimeoutMs = 30;
  const auto started = std::chrono::steady_clock::now();
  TlynBenchResult r = RunBench(o);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(r.Answers, 0u);
  // No handshake finished; each refused one counts as a failure and as an error.
  EXPECT_EQ(r.Handshakes, 0u);
  EXPECT_GT(r.HandshakeFailures, 0u);
  EXPECT_GE(r.Errors(), r.HandshakeFailures);

  uint16_t closed = 0;
  {
    // The listener is made and destroyed within this scope, leaving a port number whose socket is
    // closed.
    TClosingListener gone;
    closed = gone.Port();
  }
  o.Port = closed;
  r = RunBench(o);
  EXPECT_EQ(r.Answers, 0u);
  EXPECT_EQ(r.HandshakeFailures, 0u);
  // A refused connection counts as a socket error, never as a handshake failure.
  EXPECT_GT(r.SocketErrors, 0u);
}

} // namespace
} // namespace lyn

// --amplification against the real program: every kind is sent and measured; with the
// program's defaults the forgeable requests draw small answers or silence.
TEST(BenchAmplification, MeasuresTheProgram) {
  // The program listens on TCP as well: the port must be free for both, or it does not start
  // (the TCP tests before leave client ports of their connections behind).
  uint16_t port = 0;
  // Up to 50 tries: the probe's port is taken only if a TCP socket binds the same number, and both
  // close at the end of the attempt so the program can take the port.
  for (int attempt = 0; attempt < 50 && port == 0; ++attempt) {
    const lyn::test::TRawSocket probe;
    const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(probe.Port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (tcp >= 0 && bind(tcp, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
      port = probe.Port();
    if (tcp >= 0) close(tcp);
  }
  ASSERT_NE(port, 0);
  const std::string portText = std::to_string(port);
  lyn::test::TProgram program(LYNSTUN_PROGRAM, {"--headless", "--port", portText});
  ASSERT_TRUE(program.Started());
  // Measured once the server says it listens (the notice comes after the bind).
  ASSERT_TRUE(program.WaitForErr("listening on 127.0.0.1:" + portText)) << program.Err();
  lyn::TlynBenchOptions o;
  o.Port = port;
  o.TimeoutMs = 300;
  std::vector<lyn::TlynAmplificationRow> rows;
  // Up to 30 rounds, stopping once the first row has drawn bytes back.
  for (int i = 0; i < 30; ++i) {
    rows = lyn::MeasureAmplification(o);
    if (!rows.empty() && rows[0].BytesOut > 0) break;
  }
  program.Signal(SIGTERM);
  // SIGTERM must end the program with status 0.
  EXPECT_EQ(program.Wait(), 0) << program.Err();
  // Eight kinds are measured; rows 0, 3 and 4 are checked by position.
  ASSERT_EQ(rows.size(), 8u);
  for (const lyn::TlynAmplificationRow& r : rows) {
    SCOPED_TRACE(r.Kind);
    EXPECT_GE(r.BytesIn, 20u);
    // Nothing the current protocol sends without credentials draws more than 1.6 times its
    // size over IPv4; the cookie-less request needs its two addresses.
    const double limit = r.Kind.find("cookie") != std::string::npos ? 2.2 : 1.6;
    // For a 20-byte request, 1.6 allows at most 32 bytes back and 2.2 allows 44.
    EXPECT_LE(static_cast<double>(r.BytesOut), limit * static_cast<double>(r.BytesIn));
  }
  EXPECT_EQ(rows[0].Answer, "success");
  EXPECT_EQ(rows[3].Answer, "none"); // garbage
  EXPECT_EQ(rows[4].Answer, "none"); // another method
  EXPECT_NE(lyn::FormatAmplification(rows, false).find("factor"), std::string::npos);
}
