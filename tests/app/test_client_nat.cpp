// lynstun-client --nat: the order of the tests and the classes their answers give, and whole runs
// on loopback against coturn (which answers from its second address), against this library's
// server (which has no second address, or ignores requests to change it) and against a port
// that never answers.
#include "lynClientNat.h"
#include "lynClientProgram.h"
#include "lynTest_Program.h"
#include "lynTest_TempDir.h"
#include "lynTest_Text.h"
#include "lynIdUDPBase.h"
#include "lynP2P.h"
#include "lynSTUN_Classes.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace lyn;
using namespace lyn::test;

namespace {

// ---- Order and classes ------------------------------------------------------------------------

// How a network answers the tests: the mapped addresses it gives and whether changed answers
// get through. Driving NextNatTest over it gives the tests run and the classes.
struct TNetwork {
  const char* Name;
  std::string Local, MappedI, MappedII, MappedIII;
  bool FilteringII, FilteringIII;
  std::vector<TlynNatTest> Tests;
  TlynNatBehaviour Mapping, Filtering;
};

TEST(NatClassification, TestsRunAndClassesGiven) {
  const std::string local = "192.168.1.2:5000";
  const std::string a = "198.51.100.7:40000", b = "198.51.100.7:40001", c = "198.51.100.7:40002";
  const TNetwork networks[] = {
      {"open internet",
       local,
       local,
       "",
       "",
       true,
       false,
       {ntFilteringII},
       nbNone,
       nbEndpointIndependent},
      {"no NAT behind a firewall",
       local,
       local,
       "",
       "",
       false,
       false,
       {ntFilteringII, ntFilteringIII},
       nbNone,
       nbAddressAndPortDependent},
      {"full cone",
       local,
       a,
       a,
       "",
       true,
       false,
       {ntFilteringII, ntMappingII},
       nbEndpointIndependent,
       nbEndpointIndependent},
      {"endpoint-independent mapping, port-restricted filtering",
       local,
       a,
       a,
       "",
       false,
       false,
       {ntFilteringII, ntFilteringIII, ntMappingII},
       nbEndpointIndependent,
       nbAddressAndPortDependent},
      {"address-dependent mapping and filtering",
       local,
       a,
       b,
       b,
       false,
       true,
       {ntFilteringII, ntFilteringIII, ntMappingII, ntMappingIII},
       nbAddressDependent,
       nbAddressDependent},
      {"symmetric",
       local,
       a,
       b,
       c,
       false,
       false,
       {ntFilteringII, ntFilteringIII, ntMappingII, ntMappingIII},
       nbAddressAndPortDependent,
       nbAddressAndPortDependent},
      // Only the port is kept: another address maps again, so II differs from I.
      {"port preserved, address-dependent",
       "192.168.1.2:40000",
       a,
       b,
       b,
       true,
       false,
       {ntFilteringII, ntMappingII, ntMappingIII},
       nbAddressDependent,
       nbEndpointIndependent},
  };
  for (const TNetwork& net : networks) {
    SCOPED_TRACE(net.Name);
    TlynNatObservations seen;
    seen.Local = net.Local;
    seen.MappedI = net.MappedI;
    std::vector<TlynNatTest> run;
    for (TlynNatTest test = NextNatTest(seen); test != ntDone && run.size() < 10;
         test = NextNatTest(seen)) {
      run.push_back(test);
      switch (test) {
      case ntFilteringII:
        seen.FilteringII = net.FilteringII;
        break;
      case ntFilteringIII:
        seen.FilteringIII = net.FilteringIII;
        break;
      case ntMappingII:
        seen.MappedII = net.MappedII;
        break;
      case ntMappingIII:
        seen.MappedIII = net.MappedIII;
        break;
      case ntDone:
        break;
      }
    }
    EXPECT_EQ(run, net.Tests);
    const TlynNatClasses classes = ClassifyNat(seen);
    EXPECT_STREQ(NatBehaviourText(classes.Mapping), NatBehaviourText(net.Mapping));
    EXPECT_STREQ(NatBehaviourText(classes.Filtering), NatBehaviourText(net.Filtering));
  }
}

// ---- Runs on loopback -------------------------------------------------------------------------

struct TRun {
  int Status = -1;
  std::string Out, Err;
};

TRun RunNat(const std::string& aHost, uint16_t aPort, int32_t aRTO = 500) {
  TlynClientOptions options;
  options.Host = aHost;
  options.Port = aPort;
  options.RTO = aRTO;
  options.Nat = true;
  std::ostringstream out, err;
  TRun run;
  run.Status = RunNatClient(options, out, err);
  run.Out = out.str();
  run.Err = err.str();
  return run;
}

// A UDP port that is free on both loopback addresses the tests use.
uint16_t FreePortOnBoth() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    TIdSocketHandle first;
    first.SetIP("127.0.0.1");
    first.AllocateSocket();
    first.Bind();
    TIdSocketHandle second;
    second.SetIP("127.0.0.2");
    second.SetPort(first.Port());
    second.AllocateSocket();
    try {
      second.Bind();
      return first.Port();
    } catch (const Exception&) {
    }
  }
  return 0;
}

// Whether a Binding request to aIP:aPort is answered within about a second.
bool Answers(const std::string& aIP, uint16_t aPort) {
  TIdSocketHandle socket;
  socket.SetIP("127.0.0.1");
  socket.AllocateSocket();
  socket.Bind();
  TlynSTUN_Message request;
  request.Header()->SetMessageType_Class(stmcRequest);
  request.Header()->SetMessageType_Method(stmmBinding);
  request.Header()->SetMagicCookie(cSTUN_MagicCookie);
  request.Header()->SetTransactionId(NewTransactionId());
  socket.SendTo(aIP, aPort, request.Write(), Id_IPv4);
  return socket.Readable(1000);
}

// coturn as a STUN server with NAT behaviour discovery on 127.0.0.1 and 127.0.0.2, each with
// a primary and an alternative port. The system's configuration file is not read: it may turn
// the discovery off.
class Coturn {
public:
  Coturn() {
    if (access(cProgram, X_OK) != 0) return;
    Port = FreePortOnBoth();
    AltPort = FreePortOnBoth();
    if (Port == 0 || AltPort == 0 || Port == AltPort) return;
    const std::string dir = FDir.Path();
    std::vector<std::string> args{"-n",
                                  "--listening-ip=127.0.0.1",
                                  "--listening-ip=127.0.0.2",
                                  "--listening-port=" + std::to_string(Port),
                                  "--alt-listening-port=" + std::to_string(AltPort),
                                  "--stun-only",
                                  "--no-auth",
                                  "--no-cli",
                                  "--no-tcp",
                                  "--no-tls",
                                  "--no-dtls",
                                  "--userdb=" + dir + "/turndb",
                                  "--pidfile=" + dir + "/pid",
                                  "--log-file=" + dir + "/log",
                                  "--simple-log"};
    TProgramOptions options;
    options.Discard = true;
    FProgram = std::make_unique<TProgram>(cProgram, args, options);
    // Ready once both addresses answer (a start-up takes well under the ten seconds allowed).
    for (int attempt = 0; FProgram->Started() && attempt < 10; ++attempt) {
      if (Answers("127.0.0.1", Port) && Answers("127.0.0.2", AltPort)) {
        FReady = true;
        break;
      }
    }
  }
  ~Coturn() {
    if (!FProgram) return;
    FProgram->Signal(SIGTERM);
    FProgram->WaitOrKill(std::chrono::seconds(10));
  }
  bool Installed() const { return access(cProgram, X_OK) == 0; }
  bool Ready() const { return FReady; }

  uint16_t Port = 0;
  uint16_t AltPort = 0;

private:
  static constexpr const char* cProgram = "/usr/bin/turnserver";
  TTempDir FDir{"lynclient-coturn"};
  std::unique_ptr<TProgram> FProgram;
  bool FReady = false;
};

// This library's server on loopback, answering on its listener threads.
struct Server {
  explicit Server(const std::vector<std::string>& aIPs) {
    STUN.SetNotifyEvents(neNoSync);
    for (const std::string& ip : aIPs) {
      TIdSocketHandle* binding = STUN.Bindings()->Add();
      binding->SetIP(ip);
      binding->SetPort(0);
    }
  }
  bool Start() {
    STUN.SetActive(true);
    return STUN.Active();
  }
  uint16_t Port(int aIndex = 0) const { return STUN.Bindings()->Items(aIndex)->Port(); }

  TlynSTUNServer STUN;
};

} // namespace

// Loopback has no NAT and filters nothing: the server sees the socket's own address, and the
// answers from coturn's other address and port get through.
TEST(NatClientRun, NoNatOnLoopbackAgainstCoturn) {
  Coturn coturn;
  if (!coturn.Installed()) GTEST_SKIP() << "coturn is not installed";
  ASSERT_TRUE(coturn.Ready()) << "coturn did not start on 127.0.0.1 and 127.0.0.2";

  const TRun run = RunNat("127.0.0.1", coturn.Port);
  EXPECT_EQ(run.Status, 0) << run.Err;
  const std::vector<std::string> lines = Lines(run.Out);
  ASSERT_GE(lines.size(), 3u) << run.Out;
  EXPECT_EQ(lines.front().rfind("XOR-MAPPED-ADDRESS 127.0.0.1:", 0), 0u) << run.Out;
  EXPECT_NE(run.Out.find("OTHER-ADDRESS 127.0.0.2:" + std::to_string(coturn.AltPort) + "\n"),
            std::string::npos)
      << run.Out;
  EXPECT_EQ(lines[lines.size() - 2], "NAT-MAPPING none");
  EXPECT_EQ(lines.back(), "NAT-FILTERING endpoint-independent");
}

// The same against this library's server in NAT behaviour discovery, on two ports that were
// free a moment ago.
TEST(NatClientRun, NoNatOnLoopbackAgainstDiscoveryMode) {
  uint16_t ports[2];
  {
    Server probe({"127.0.0.1", "127.0.0.1"});
    ASSERT_TRUE(probe.Start());
    ports[0] = probe.Port(0);
    ports[1] = probe.Port(1);
  }
  Server discovery({});
  auto* options = discovery.STUN.STUNOptions()->BindingAttributes()->NATDiscovery();
  options->SetEnabled(true);
  options->SetPrimaryIP("127.0.0.1");
  options->SetAlternateIP("127.0.0.2");
  options->SetPrimaryPort(ports[0]);
  options->SetAlternatePort(ports[1]);
  if (!discovery.Start()) GTEST_SKIP() << "the ports were taken meanwhile";

  const TRun run = RunNat("127.0.0.1", ports[0]);
  EXPECT_EQ(run.Status, 0) << run.Err;
  const std::vector<std::string> lines = Lines(run.Out);
  ASSERT_GE(lines.size(), 3u) << run.Out;
  EXPECT_NE(run.Out.find("OTHER-ADDRESS 127.0.0.2:" + std::to_string(ports[1]) + "\n"),
            std::string::npos)
      << run.Out;
  EXPECT_EQ(lines[lines.size() - 2], "NAT-MAPPING none");
  EXPECT_EQ(lines.back(), "NAT-FILTERING endpoint-independent");
}

TEST(NatClientRun, ServerWithoutDiscovery) {
  // One binding: the answers carry no OTHER-ADDRESS.
  Server plain({"127.0.0.1"});
  ASSERT_TRUE(plain.Start());
  const TRun bare = RunNat("127.0.0.1", plain.Port());
  EXPECT_EQ(bare.Status, 1);
  EXPECT_EQ(bare.Err, "lynstun-client: the server does not support NAT behaviour discovery\n");
  EXPECT_EQ(bare.Out.rfind("XOR-MAPPED-ADDRESS 127.0.0.1:", 0), 0u) << bare.Out;
  EXPECT_EQ(bare.Out.find("NAT-"), std::string::npos) << bare.Out;

  // Two bindings without NAT behaviour discovery: OTHER-ADDRESS names the second, but the server
  // cannot answer from elsewhere and refuses the change with 420. Taking any answer for one from
  // the other address would report filtering that was never tested.
  Server two({"127.0.0.1", "127.0.0.2"});
  ASSERT_TRUE(two.Start());
  const TRun ignored = RunNat("127.0.0.1", two.Port());
  EXPECT_EQ(ignored.Status, 1);
  EXPECT_NE(ignored.Out.find("OTHER-ADDRESS 127.0.0.2:" + std::to_string(two.Port(1))),
            std::string::npos)
      << ignored.Out;
  EXPECT_EQ(ignored.Err.rfind("lynstun-client: the server does not support NAT behaviour "
                              "discovery (it answered a request to change address and port "
                              "from 127.0.0.1:" +
                                  std::to_string(two.Port()) + " with an error)",
                              0),
            0u)
      << ignored.Err;
  EXPECT_EQ(ignored.Out.find("NAT-"), std::string::npos) << ignored.Out;
}

TEST(NatClientRun, SilentPortIsNoAnswer) {
  TIdSocketHandle silent;
  silent.SetIP("127.0.0.1");
  silent.AllocateSocket();
  silent.Bind();
  const TRun run = RunNat("127.0.0.1", silent.Port(), 10);
  EXPECT_EQ(run.Status, 2);
  EXPECT_EQ(
      run.Err.rfind("lynstun-client: no answer from 127.0.0.1:" + std::to_string(silent.Port()), 0),
      0u)
      << run.Err;
  EXPECT_TRUE(run.Out.empty()) << run.Out;
}
