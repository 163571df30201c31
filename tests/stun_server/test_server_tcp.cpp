// STUN over TCP on the STUN server: requests on a connection pass the same processing as
// datagrams (mapped address, response origin, credentials, redirection, counters), answers come
// back in order, a change request is refused with 420, and the traffic log and exception texts
// name the transport. UDP on the same bindings is unchanged.
#include "lynSTUNServer_TestSupport.h"

#include "lynP2P.h"
#include "lynSTUN_TCP.h"
#include "lynTest_LoopbackPeer.h"
#include "lynTest_StreamClient.h"
#include "lynTest_Wait.h"
#include "lynTest_TempDir.h"
#include "lynTest_IPv6.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace lyn::test {
namespace {

// Reads one whole answer off the stream.
TAnswer ReadStreamAnswer(TStreamClient& aClient) {
  // A STUN message frames itself. The 20-byte header carries the body length, big-endian, in bytes
  // 2 and 3. Reading the header first tells how many more bytes belong to this answer and no more,
  // so pipelined answers are not mixed.
  const std::vector<uint8_t> header = aClient.Read(20);
  // Fewer than 20 bytes means no complete answer came. The failure is recorded and a default
  // TAnswer is returned, so the caller's own expectations fail on it instead of this helper
  // stopping the test.
  if (header.size() != 20) {
    ADD_FAILURE() << "no answer on the connection";
    return {};
  }
  // For example, length bytes 0x00,0x0C give 12 body bytes, a 32-byte message. Bytes 0x01,0x04
  // give 256 + 4 = 260.
  const size_t body = (static_cast<size_t>(header[2]) << 8) | header[3];
  // The header stays at the front, so ReadAnswer parses the whole message, not just the
  // attributes.
  TlynBytes bytes = header;
  const std::vector<uint8_t> rest = aClient.Read(body);
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  return ReadAnswer(bytes);
}

// Reads exactly one answer, so it fits only when a single request is outstanding on the
// connection.
TAnswer ExchangeStream(TStreamClient& aClient, const TlynBytes& aRequest) {
  EXPECT_TRUE(aClient.Send(aRequest));
  return ReadStreamAnswer(aClient);
}

// Byte 19 is the last of the twelve transaction-id bytes (8 to 19), so each aId makes a distinct
// transaction. Tests match answers to requests through TransactionId.back().
TlynBytes Request(uint8_t aId) {
  TlynBytes bytes = BuildMessage();
  bytes[19] = aId;
  return bytes;
}

// A server with TCP on 127.0.0.1 (UDP beside it, on the same port).
class STUNServerTCP : public ::testing::Test {
protected:
  // Port 0 lets the system pick a port at activation. Enabling TCP makes the same binding also
  // listen for connections. The exception list is written in the handler and read by Exceptions(),
  // so both take FLock.
  void SetUp() override {
    TIdSocketHandle* binding = FServer.Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    FServer.TCPOptions()->SetEnabled(true);
    FServer.OnSTUNException = [this](TObject*, const Exception& E) {
      std::lock_guard<std::mutex> hold(FLock);
      FExceptions.push_back(E.Message());
    };
  }
  // Call after every option change. The port is only known once the server is active, because
  // SetUp asked for port 0.
  void Activate() {
    FServer.SetActive(true);
    ASSERT_TRUE(FServer.Active());
    FPort = FServer.Bindings()->Items(0)->Port();
    ASSERT_EQ(FServer.TCPEndpoints().size(), 1u);
    ASSERT_EQ(FServer.TCPEndpoints()[0].Port(), FPort); // one port for both transports
  }
  std::vector<std::string> Exceptions() {
    std::lock_guard<std::mutex> hold(FLock);
    return FExceptions;
  }

  TTestSTUNServer FServer;
  // Valid only after Activate. ProcessingAsOnUDP refreshes it on each reactivation.
  uint16_t FPort = 0;
  std::mutex FLock;
  std::vector<std::string> FExceptions;
};

} // namespace

TEST_F(STUNServerTCP, AnswersCarryTheConnectionsAddressesInOrder) {
  Activate();
  TStreamClient client(FPort);
  ASSERT_TRUE(client.Connected());
  TlynBytes pipelined;
  for (uint8_t id = 1; id <= 20; ++id) {
    const TlynBytes r = Request(id);
    pipelined.insert(pipelined.end(), r.begin(), r.end());
  }
  // All 20 messages go out in one write, back to back. The server has to find the message
  // boundaries within the stream itself to answer each one, and in order.
  ASSERT_TRUE(client.Send(pipelined));
  for (uint8_t id = 1; id <= 20; ++id) {
    const TAnswer answer = ReadStreamAnswer(client);
    ASSERT_EQ(answer.Type, 0x0101);
    EXPECT_EQ(answer.TransactionId.back(), id);
    // XOR-MAPPED-ADDRESS must name the client's TCP source port. Family 0x01 is IPv4.
    ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaXOR_Mapped_Address), 0x01, "127.0.0.1",
                  client.LocalPort());
    ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaResponse_Origin), 0x01, "127.0.0.1", FPort);
  }
  // UDP on the same binding still answers.
  TLoopbackPeer udp("127.0.0.1", Id_IPv4);
  // The datagram goes to the same port number the connection used.
  udp.Send("127.0.0.1", FPort, Request(99));
  TlynBytes bytes;
  std::string ip;
  uint16_t port = 0;
  ASSERT_TRUE(udp.ReceiveServing(bytes, ip, port));
  EXPECT_EQ(ReadAnswer(bytes).Type, 0x0101);
  const TlynSTUNServerCounters counters = FServer.Counters();
  // The server-wide counters cover both transports: 20 requests over the connection plus 1
  // datagram makes 21. The TCP counters count only the 20 stream messages.
  EXPECT_EQ(counters.Requests[scmBinding][stmcRequest], 21u);
  EXPECT_EQ(counters.Answers[0], 21u);
  EXPECT_EQ(FServer.TCPCounters().Messages, 20u);
}

TEST_F(STUNServerTCP, IPv6Connections) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  // The IPv4 binding from SetUp is removed. TCP stays enabled from SetUp, so this binding listens
  // on both transports over ::1.
  FServer.Bindings()->Clear();
  TIdSocketHandle* binding = FServer.Bindings()->Add();
  binding->SetIP("::1");
  binding->SetPort(0);
  binding->SetIPVersion(Id_IPv6);
  FServer.SetActive(true);
  ASSERT_TRUE(FServer.Active());
  const uint16_t port = FServer.Bindings()->Items(0)->Port();
  TStreamClient client(port, true);
  ASSERT_TRUE(client.Connected());
  const TAnswer answer = ExchangeStream(client, Request(1));
  // Family 0x02 is IPv6. The address is compared in its full, uncompressed text form.
  ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaXOR_Mapped_Address), 0x02, "0:0:0:0:0:0:0:1",
                client.LocalPort());
}

TEST_F(STUNServerTCP, ProcessingAsOnUDP) {
  struct Row {
    const char* Name;
    std::function<void(TlynSTUNServer_Options&)> Setup;
    std::function<TlynBytes()> Build;
    uint16_t Type;
    uint16_t Code;
  };
  // The expected outcomes, row by row: change-IP over a connection gives 420. An empty
  // CHANGE-REQUEST asks for nothing, so it gets a plain success. Long-term credentials with none
  // sent give 401. An enabled ALTERNATE-SERVER gives 300. Method 0x0003 gives 400. Type 0x0101 is
  // a Binding success and 0x0111 a Binding error.
  const Row rows[] = {
      {"a change request cannot be honoured on a connection", [](TlynSTUNServer_Options&) {},
       [] {
         return BuildMessage([](TlynSTUN_Message& m) {
           auto change = std::make_unique<TlynSTUN_Attribute_CHANGE_REQUEST>();
           change->SetFlags(TlynSTUN_Attribute_CHANGE_REQUEST::cChangeIP);
           AddAttribute(m, std::move(change));
         });
       },
       0x0111, 420},
      {"a change request asking for nothing", [](TlynSTUNServer_Options&) {},
       [] {
         return BuildMessage([](TlynSTUN_Message& m) {
           AddAttribute(m, std::make_unique<TlynSTUN_Attribute_CHANGE_REQUEST>());
         });
       },
       0x0101, 0},
      {"long-term credentials challenge",
       [](TlynSTUNServer_Options& o) {
         o.Authentication()->SetEnabled(true);
         o.Authentication()->LongTermCredentials()->SetEnabled(true);
       },
       [] { return Request(3); }, 0x0111, 401},
      {"redirection",
       [](TlynSTUNServer_Options& o) {
         o.BindingAttributes()->AlternateServer()->SetIPAddress("192.0.2.10");
         o.BindingAttributes()->AlternateServer()->SetEnabled(true);
       },
       [] { return Request(4); }, 0x0111, 300},
      {"a method the server does not serve", [](TlynSTUNServer_Options&) {},
       [] { return WithType(BuildMessage(), 0x0003); }, 0x0111, 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    // Each row stops the server, installs fresh options and activates again. The port may change
    // between rows, so Activate reads FPort anew and a new connection is opened.
    FServer.SetActive(false);
    TlynSTUNServer_Options options;
    row.Setup(options);
    // The server copies the options into its own object, as ForwardedPropertiesAndCopyingSetters
    // checks. The local options may therefore end with the iteration.
    FServer.SetSTUNOptions(&options);
    Activate();
    TStreamClient client(FPort);
    const TAnswer answer = ExchangeStream(client, row.Build());
    EXPECT_EQ(answer.Type, row.Type);
    EXPECT_EQ(answer.ErrorCode(), row.Code);
    // Only the alternate server's IP was set, and the answer carries port 3478 for it.
    if (row.Code == 300)
      ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaAlternate_Server), 0x01, "192.0.2.10", 3478);
  }
}

TEST_F(STUNServerTCP, LongTermExchangeOnOneConnection) {
  FServer.STUNOptions()->Authentication()->SetEnabled(true);
  FServer.STUNOptions()->Authentication()->LongTermCredentials()->SetEnabled(true);
  // Only "alice" gets a password. Any other username leaves Password as it was handed in.
  FServer.OnSTUNRequestAuthorization = [](TObject*, const TlynSTUN_Message*,
                                          const std::string& aUsername, const std::string&,
                                          std::string& Password) {
    if (aUsername == "alice") Password = "secret";
  };
  Activate();
  TStreamClient client(FPort);
  // The 401 challenge carries the nonce that both later requests reuse.
  const TAnswer challenge = ExchangeStream(client, Request(1));
  ASSERT_EQ(challenge.ErrorCode(), 401);
  const TAnswer answer =
      ExchangeStream(client, BuildMessage([&](TlynSTUN_Message& m) {
                       UseLongTerm(m, "alice", "Velmora", challenge.Nonce(), "secret");
                     }));
  EXPECT_EQ(answer.Type, 0x0101);
  // Same nonce and username, but the integrity is computed with another password, so a 401 is
  // expected again. The connection stays open and usable after it.
  const TAnswer wrong =
      ExchangeStream(client, BuildMessage([&](TlynSTUN_Message& m) {
                       UseLongTerm(m, "alice", "Velmora", challenge.Nonce(), "guess");
                     }));
  EXPECT_EQ(wrong.ErrorCode(), 401);
}

TEST_F(STUNServerTCP, NATDiscoveryBindingsAnswerPlainBindingOverTCP) {
  TlynSTUNServer_NATDiscovery_Options* discovery =
      FServer.STUNOptions()->BindingAttributes()->NATDiscovery();
  // Two free ports of 127.0.0.1, taken from the system and given back.
  uint16_t ports[2];
  for (uint16_t& port : ports) {
    TlynSTUNServer probe;
    TIdSocketHandle* b = probe.Bindings()->Add();
    b->SetIP("127.0.0.1");
    b->SetPort(0);
    probe.TCPOptions()->SetEnabled(true);
    probe.SetActive(true);
    ASSERT_TRUE(probe.Active());
    port = probe.Bindings()->Items(0)->Port();
  }
  discovery->SetPrimaryIP("127.0.0.1");
  discovery->SetAlternateIP("127.0.0.2");
  discovery->SetPrimaryPort(ports[0]);
  discovery->SetAlternatePort(ports[1]);
  discovery->SetEnabled(true);
  FServer.SetActive(true);
  if (!FServer.Active()) GTEST_SKIP() << "a port was taken meanwhile";
  // Primary and alternate IP times primary and alternate port make 2 × 2 = 4 listening sockets.
  // The SetUp binding is not among them.
  EXPECT_EQ(FServer.TCPEndpoints().size(), 4u);
  TStreamClient client(ports[1]);
  ASSERT_TRUE(client.Connected());
  const TAnswer plain = ExchangeStream(client, Request(1));
  EXPECT_EQ(plain.Type, 0x0101);
  ExpectAddress(plain.Get<TlynSTUN_Attribute>(stmaXOR_Mapped_Address), 0x01, "127.0.0.1",
                client.LocalPort());
  ExpectAddress(plain.Get<TlynSTUN_Attribute>(stmaResponse_Origin), 0x01, "127.0.0.1", ports[1]);
  const TAnswer change =
      ExchangeStream(client, BuildMessage([](TlynSTUN_Message& m) {
                       auto c = std::make_unique<TlynSTUN_Attribute_CHANGE_REQUEST>();
                       // Both flags are set. Over TCP this still gets 420, whatever socket the
                       // connection reached.
                       c->SetFlags(TlynSTUN_Attribute_CHANGE_REQUEST::cChangeIP |
                                   TlynSTUN_Attribute_CHANGE_REQUEST::cChangePort);
                       AddAttribute(m, std::move(c));
                     }));
  EXPECT_EQ(change.ErrorCode(), 420);
  EXPECT_TRUE(FServer.Routes.empty()); // nothing was sent from another binding
}

TEST_F(STUNServerTCP, TrafficLogAndExceptionsNameTheTransport) {
  const TTempDir dir;
  const std::string log = dir.File("traffic.log");
  FServer.LogFile()->SetFileName(log);
  FServer.LogFile()->SetEnabled(true);
  FServer.STUNOptions()->SetFingerprint(true);
  Activate();
  TStreamClient client(FPort);
  // This exchange writes one Recv and one Sent line to the log.
  ExchangeStream(client, Request(1));
  // A FINGERPRINT that does not match: no answer, an exception that says where it came from.
  TlynBytes broken =
      BuildMessage([](TlynSTUN_Message& m) { m.SetFingerprint(stfsFingerprintValid); });
  // FINGERPRINT is the last attribute, so the last byte lies in its CRC value and flipping it
  // breaks the match.
  broken.back() ^= 0xFF;
  ASSERT_TRUE(client.Send(broken));
  // The broken request gets no answer, so the test waits for the exception rather than reading the
  // stream.
  ASSERT_TRUE(PollUntil([&] { return !Exceptions().empty(); }));
  const std::string expected = "TCP 127.0.0.1:" + std::to_string(client.LocalPort()) + ": ";
  EXPECT_EQ(Exceptions()[0].rfind(expected, 0), 0u) << Exceptions()[0];
  FServer.SetActive(false);
  std::ifstream in(log, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Two requests received, one answer sent: every line names the transport after its time.
  const auto count = [&](const std::string& aPart) {
    size_t n = 0;
    for (size_t at = 0; (at = text.str().find(aPart, at)) != std::string::npos; ++at)
      ++n;
    return n;
  };
  EXPECT_EQ(count("Recv "), 2u);
  EXPECT_EQ(count("Sent "), 1u);
  // 3 is the 2 Recv lines plus the 1 Sent line, each carrying ": TCP ".
  EXPECT_EQ(count(": TCP "), 3u);
}

TEST_F(STUNServerTCP, ATCPPortInUseFailsTheActivation) {
  // Someone else listens on TCP at the port the UDP socket gets.
  TlynTCPServer other;
  TlynTCPBinding binding;
  // Port 0, so the system picks the port that the server's binding then reuses.
  binding.Endpoint.Parse("127.0.0.1", 0);
  std::string error;
  ASSERT_TRUE(other.Start({binding}, {}, error)) << error;
  const uint16_t port = other.BoundEndpoints()[0].Port();
  // Items(0) is the binding from SetUp. Its UDP socket can take this port, but TCP on it is held
  // by other.
  FServer.Bindings()->Items(0)->SetPort(port);
  FServer.SetActive(true);
  // One transport failing to bind fails the whole activation.
  EXPECT_FALSE(FServer.Active());
  ASSERT_FALSE(Exceptions().empty());
  EXPECT_NE(Exceptions().back().find("cannot bind TCP 127.0.0.1:" + std::to_string(port)),
            std::string::npos)
      << Exceptions().back();
  // Without TCP the same port is fine.
  FServer.TCPOptions()->SetEnabled(false);
  // The port is still free for UDP, so with TCP off the same activation succeeds.
  FServer.SetActive(true);
  EXPECT_TRUE(FServer.Active());
}

TEST(STUNServerTCPOptions, DefaultsAndAssign) {
  TlynSTUNServer server;
  const TlynSTUNServer_TCP_Options* o = server.TCPOptions();
  EXPECT_FALSE(o->Enabled()); // the component stays UDP unless asked
  EXPECT_EQ(o->MaxConnections(), 10000);
  EXPECT_EQ(o->MaxPerSource(), 32);
  EXPECT_EQ(o->IdleTimeout(), 60);
  TlynSTUNServer_TCP_Options changed;
  changed.SetEnabled(true);
  changed.SetMaxPerSource(3);
  std::vector<TlynCIDR> trusted(1);
  ASSERT_TRUE(trusted[0].Parse("192.0.2.0/24"));
  changed.SetProxyProtocolFrom(trusted);
  server.SetTCPOptions(&changed);
  EXPECT_TRUE(server.TCPOptions()->Enabled());
  EXPECT_EQ(server.TCPOptions()->MaxPerSource(), 3);
  ASSERT_EQ(server.TCPOptions()->ProxyProtocolFrom().size(), 1u);
  // SetTCPOptions copies into the server's own object, so changed may go away afterwards.
  EXPECT_NE(server.TCPOptions(), &changed);
}

} // namespace lyn::test
