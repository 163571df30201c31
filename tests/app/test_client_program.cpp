// lynstun-client, run as a program against STUN servers embedded in this test on loopback: a
// plain Binding exchange, the long-term challenge, Try Alternate, a port that never answers,
// and its command line; over TCP against a scripted responder.
#include "lynIdStack.h"
#include "lynIdUDPBase.h"
#include "lynP2P.h"
#include "lynTest_Program.h"
#include "lynTest_Text.h"
#include "stun_tcp_responder.h"
#include "lynTest_IPv6.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace lyn;
using namespace lyn::test;

namespace {

const std::string cProgram = LYNSTUN_CLIENT_PROGRAM;

// Runs the program with aArgs to its end; killed after a minute.
TProgramRun RunProgram(const std::vector<std::string>& aArgs) {
  return RunProgramToEnd(cProgram, aArgs);
}

// A STUN server on an ephemeral port of one loopback address, answering on its listener
// threads (no main-thread queue to run while the program waits).
struct Server {
  explicit Server(const std::string& aIP = "127.0.0.1", TIdIPVersion aVersion = Id_IPv4) {
    STUN.SetNotifyEvents(neNoSync);
    STUN.SetIPVersion(aVersion);
    TIdSocketHandle* binding = STUN.Bindings()->Add();
    binding->SetIP(aIP);
    binding->SetIPVersion(aVersion);
    binding->SetPort(0);
  }
  bool Start() {
    STUN.SetActive(true);
    return STUN.Active();
  }
  uint16_t Port() const { return STUN.Bindings()->Items(0)->Port(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }

  TlynSTUNServer STUN;
};

bool Built() {
  return access(cProgram.c_str(), X_OK) == 0;
}

#define REQUIRE_PROGRAM()                                                                          \
  if (!Built()) GTEST_SKIP() << cProgram << " was not built (configure with LYN_BUILD_APP=ON)"

} // namespace

TEST(LynstunClientProgram, PlainBindingExchange) {
  REQUIRE_PROGRAM();
  Server server;
  ASSERT_TRUE(server.Start());
  const std::string origin = server.Address();

  const TProgramRun plain = RunProgram({origin});
  EXPECT_EQ(plain.Status, 0) << plain.Err;
  const std::vector<std::string> lines = Lines(plain.Out);
  // SOURCE-ADDRESS is for cookie-less clients only.
  ASSERT_EQ(lines.size(), 3u) << plain.Out;
  EXPECT_EQ(lines[0].rfind("XOR-MAPPED-ADDRESS 127.0.0.1:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0], "XOR-MAPPED-ADDRESS " + origin); // the client's own port
  EXPECT_EQ(lines[1], "RESPONSE-ORIGIN " + origin);
  EXPECT_EQ(lines[2], "SOFTWARE Velmora 4.5.0");

  // A server that adds FINGERPRINT, asked with one.
  server.STUN.STUNOptions()->SetFingerprint(true);
  const TProgramRun fingerprint = RunProgram({origin, "--fingerprint"});
  EXPECT_EQ(fingerprint.Status, 0) << fingerprint.Err;
  const std::vector<std::string> withPrint = Lines(fingerprint.Out);
  ASSERT_EQ(withPrint.size(), 4u) << fingerprint.Out;
  EXPECT_EQ(withPrint[3].rfind("FINGERPRINT 0x", 0), 0u) << withPrint[3];
}

TEST(LynstunClientProgram, IPv6) {
  REQUIRE_PROGRAM();
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  Server server("::1", Id_IPv6);
  ASSERT_TRUE(server.Start());
  const TProgramRun result = RunProgram({"[::1]:" + std::to_string(server.Port())});
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(result.Out.rfind("XOR-MAPPED-ADDRESS [0:0:0:0:0:0:0:1]:", 0), 0u) << result.Out;
}

TEST(LynstunClientProgram, LongTermChallenge) {
  REQUIRE_PROGRAM();
  Server server;
  auto* auth = server.STUN.STUNOptions()->Authentication();
  auth->SetEnabled(true);
  auth->LongTermCredentials()->SetEnabled(true);
  server.STUN.OnSTUNRequestAuthorization = [](TObject*, const TlynSTUN_Message*,
                                              const std::string& aUsername,
                                              const std::string& aRealm, std::string& Password) {
    if (aUsername == "alice" && aRealm == "Velmora") Password = "wonder land";
  };
  ASSERT_TRUE(server.Start());
  const std::string origin = server.Address();

  // Answered after the 401 with NONCE and REALM.
  const TProgramRun good = RunProgram({origin, "--user", "alice", "--password", "wonder land"});
  EXPECT_EQ(good.Status, 0) << good.Out << good.Err;
  EXPECT_EQ(good.Out.rfind("XOR-MAPPED-ADDRESS 127.0.0.1:", 0), 0u) << good.Out;

  // Without credentials the challenge is the answer.
  const TProgramRun none = RunProgram({origin});
  EXPECT_EQ(none.Status, 1);
  const std::vector<std::string> lines = Lines(none.Out);
  ASSERT_EQ(lines.size(), 4u) << none.Out;
  EXPECT_EQ(lines[0].size(), std::string("NONCE ").size() + 32) << lines[0];
  EXPECT_EQ(lines[0].rfind("NONCE ", 0), 0u);
  EXPECT_EQ(lines[1], "REALM Velmora");
  EXPECT_EQ(lines[2], "ERROR-CODE 401 Unauthorized");
  EXPECT_EQ(lines[3], "SOFTWARE Velmora 4.5.0");

  // A wrong password fails the server's integrity check, which it answers with a fresh 401: the
  // client reports that instead of retransmitting until it gives up.
  const TProgramRun wrong =
      RunProgram({origin, "--user", "alice", "--password", "x", "--rto", "20"});
  EXPECT_EQ(wrong.Status, 1) << wrong.Out << wrong.Err;
  EXPECT_NE(wrong.Out.find("ERROR-CODE 401 Unauthorized\n"), std::string::npos) << wrong.Out;

  // An answer that lost its signature on the way (here: the server's own event strips it) is
  // not trusted.
  server.STUN.OnSTUNRequestSuccess = [](TObject*, const TlynSTUN_Message*,
                                        TlynSTUN_Message* Response,
                                        bool&) { Response->SetSigningKeys({}, {}); };
  const TProgramRun unsigned_ =
      RunProgram({origin, "--user", "alice", "--password", "wonder land"});
  EXPECT_EQ(unsigned_.Status, 1) << unsigned_.Out << unsigned_.Err;
  EXPECT_NE(unsigned_.Err.find("is not signed; it is not trusted"), std::string::npos)
      << unsigned_.Err;
  EXPECT_EQ(unsigned_.Out, "");
  server.STUN.OnSTUNRequestSuccess = nullptr;

  // Nonces that are stale at once: the client follows the 438 a limited number of times.
  auth->LongTermCredentials()->SetStaleNonce(0);
  const TProgramRun stale = RunProgram({origin, "--user", "alice", "--password", "wonder land"});
  EXPECT_EQ(stale.Status, 1);
  EXPECT_NE(stale.Out.find("ERROR-CODE 438 Stale Nonce\n"), std::string::npos) << stale.Out;
}

TEST(LynstunClientProgram, TryAlternateIsFollowedOnce) {
  REQUIRE_PROGRAM();
  Server target;
  ASSERT_TRUE(target.Start());
  Server redirect;
  auto* alternate = redirect.STUN.STUNOptions()->BindingAttributes()->AlternateServer();
  alternate->SetEnabled(true);
  alternate->SetIPAddress("127.0.0.1");
  alternate->SetFamily(ipV4);
  alternate->SetPort(target.Port());
  ASSERT_TRUE(redirect.Start());

  const TProgramRun followed = RunProgram({redirect.Address()});
  EXPECT_EQ(followed.Status, 0) << followed.Err;
  EXPECT_NE(followed.Out.find("RESPONSE-ORIGIN " + target.Address() + "\n"), std::string::npos)
      << followed.Out;

  // A redirect to a server that redirects again ends with the second 300.
  alternate->SetPort(redirect.Port());
  const TProgramRun loop = RunProgram({redirect.Address()});
  EXPECT_EQ(loop.Status, 1);
  const std::vector<std::string> lines = Lines(loop.Out);
  ASSERT_EQ(lines.size(), 3u) << loop.Out;
  EXPECT_EQ(lines[0], "ERROR-CODE 300 Try Alternate");
  EXPECT_EQ(lines[1], "ALTERNATE-SERVER " + redirect.Address());
  EXPECT_EQ(lines[2], "SOFTWARE Velmora 4.5.0");
}

// A socket that never answers gets the request seven times, with growing gaps, and the program
// gives up sixteen first time-outs after the last one.
TEST(LynstunClientProgram, SilentPortGetsSevenTransmissions) {
  REQUIRE_PROGRAM();
  TIdSocketHandle silent;
  silent.SetIP("127.0.0.1");
  silent.AllocateSocket();
  silent.Bind();

  const TProgramRun result =
      RunProgram({"127.0.0.1:" + std::to_string(silent.Port()), "--rto", "20"});
  EXPECT_EQ(result.Status, 2);
  EXPECT_NE(result.Err.find("no answer"), std::string::npos) << result.Err;
  EXPECT_TRUE(result.Out.empty()) << result.Out;
  // 20+40+...+640 ms of resends (in the timer's 100 ms steps) and 320 ms of last wait.
  EXPECT_GE(result.Millis, 1200);
  EXPECT_LT(result.Millis, 30000);

  std::vector<TlynBytes> received;
  while (silent.Readable(0)) {
    TlynBytes data(8192);
    std::string ip;
    uint16_t port = 0;
    TIdIPVersion family;
    data.resize(static_cast<size_t>(silent.RecvFrom(data, ip, port, family)));
    received.push_back(data);
  }
  ASSERT_EQ(received.size(), 7u);
  for (const TlynBytes& data : received)
    EXPECT_EQ(data, received[0]) << "not one transaction";
  ASSERT_EQ(received[0].size(), 20u);
  EXPECT_EQ(received[0][0], 0x00);
  EXPECT_EQ(received[0][1], 0x01); // Binding request
}

TEST(LynstunClientProgram, CommandLine) {
  REQUIRE_PROGRAM();
  const TProgramRun help = RunProgram({"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_EQ(help.Out.rfind("Usage: lynstun-client HOST[:PORT]", 0), 0u) << help.Out;

  struct Case {
    std::vector<std::string> Args;
    const char* Message;
  };
  const Case cases[] = {
      {{}, "no server given"},
      {{"127.0.0.1", "::1"}, "more than one server"},
      {{"127.0.0.1", "--user", "alice"}, "--user and --password go together"},
      {{"127.0.0.1", "--password"}, "needs a value"},
      {{"127.0.0.1", "--rto", "0"}, "invalid --rto"},
      {{"127.0.0.1", "--rto", "5ms"}, "invalid --rto"},
      {{"127.0.0.1:0"}, "invalid port"},
      {{"127.0.0.1:http"}, "invalid port"},
      {{"[::1"}, "missing ']'"},
      {{":3478"}, "no host"},
      {{"127.0.0.1", "--verbose"}, "unknown option --verbose"},
      {{"127.0.0.1", "--ipv6=yes"}, "takes no value"},
      {{"127.0.0.1", "--nat=yes"}, "takes no value"},
      {{"127.0.0.1", "--nat", "--user", "a", "--password", "b"}, "--nat does not take --user"},
      {{"127.0.0.1", "--nat", "--tcp"}, "--nat works over UDP only"},
      {{"127.0.0.1", "--tcp=yes"}, "takes no value"},
      {{"127.0.0.1", "--nat", "--tls"}, "--nat works over UDP only, not with --tls"},
      {{"127.0.0.1", "--ca", "ca.pem"}, "--ca needs --tls"},
      {{"127.0.0.1", "--tcp", "--insecure"}, "--insecure needs --tls"},
      {{"127.0.0.1", "--tls", "--ca", "ca.pem", "--insecure"}, "exclude each other"},
      {{"127.0.0.1", "--tls", "--ca"}, "needs a value"},
      {{"127.0.0.1", "--tls", "--ca", "/nonexistent/ca.pem"},
       "cannot read CA certificates from /nonexistent/ca.pem: No such file or directory"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.Args)
      joined += a + " ";
    SCOPED_TRACE(joined);
    const TProgramRun result = RunProgram(c.Args);
    EXPECT_EQ(result.Status, 2);
    EXPECT_NE(result.Err.find(c.Message), std::string::npos) << result.Err;
    EXPECT_TRUE(result.Out.empty());
  }
}

// ---- Over TCP ----------------------------------------------------------------------------------

namespace {

std::string PeerText(const sockaddr_in& aPeer) {
  return "127.0.0.1:" + std::to_string(ntohs(aPeer.sin_port));
}

} // namespace

// The answer arrives in pieces of a few bytes, after an answer to some other transaction on the
// same stream: the client takes the messages off the stream by their length, skips the
// stranger and prints what it prints over UDP.
TEST(LynstunClientProgram, TcpAnswerInPiecesAfterAStranger) {
  REQUIRE_PROGRAM();
  TStunTcpResponder server(
      [](const TTcpRequest& aRequest, TlynBytes& aReply) {
        TlynBytes stranger = TStunTcpResponder::BindingSuccess(aRequest.Bytes, aRequest.Peer);
        stranger[8] ^= 0xFF;
        aReply = stranger;
        const TlynBytes answer = TStunTcpResponder::BindingSuccess(aRequest.Bytes, aRequest.Peer);
        aReply.insert(aReply.end(), answer.begin(), answer.end());
        return taReply;
      },
      /*aTrickle=*/true);
  const TProgramRun result = RunProgram({server.Address(), "--tcp"});
  EXPECT_EQ(result.Status, 0) << result.Err;
  const std::vector<TTcpRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(result.Out, "XOR-MAPPED-ADDRESS " + PeerText(requests[0].Peer) + "\n");
  EXPECT_EQ(requests[0].Bytes.size(), 20u);
  EXPECT_EQ(requests[0].Bytes[1], 0x01); // Binding request
}

// Long-term credentials: the 401 and the signed retry travel on one connection, and the retry's
// MESSAGE-INTEGRITY holds with the key of user, realm and password.
TEST(LynstunClientProgram, TcpChallengeIsAnsweredOnTheSameConnection) {
  REQUIRE_PROGRAM();
  TStunTcpResponder server([](const TTcpRequest& aRequest, TlynBytes& aReply) {
    aReply = aRequest.Index == 0
                 ? TStunTcpResponder::Unauthorized(aRequest.Bytes, "tcp realm", "nonce-42")
                 : TStunTcpResponder::Signed(
                       TStunTcpResponder::BindingSuccess(aRequest.Bytes, aRequest.Peer),
                       LongTermCredentialKey("alice", "tcp realm", "wonder land"));
    return taReply;
  });
  const TProgramRun result =
      RunProgram({server.Address(), "--tcp", "--user", "alice", "--password", "wonder land"});
  EXPECT_EQ(result.Status, 0) << result.Err;
  EXPECT_EQ(result.Out.rfind("XOR-MAPPED-ADDRESS 127.0.0.1:", 0), 0u) << result.Out;
  EXPECT_EQ(server.Connections(), 1);
  const std::vector<TTcpRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].Connection, 0);

  TlynSTUN_Message signed_;
  std::string askedUser, askedRealm;
  signed_.OnRequestMessageIntegrityPassword =
      [&](TObject*, const std::string& aUser, const std::string& aRealm, std::string& Password) {
        askedUser = aUser;
        askedRealm = aRealm;
        Password = "wonder land";
      };
  signed_.Read(requests[1].Bytes);
  EXPECT_EQ(signed_.MessageIntegrity(), stisMessageIntegrityValid);
  EXPECT_EQ(askedUser, "alice");
  EXPECT_EQ(askedRealm, "tcp realm");
  const auto* nonce = signed_.Attributes()->GetAttributeAs<TlynSTUN_Attribute_NONCE>(stmaNonce);
  ASSERT_NE(nonce, nullptr);
  EXPECT_EQ(nonce->Nonce(), "nonce-42");
}

// Every way a connection can fail ends the program with status 2 and says which one it was.
TEST(LynstunClientProgram, TcpFailuresAreNamed) {
  REQUIRE_PROGRAM();
  struct Case {
    const char* Name;
    TTcpAction Action;
    std::string Reply;
    const char* Message;
  };
  const Case cases[] = {
      {"closed", taClose, "", "connection closed by the server"},
      {"reset", taReset, "", "connection reset by the server"},
      {"silent", taReply, "", "no answer within 790 ms"},
      {"not STUN", taReply, "HTTP/1.1 400 Bad Request\r\n\r\n",
       "the server sent bytes that are not STUN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TStunTcpResponder server([&c](const TTcpRequest&, TlynBytes& aReply) {
      aReply.assign(c.Reply.begin(), c.Reply.end());
      return c.Action;
    });
    const TProgramRun result = RunProgram({server.Address(), "--tcp", "--rto", "10"});
    EXPECT_EQ(result.Status, 2);
    EXPECT_TRUE(result.Out.empty()) << result.Out;
    EXPECT_NE(result.Err.find("lynstun-client: no answer from " + server.Address() +
                              " over TCP: " + c.Message),
              std::string::npos)
        << result.Err;
    if (c.Action == taReply && c.Reply.empty()) {
      EXPECT_GE(result.Millis, 790);
    } else {
      EXPECT_LT(result.Millis, 700); // at once, not after the time-out
    }
  }

  // Nobody listens on the port.
  uint16_t port = 0;
  {
    TStunTcpResponder gone([](const TTcpRequest&, TlynBytes&) { return taClose; });
    port = gone.Port();
  }
  const TProgramRun refused = RunProgram({"127.0.0.1:" + std::to_string(port), "--tcp"});
  EXPECT_EQ(refused.Status, 2);
  EXPECT_NE(refused.Err.find("cannot connect to 127.0.0.1:" + std::to_string(port) +
                             " over TCP: connection refused"),
            std::string::npos)
      << refused.Err;
}
