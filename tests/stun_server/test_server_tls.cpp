// STUN over TLS on the STUN server: a request in a TLS session is answered with the
// connection's addresses, beside UDP and plain TCP or without plain TCP; TLS listens once per
// binding address on its own port; an activation without a certificate fails and says why.
#include "lynSTUNServer_TestSupport.h"

#include "lynP2P.h"
#include "lynSTUN_TCP.h"
#include "lynTest_StreamClient.h"
#include "lynTest_TLSClient.h"
#include "lynTest_Wait.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace lyn::test {
namespace {

// The request gets its own transaction id in byte 19, as Request does for TCP. The answer is read
// with the same framing: a 20-byte header, then the body length from bytes 2 and 3.
TAnswer ExchangeTLS(TTLSClient& aClient, uint8_t aId) {
  TlynBytes request = BuildMessage();
  request[19] = aId;
  EXPECT_TRUE(aClient.Send(request));
  TlynBytes bytes = aClient.Read(20);
  if (bytes.size() != 20) {
    ADD_FAILURE() << "no answer in the session";
    return {};
  }
  // For example, bytes 0x00,0x24 ask for 36 more bytes.
  const std::vector<uint8_t> rest = aClient.Read((static_cast<size_t>(bytes[2]) << 8) | bytes[3]);
  bytes.insert(bytes.end(), rest.begin(), rest.end());
  return ReadAnswer(bytes);
}

std::shared_ptr<const TlynTLSCertificate> TestCertificate() {
  // The function-local static builds the certificate once, on the first call, and every test
  // shares it. The PEM text is read into memory while dir still exists. If FromPEM fails, the
  // expectation records it and a null pointer is handed out.
  static std::shared_ptr<const TlynTLSCertificate> certificate = [] {
    TTempDir dir;
    MakeTestCertificate(dir.Path(), "server", "ec");
    std::string error;
    auto pair = TlynTLSCertificate::FromPEM(ReadFileText(dir.File("server.crt")),
                                            ReadFileText(dir.File("server.key")), error);
    EXPECT_TRUE(pair) << error;
    return pair;
  }();
  return certificate;
}

// A server on 127.0.0.1 (a port the system picks) with TLS on a port the system picks.
class STUNServerTLS : public ::testing::Test {
protected:
  // TLS port 0 lets the system pick the TLS port, apart from the binding's port. Plain TCP is left
  // at its default, off.
  void SetUp() override {
    AddBinding();
    FServer.TLSOptions()->SetEnabled(true);
    FServer.TLSOptions()->SetPort(0);
    FServer.OnSTUNException = [this](TObject*, const Exception& E) {
      std::lock_guard<std::mutex> hold(FLock);
      FExceptions.push_back(E.Message());
    };
  }
  void AddBinding() {
    TIdSocketHandle* binding = FServer.Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
  }
  std::vector<std::string> Exceptions() {
    std::lock_guard<std::mutex> hold(FLock);
    return FExceptions;
  }

  TTestSTUNServer FServer;
  std::mutex FLock;
  std::vector<std::string> FExceptions;
};

} // namespace

TEST_F(STUNServerTLS, AnswersInASessionWithTheConnectionsAddresses) {
  // The same server runs twice: once with plain TCP on the binding's port, once without it. Each
  // round starts and stops the server.
  for (bool tcp : {true, false}) {
    SCOPED_TRACE(tcp ? "beside plain TCP" : "TLS alone");
    FServer.TCPOptions()->SetEnabled(tcp);
    FServer.SetTLSCertificate(TestCertificate());
    FServer.SetActive(true);
    ASSERT_TRUE(FServer.Active());
    const uint16_t port = FServer.Bindings()->Items(0)->Port();
    EXPECT_EQ(FServer.TCPEndpoints().size(), tcp ? 1u : 0u);
    ASSERT_EQ(FServer.TLSEndpoints().size(), 1u);
    const uint16_t tlsPort = FServer.TLSEndpoints()[0].Port();
    // TLS listens on a port of its own, never on the UDP and plain TCP port.
    ASSERT_NE(tlsPort, port);
    TTLSClient client(tlsPort, {TLS1_2_VERSION, TLS1_3_VERSION, {"stun.nat-discovery"}, "", {}});
    ASSERT_TRUE(client.Connected());
    for (uint8_t id = 1; id <= 3; ++id) {
      const TAnswer answer = ExchangeTLS(client, id);
      ASSERT_EQ(answer.Type, 0x0101);
      EXPECT_EQ(answer.TransactionId.back(), id);
      ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaXOR_Mapped_Address), 0x01, "127.0.0.1",
                    client.LocalPort());
      ExpectAddress(answer.Get<TlynSTUN_Attribute>(stmaResponse_Origin), 0x01, "127.0.0.1",
                    tlsPort);
    }
    TStreamClient plain(port);
    // A plain connection to the binding's port succeeds only when plain TCP is on.
    EXPECT_EQ(plain.Connected(), tcp);
    // One session is open, the client's, while the client still exists.
    EXPECT_EQ(FServer.TLSCounters().Open, 1u);
    FServer.SetActive(false);
  }
  // The counters outlive deactivation: one handshake per round makes 2.
  EXPECT_EQ(FServer.TLSCounters().Handshakes, 2u);
  EXPECT_TRUE(Exceptions().empty());
}

TEST_F(STUNServerTLS, ListensOncePerBindingAddress) {
  AddBinding(); // a second port of the same address
  FServer.SetTLSCertificate(TestCertificate());
  FServer.SetActive(true);
  ASSERT_TRUE(FServer.Active());
  EXPECT_EQ(FServer.TLSEndpoints().size(), 1u);
  EXPECT_TRUE(FServer.TCPEndpoints().empty());
}

TEST_F(STUNServerTLS, AnActivationWithoutACertificateFailsAndSaysSo) {
  // SetUp enabled TLS but set no certificate, so activation must fail and report it.
  FServer.SetActive(true);
  EXPECT_FALSE(FServer.Active());
  ASSERT_FALSE(Exceptions().empty());
  EXPECT_NE(Exceptions().back().find("no certificate"), std::string::npos) << Exceptions().back();
  // With the shared certificate set, the same configuration activates.
  FServer.SetTLSCertificate(TestCertificate());
  FServer.SetActive(true);
  EXPECT_TRUE(FServer.Active());
}

TEST(STUNServerTLSOptions, DefaultsAndAssign) {
  TlynSTUNServer server;
  const TlynSTUNServer_TLS_Options* o = server.TLSOptions();
  EXPECT_FALSE(o->Enabled());
  EXPECT_EQ(o->Port(), 5349);
  EXPECT_EQ(o->MaxHandshakes(), 1000);
  EXPECT_EQ(o->MaxHandshakesPerSource(), 16);
  EXPECT_EQ(o->HandshakeDeadline(), 10000);
  EXPECT_FALSE(server.TLSCertificate());
  TlynSTUNServer_TLS_Options changed;
  changed.SetEnabled(true);
  changed.SetPort(5350);
  changed.SetMaxHandshakes(7);
  changed.SetMaxHandshakesPerSource(2);
  changed.SetHandshakeDeadline(300);
  server.SetTLSOptions(&changed);
  EXPECT_TRUE(server.TLSOptions()->Enabled());
  EXPECT_EQ(server.TLSOptions()->Port(), 5350);
  EXPECT_EQ(server.TLSOptions()->MaxHandshakes(), 7);
  EXPECT_EQ(server.TLSOptions()->MaxHandshakesPerSource(), 2);
  EXPECT_EQ(server.TLSOptions()->HandshakeDeadline(), 300);
  // SetTLSOptions copies into the server's own object.
  EXPECT_NE(server.TLSOptions(), &changed);
}

} // namespace lyn::test
