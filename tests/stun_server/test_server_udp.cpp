// The STUN server on real sockets: a client on loopback sends Binding requests to an embedded
// server bound to ephemeral ports, in each NotifyEvents mode, over IPv4 and IPv6, with several
// bindings, and with the traffic log.
#include "lynSTUNServer_TestSupport.h"

#include "lynBase_MainThread.h"
#include "lynIdUDPBase.h"
#include "lynP2P.h"
#include "lynTest_Defaults.h"
#include "lynTest_LoopbackPeer.h"
#include "lynTest_Modes.h"
#include "lynTest_Wait.h"
#include "lynTest_TempDir.h"
#include "lynTest_IPv6.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace lyn::test {
namespace {

using Kinds = std::vector<TlynStunMessageAttribute>;
using namespace std::chrono_literals;

// A datagram socket on loopback that talks to the server.
class TClient : public TLoopbackPeer {
public:
  explicit TClient(TIdIPVersion aVersion = Id_IPv4, const std::string& aIP = "127.0.0.1")
      : TLoopbackPeer(aIP, aVersion) {}

  // The server's events may be queued to the main thread, so the wait serves its queue.
  TAnswer Exchange(const std::string& aIP, uint16_t aPort, const TlynBytes& aRequest,
                   std::string* aFromIP = nullptr, uint16_t* aFromPort = nullptr) {
    Send(aIP, aPort, aRequest);
    TlynBytes bytes;
    std::string fromIP;
    uint16_t fromPort = 0;
    // A lost answer is recorded and a default TAnswer returned. The optional out-parameters
    // receive the sender's address, so tests can check which socket answered.
    if (!ReceiveServing(bytes, fromIP, fromPort)) {
      ADD_FAILURE() << "no answer from " << aIP << ":" << aPort;
      return {};
    }
    if (aFromIP) *aFromIP = fromIP;
    if (aFromPort) *aFromPort = fromPort;
    return ReadAnswer(bytes);
  }
};

// A Binding request with its own transaction id.
TlynBytes Request(uint8_t aId) {
  TlynBytes bytes = BuildMessage();
  // Byte 19 is the last transaction-id byte, which tests compare through TransactionId.back().
  bytes[19] = aId;
  return bytes;
}

TIdSocketHandle* AddBinding(TlynSTUNServer& aServer, const std::string& aIP,
                            TIdIPVersion aVersion = Id_IPv4) {
  // Port 0 lets the system choose. Tests read the real port from the binding after activation.
  TIdSocketHandle* binding = aServer.Bindings()->Add();
  binding->SetIP(aIP);
  binding->SetPort(0);
  binding->SetIPVersion(aVersion);
  return binding;
}

// ---- Component -------------------------------------------------------------------------------

// Where an unconfigured server listens, how its events arrive and what it adds to answers.
TEST(STUNServerComponentTest, ValuesAfterConstruction) {
  TlynSTUNServer server;
  ExpectDefaults({
      {"Active", server.Active(), false},
      {"Host", server.Host(), ""},
      {"Port", server.Port(), 3478},
      {"IPVersion", server.IPVersion(), Id_IPv4},
      {"NotifyEvents", server.NotifyEvents(), neNoSync},
      {"LogFile.Enabled", server.LogFile()->Enabled(), false},
      {"LogFile.FileName", server.LogFile()->FileName(), ""},
      {"Bindings.Count", server.Bindings()->Count(), 0},
      {"Version", server.Version(), "4.5.0"},
      {"STUNOptions.Fingerprint", server.STUNOptions()->Fingerprint(), false},
  });
}

TEST(STUNServerComponentTest, ForwardedPropertiesAndCopyingSetters) {
  TlynSTUNServer server;
  server.SetHost("127.0.0.1");
  server.SetPort(5000);
  server.SetIPVersion(Id_IPv6);
  server.SetNotifyEvents(neSynchronous);
  EXPECT_EQ(server.Host(), "127.0.0.1");
  EXPECT_EQ(server.Port(), 5000);
  EXPECT_EQ(server.IPVersion(), Id_IPv6);
  EXPECT_EQ(server.NotifyEvents(), neSynchronous);

  TIdSocketHandles bindings;
  bindings.Add()->SetIP("127.0.0.2");
  server.SetBindings(&bindings);
  ASSERT_EQ(server.Bindings()->Count(), 1);
  // SetBindings copies: the server keeps its own collection with the same item.
  EXPECT_NE(server.Bindings(), &bindings);
  EXPECT_EQ(server.Bindings()->Items(0)->IP(), "127.0.0.2");

  TlynSTUNLogFile* ownLog = server.LogFile();
  TlynSTUNServer_Options* ownOptions = server.STUNOptions();
  {
    TlynSTUNLogFile log;
    log.SetEnabled(true);
    log.SetFileName("x.log");
    server.SetLogFile(&log);
    TlynSTUNServer_Options options;
    options.Authentication()->LongTermCredentials()->SetRealm("example.org");
    options.BindingAttributes()->AlternateServer()->SetDomain("alt.example.org");
    options.Authentication()->ShortTermCredentials()->SetEnabled(true);
    server.SetSTUNOptions(&options);
  }
  EXPECT_EQ(server.LogFile(), ownLog);
  EXPECT_EQ(ownLog->FileName(), "x.log");
  EXPECT_EQ(server.STUNOptions(), ownOptions);
  EXPECT_EQ(ownOptions->Authentication()->LongTermCredentials()->Realm(), "example.org");
  EXPECT_EQ(ownOptions->BindingAttributes()->AlternateServer()->Domain(), "alt.example.org");
  EXPECT_TRUE(ownOptions->Authentication()->ShortTermCredentials()->Enabled());
}

// ---- On the wire -----------------------------------------------------------------------------

class ServerModeTest : public ::testing::TestWithParam<TwsNotifyEvent> {};

TEST_P(ServerModeTest, AnswersFromTheReceivingBinding) {
  TlynSTUNServer server;
  server.SetNotifyEvents(GetParam());
  AddBinding(server, "127.0.0.1");
  std::atomic<int> onMainThread{0};
  std::atomic<int> elsewhere{0};
  // Counts on which thread the success handler ran. The counters are atomic because in neNoSync
  // the handler runs away from the main thread.
  server.OnSTUNRequestSuccess = [&](TObject*, const TlynSTUN_Message*, TlynSTUN_Message*, bool&) {
    (IsMainThread() ? onMainThread : elsewhere)++;
  };
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  const uint16_t port = server.Bindings()->Items(0)->Port();
  ASSERT_NE(port, 0);

  TClient client;
  std::string fromIP;
  uint16_t fromPort = 0;
  const TAnswer answer = client.Exchange("127.0.0.1", port, Request(1), &fromIP, &fromPort);
  EXPECT_EQ(answer.Type, 0x0101);
  EXPECT_EQ(answer.TransactionId.back(), 1);
  // One binding only, so no OTHER-ADDRESS: the attributes are XOR-MAPPED-ADDRESS, RESPONSE-ORIGIN,
  // SOFTWARE, in that order.
  EXPECT_EQ(answer.Kinds, (Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaSoftware}));
  ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaXOR_Mapped_Address), 1, "127.0.0.1",
                client.Port());
  ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaResponse_Origin), 1, "127.0.0.1", port);
  EXPECT_EQ(fromIP, "127.0.0.1");
  EXPECT_EQ(fromPort, port);

  // neNoSync calls the handler on another thread. Both other modes deliver it on the main thread,
  // whose queue ReceiveServing serves while waiting.
  if (GetParam() == neNoSync) {
    EXPECT_EQ(elsewhere.load(), 1);
    EXPECT_EQ(onMainThread.load(), 0);
  } else {
    EXPECT_EQ(onMainThread.load(), 1);
    EXPECT_EQ(elsewhere.load(), 0);
  }

  // What gets no answer gets none: the next answer is the one for the later request.
  TlynBytes shortDatagram = Request(2);
  // 19 bytes is one short of a STUN header.
  shortDatagram.resize(19);
  client.Send("127.0.0.1", port, shortDatagram);
  // Type 0x0101 is a success response, not a request.
  client.Send("127.0.0.1", port, WithType(Request(3), 0x0101));
  TlynBytes badHeader = Request(4);
  // A STUN header needs its first two bits to be zero, so setting the top bit makes the header
  // invalid. This one is answered, unlike the two before it. Exchange reads the next datagram, so
  // an answer to either earlier message would show up here instead of the 400.
  badHeader[0] |= 0x80;
  const TAnswer refused = client.Exchange("127.0.0.1", port, badHeader);
  EXPECT_EQ(refused.ErrorCode(), 400);
  // The expected reason carries three trailing spaces: 21 characters + 3 = 24 bytes, a multiple of
  // four.
  EXPECT_EQ(refused.Reason(), "Invalid Header Format   ");

  server.SetActive(false);
  EXPECT_FALSE(server.Active());
}

INSTANTIATE_TEST_SUITE_P(NotifyEvents, ServerModeTest,
                         ::testing::Values(neNoSync, neAsynchronous, neSynchronous), ModeName);

TEST(STUNServerUDPTest, DefaultBindingsOnThePort) {
  // A free port: bound once and released.
  uint16_t port = 0;
  {
    TClient probe;
    port = probe.Port();
  }
  TlynSTUNServer server;
  server.SetHost("192.0.2.1"); // does not restrict the default bindings
  server.SetPort(port);
  // No binding was added, so activation uses the server's default bindings on the chosen port.
  server.SetActive(true);
  if (!server.Active()) GTEST_SKIP() << "port " << port << " was taken meanwhile";
  TClient client;
  const TAnswer answer = client.Exchange("127.0.0.1", port, Request(5));
  EXPECT_EQ(answer.Type, 0x0101);
  ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaXOR_Mapped_Address), 1, "127.0.0.1",
                client.Port());
}

TEST(STUNServerUDPTest, IPv6OnLoopback) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  TlynSTUNServer server;
  AddBinding(server, "::1", Id_IPv6);
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  const uint16_t port = server.Bindings()->Items(0)->Port();
  TClient client(Id_IPv6, "::1");
  const TAnswer answer = client.Exchange("::1", port, Request(6));
  EXPECT_EQ(answer.Type, 0x0101);
  // Family 2 is IPv6. ::1 is expected in its full, uncompressed text form.
  ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaXOR_Mapped_Address), 2, "0:0:0:0:0:0:0:1",
                client.Port());
  ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaResponse_Origin), 2, "0:0:0:0:0:0:0:1", port);
}

// A bare Binding request is answered straight from its bytes when nothing could observe the
// message objects; those must be the very bytes the objects give. Each row is answered twice by
// the same server on the same port: once that way, once through the objects (a success handler
// that changes nothing forces them).
TEST(STUNServerUDPTest, PlainBindingAnswerIsByteForByteTheComposedOne) {
  struct TCase {
    const char* Name;
    bool IPv6;
    uint32_t Cookie;
    bool Software, Origin, Source;
  };
  // Fields after the name: IPv6, the request's cookie, then the Software, ResponseOrigin and
  // SourceAddress options. Cookies other than cSTUN_MagicCookie stand for RFC 3489 clients.
  const TCase cases[] = {
      {"defaults", false, cSTUN_MagicCookie, true, true, true},
      {"RFC 3489 client", false, 0x01020304, true, true, true},
      {"minimal", false, cSTUN_MagicCookie, false, false, false},
      {"origin only", false, cSTUN_MagicCookie, true, true, false},
      {"source only, zero cookie", false, 0, false, false, true},
      {"IPv6", true, cSTUN_MagicCookie, true, true, true},
      {"IPv6 RFC 3489 client", true, 0, true, false, true},
  };
  const bool ipv6 = HaveIPv6Loopback();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // IPv6 rows are skipped where ::1 cannot be used. The other rows still run.
    if (c.IPv6 && !ipv6) continue;
    const std::string ip = c.IPv6 ? "::1" : "127.0.0.1";
    const TIdIPVersion version = c.IPv6 ? Id_IPv6 : Id_IPv4;
    TlynSTUNServer server;
    server.SetNotifyEvents(neNoSync);
    TIdSocketHandle* binding = AddBinding(server, ip, version);
    TlynSTUNServer_Options* options = server.STUNOptions();
    options->SetSoftware(c.Software);
    options->BindingAttributes()->SetResponseOrigin(c.Origin);
    options->BindingAttributes()->SetSourceAddress(c.Source);
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    const uint16_t port = binding->Port();
    TClient client(version, ip);
    const TlynBytes request = BuildMessage({}, stmcRequest, c.Cookie);
    TlynBytes answers[2];
    // Two rounds per case. The first answer comes from a server with no handler. The server is
    // then stopped, given a success handler that does nothing and restarted, so the second answer
    // is built through the message objects.
    for (TlynBytes& answer : answers) {
      client.Send(ip, port, request);
      std::string fromIP;
      uint16_t fromPort = 0;
      ASSERT_TRUE(client.ReceiveServing(answer, fromIP, fromPort));
      server.SetActive(false);
      server.OnSTUNRequestSuccess = [](TObject*, const TlynSTUN_Message*, TlynSTUN_Message*,
                                       bool&) {};
      // The binding is pinned to the port it had, so the restarted server answers from the same
      // address. RESPONSE-ORIGIN and the rest then cannot differ for that reason.
      binding->SetPort(port);
      server.SetActive(true);
      ASSERT_TRUE(server.Active());
    }
    // Both answers come from the same request bytes, so any difference comes from how the answer
    // was built.
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_EQ(ReadAnswer(answers[0]).Type, 0x0101);
  }
}

TEST(STUNServerUDPTest, ThreeBindings) {
  TlynSTUNServer server;
  for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
    AddBinding(server, ip);
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  uint16_t ports[3];
  for (int i = 0; i < 3; ++i)
    ports[i] = server.Bindings()->Items(i)->Port();

  TClient client;
  std::string fromIP;
  uint16_t fromPort = 0;
  const TAnswer answer = client.Exchange("127.0.0.3", ports[2], Request(7), &fromIP, &fromPort);
  // With three bindings, asking the third gives two OTHER-ADDRESS attributes. They name the second
  // and the third binding, in binding order, and the first is not among them.
  EXPECT_EQ(answer.Kinds, (Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaOther_Address,
                                 stmaOther_Address, stmaSoftware}));
  ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaResponse_Origin), 1, "127.0.0.3", ports[2]);
  ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaOther_Address, 0), 1, "127.0.0.2", ports[1]);
  ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaOther_Address, 1), 1, "127.0.0.3", ports[2]);
  // The answer leaves through the binding that received the request.
  EXPECT_EQ(fromIP, "127.0.0.3");
  EXPECT_EQ(fromPort, ports[2]);
}

// A binding to every address answers from the address each request reached, and names it as
// the origin: on loopback every 127.x.y.z is the host's own.
TEST(STUNServerUDPTest, WildcardBindingAnswersFromTheAddressAsked) {
  // Runs in two modes: neNoSync and neAsynchronous.
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous}) {
    SCOPED_TRACE(mode);
    TlynSTUNServer server;
    server.SetNotifyEvents(mode);
    AddBinding(server, "0.0.0.0");
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    const uint16_t port = server.Bindings()->Items(0)->Port();
    TClient client;
    uint8_t id = 20;
    for (const char* ip : {"127.0.0.2", "127.0.0.1", "127.0.0.3", "127.0.0.2"}) {
      SCOPED_TRACE(ip);
      std::string fromIP;
      uint16_t fromPort = 0;
      const TAnswer answer = client.Exchange(ip, port, Request(id++), &fromIP, &fromPort);
      // The reply must leave from the very address the request was sent to, not from some single
      // address of the wildcard socket.
      EXPECT_EQ(fromIP, ip);
      EXPECT_EQ(fromPort, port);
      ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaResponse_Origin), 1, ip, port);
    }
  }
}

// OTHER-ADDRESS names only addresses the client could turn to: neither a wildcard binding nor
// a binding of the other family.
TEST(STUNServerUDPTest, OtherAddressNamesNoWildcardAndNoOtherFamily) {
  TlynSTUNServer server;
  AddBinding(server, "127.0.0.1");
  AddBinding(server, "0.0.0.0");
  if (IsIPVersionSupported(Id_IPv6)) AddBinding(server, "::", Id_IPv6);
  AddBinding(server, "127.0.0.2");
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  const uint16_t second = server.Bindings()->Items(server.Bindings()->Count() - 1)->Port();

  TClient client;
  const TAnswer answer =
      client.Exchange("127.0.0.1", server.Bindings()->Items(0)->Port(), Request(9));
  // Neither the IPv4 wildcard nor the IPv6 binding shows up: exactly one OTHER-ADDRESS remains.
  EXPECT_EQ(answer.Kinds,
            (Kinds{stmaXOR_Mapped_Address, stmaResponse_Origin, stmaOther_Address, stmaSoftware}));
  ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaOther_Address), 1, "127.0.0.2", second);
}

TEST(STUNServerUDPTest, LogFileFollowsOnlyWhileLoggingIsOff) {
  const lyn::test::TTempDir dir;
  const std::string a = dir.File("a.log");
  const std::string b = dir.File("b.log");

  TlynSTUNServer server;
  AddBinding(server, "127.0.0.1");
  server.LogFile()->SetEnabled(true);
  server.LogFile()->SetFileName(a);
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  const uint16_t port = server.Bindings()->Items(0)->Port();
  TClient client;
  client.Exchange("127.0.0.1", port, Request(8));

  // The log is switched on while the file name is changed here.
  server.LogFile()->SetFileName(b);
  EXPECT_TRUE(server.Active()); // a forwarded property hands the log options over again
  client.Exchange("127.0.0.1", port, Request(9));
  server.SetActive(false);

  std::ifstream in(a, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string log = text.str();
  size_t recv = 0, sent = 0;
  for (size_t at = 0; (at = log.find("Recv ", at)) != std::string::npos; ++at)
    ++recv;
  for (size_t at = 0; (at = log.find("Sent ", at)) != std::string::npos; ++at)
    ++sent;
  // Both exchanges, before and after the rename, land in a.log: two Recv and two Sent lines. b.log
  // is never created.
  EXPECT_EQ(recv, 2u);
  EXPECT_EQ(sent, 2u);
  EXPECT_FALSE(std::filesystem::exists(b));
}

// A traffic log that cannot be written loses its lines, counted and told once a second, never
// an answer; an oversized datagram is dropped and counted as truncated, without an exception.
TEST(STUNServerUDPTest, AnUnwritableLogAndOversizedDatagramsCostNoAnswer) {
  // Writes to /dev/full fail with "No space left on device", so every log line is lost.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no writable /dev/full";
  for (const auto mode : {neNoSync, neAsynchronous}) {
    SCOPED_TRACE(mode == neNoSync ? "neNoSync" : "neAsynchronous");
    TlynSTUNServer server;
    server.SetNotifyEvents(mode);
    AddBinding(server, "127.0.0.1");
    server.LogFile()->SetEnabled(true);
    server.LogFile()->SetFileName("/dev/full");
    std::mutex lock;
    std::vector<std::string> exceptions;
    server.OnSTUNException = [&](TObject*, const Exception& E) {
      std::lock_guard<std::mutex> hold(lock);
      exceptions.push_back(E.Message());
    };
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    const uint16_t port = server.Bindings()->Items(0)->Port();
    TClient client;
    for (uint8_t i = 0; i < 5; ++i)
      EXPECT_EQ(client.Exchange("127.0.0.1", port, Request(i)).Type, 0x0101);
    // 9000 bytes is more than the server takes as one datagram. It is dropped as truncated, gets
    // no answer and writes no log line. The next Exchange therefore reads the answer to
    // Request(6).
    client.Send("127.0.0.1", port, TlynBytes(9000, 0x41));
    EXPECT_EQ(client.Exchange("127.0.0.1", port, Request(6)).Type, 0x0101);
    // Delivers whatever the server queued to the main thread before the counters are read.
    ProcessMainThreadQueue();

    const TlynSTUNServerCounters counters = server.Counters();
    // STUNAnswerCodeIndex maps the code 200 to its counter slot: five requests before the large
    // datagram and one after it make 6 answers.
    EXPECT_EQ(counters.Answers[STUNAnswerCodeIndex(200)], 6u);
    EXPECT_GT(counters.BytesSent, 0u);
    EXPECT_EQ(counters.Dropped[sdrTruncated], 1u);
    // A Recv and a Sent line for each answered request; none for the oversized one.
    EXPECT_EQ(counters.LogLinesDropped, 12u);
    server.SetActive(false);
    // The queue is served again after deactivation, so an exception queued while stopping reaches
    // the list before it is checked.
    ProcessMainThreadQueue();
    // The handler may have run on another thread in neNoSync, so the list is read under the same
    // lock.
    std::lock_guard<std::mutex> hold(lock);
    // A single report is expected. It names one lost line and the system's error text.
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_NE(exceptions[0].find("Traffic log: 1 line lost."), std::string::npos) << exceptions[0];
    EXPECT_NE(exceptions[0].find("No space left on device"), std::string::npos) << exceptions[0];
  }
}

TEST(STUNServerUDPTest, LongTermExchangeOverUDP) {
  TlynSTUNServer server;
  server.SetNotifyEvents(neAsynchronous);
  AddBinding(server, "127.0.0.1");
  server.STUNOptions()->Authentication()->SetEnabled(true);
  server.STUNOptions()->Authentication()->LongTermCredentials()->SetEnabled(true);
  // With Fingerprint on, the successful answer carries a valid FINGERPRINT.
  server.STUNOptions()->SetFingerprint(true);
  server.OnSTUNRequestAuthorization = [](TObject*, const TlynSTUN_Message*,
                                         const std::string& aUsername, const std::string&,
                                         std::string& Password) {
    if (aUsername == "alice") Password = "secret";
  };
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  const uint16_t port = server.Bindings()->Items(0)->Port();

  TClient client;
  const TAnswer challenge = client.Exchange("127.0.0.1", port, Request(10));
  ASSERT_EQ(challenge.ErrorCode(), 401);
  // The challenge's nonce is reused in the signed request.
  const std::string nonce = challenge.Nonce();
  const TAnswer answer = client.Exchange("127.0.0.1", port, BuildMessage([&](TlynSTUN_Message& m) {
                                           UseLongTerm(m, "alice", "Velmora", nonce, "secret");
                                         }));
  EXPECT_EQ(answer.Type, 0x0101);
  EXPECT_EQ(answer.Fingerprint, stfsFingerprintValid);
}

TEST(STUNServerUDPTest, DestroyingAnActiveServerUnderTraffic) {
  for (int round = 0; round < 3; ++round) {
    auto server = std::make_unique<TlynSTUNServer>();
    AddBinding(*server, "127.0.0.1");
    std::atomic<int> answered{0};
    // The counter lives in the loop body and outlives both the server and the sender thread.
    server->OnSTUNRequestSuccess = [&](TObject*, const TlynSTUN_Message*, TlynSTUN_Message*,
                                       bool&) { ++answered; };
    server->SetActive(true);
    ASSERT_TRUE(server->Active());
    const uint16_t port = server->Bindings()->Items(0)->Port();
    std::atomic<bool> stop{false};
    // Sends until stopped. Send errors are swallowed, so the thread keeps sending while the server
    // goes away.
    std::thread sender([&] {
      TClient client;
      while (!stop) {
        try {
          client.Send("127.0.0.1", port, Request(11));
        } catch (const Exception&) {
        }
      }
    });
    // Waits until the server has answered at least 10 requests, so it is under load when
    // destroyed.
    PollUntil([&] { return answered.load() >= 10; });
    EXPECT_GE(answered.load(), 10);
    // The server is destroyed while datagrams are still arriving, before the sender is told to
    // stop.
    server.reset();
    stop = true;
    // Joining before the next round ends the thread while its captured locals still exist.
    sender.join();
  }
}

// ---- NAT behaviour discovery -----------------------------------------------------------------

// A request with its own transaction id asking for aFlags, and RESPONSE-PORT when aResponsePort
// is not 0.
TlynBytes DiscoveryRequest(uint8_t aId, uint32_t aFlags, uint16_t aResponsePort = 0) {
  // CHANGE-REQUEST is always added, even with aFlags 0. RESPONSE-PORT follows only when a port is
  // given.
  TlynBytes bytes = BuildMessage([&](TlynSTUN_Message& m) {
    auto change = std::make_unique<TlynSTUN_Attribute_CHANGE_REQUEST>();
    change->SetFlags(aFlags);
    AddAttribute(m, std::move(change));
    if (aResponsePort) {
      auto port = std::make_unique<TlynSTUN_Attribute_RESPONSE_PORT>();
      port->SetPort(aResponsePort);
      AddAttribute(m, std::move(port));
    }
  });
  bytes[19] = aId;
  return bytes;
}

// A server in NAT behaviour discovery on 127.0.0.1 and 127.0.0.2 times two ports that were free
// a moment ago.
class DiscoveryServerTest : public ::testing::Test {
public:
  void SetUp() override {
    {
      // Both clients exist at the same time, so the two ports differ. Both are given back at the
      // block's end, and SetUp skips the test if either has been taken by activation time.
      TClient first;
      TClient second;
      Ports[0] = first.Port();
      Ports[1] = second.Port();
    }
    auto* discovery = Server.STUNOptions()->BindingAttributes()->NATDiscovery();
    discovery->SetEnabled(true);
    discovery->SetPrimaryIP(IPs[0]);
    discovery->SetAlternateIP(IPs[1]);
    discovery->SetPrimaryPort(Ports[0]);
    discovery->SetAlternatePort(Ports[1]);
    Server.OnSTUNException = [this](TObject*, const Exception& E) {
      Exceptions.push_back(E.Message());
    };
    // Activation replaces this binding with the discovery sockets.
    AddBinding(Server, "127.0.0.3"); // replaced on activation
    Server.SetActive(true);
    if (!Server.Active()) GTEST_SKIP() << "the ports were taken meanwhile";
  }

  const std::string IPs[2] = {"127.0.0.1", "127.0.0.2"};
  uint16_t Ports[2] = {0, 0};
  TlynSTUNServer Server;
  std::vector<std::string> Exceptions;
};

TEST_F(DiscoveryServerTest, ActivationListensOnTheFourCombinations) {
  const TIdSocketHandles* bindings = Server.Bindings();
  ASSERT_EQ(bindings->Count(), 4);
  int i = 0;
  for (const std::string& ip : IPs)
    for (uint16_t port : Ports) {
      EXPECT_EQ(bindings->Items(i)->IP(), ip);
      EXPECT_EQ(bindings->Items(i)->Port(), port);
      ++i;
    }
}

TEST_F(DiscoveryServerTest, AnswersLeaveFromTheFlippedSocket) {
  // The four flag combinations: none, port, IP, and both.
  const uint32_t flags[] = {0, TlynSTUN_Attribute_CHANGE_REQUEST::cChangePort,
                            TlynSTUN_Attribute_CHANGE_REQUEST::cChangeIP,
                            TlynSTUN_Attribute_CHANGE_REQUEST::cChangeIP |
                                TlynSTUN_Attribute_CHANGE_REQUEST::cChangePort};
  TClient client;
  uint8_t id = 0;
  // 2 addresses × 2 ports × 4 flag sets make 16 requests, ids 1 to 16.
  for (int address = 0; address < 2; ++address)
    for (int port = 0; port < 2; ++port)
      for (uint32_t flag : flags) {
        SCOPED_TRACE(IPs[address] + ":" + std::to_string(Ports[port]) + " flags " +
                     std::to_string(flag));
        std::string fromIP;
        uint16_t fromPort = 0;
        const TAnswer answer = client.Exchange(IPs[address], Ports[port],
                                               DiscoveryRequest(++id, flag), &fromIP, &fromPort);
        ASSERT_EQ(answer.Type, 0x0101);
        EXPECT_EQ(answer.TransactionId.back(), id);
        const int toAddress =
            (flag & TlynSTUN_Attribute_CHANGE_REQUEST::cChangeIP) ? 1 - address : address;
        const int toPort =
            (flag & TlynSTUN_Attribute_CHANGE_REQUEST::cChangePort) ? 1 - port : port;
        EXPECT_EQ(fromIP, IPs[toAddress]);
        EXPECT_EQ(fromPort, Ports[toPort]);
        ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaResponse_Origin), 1, IPs[toAddress],
                      Ports[toPort]);
        // Whatever the flags, OTHER-ADDRESS names the socket that differs in both address and port
        // from the one asked.
        ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaOther_Address), 1, IPs[1 - address],
                      Ports[1 - port]);
      }
  EXPECT_TRUE(Exceptions.empty());
}

TEST_F(DiscoveryServerTest, ResponsePortSendsTheAnswerThere) {
  TClient asking;
  TClient receiving;
  // RESPONSE-PORT sends the answer to the receiving client's port instead of back to the sender.
  asking.Send(IPs[0], Ports[0],
              DiscoveryRequest(7, TlynSTUN_Attribute_CHANGE_REQUEST::cChangeIP, receiving.Port()));
  TlynBytes bytes;
  std::string fromIP;
  uint16_t fromPort = 0;
  ASSERT_TRUE(receiving.Receive(bytes, fromIP, fromPort));
  EXPECT_EQ(fromIP, IPs[1]);
  EXPECT_EQ(fromPort, Ports[0]);
  const TAnswer answer = ReadAnswer(bytes);
  // XOR-MAPPED-ADDRESS still names the asking client, not the one the answer went to.
  ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaXOR_Mapped_Address), 1, "127.0.0.1",
                asking.Port());
}

TEST(STUNServerUDPTest, DiscoveryWithFaultyOptionsDoesNotStart) {
  TlynSTUNServer server;
  auto* discovery = server.STUNOptions()->BindingAttributes()->NATDiscovery();
  discovery->SetEnabled(true);
  discovery->SetPrimaryIP("127.0.0.1");
  // The ports are left unset. The identical addresses alone make activation fail with exactly this
  // one message.
  discovery->SetAlternateIP("127.0.0.1");
  std::vector<std::string> exceptions;
  server.OnSTUNException = [&](TObject*, const Exception& E) { exceptions.push_back(E.Message()); };
  server.SetActive(true);
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(exceptions, std::vector<std::string>{"NAT behaviour discovery: the primary and the "
                                                 "alternate address are the same"});
}

} // namespace
} // namespace lyn::test
