// Answers leave from the address the client reached. The test builds three hosts from network
// namespaces: a server host with two addresses of each family, a router that masquerades the
// client's network behind its own address, and a client host. The client's sockets are
// connected, and the router's NAT only passes answers of the flow it translated, so an answer
// from any other address than the one asked never arrives. Needs root (namespaces, veth pairs,
// nftables); skips with the reason otherwise.
#include "lynP2P.h"
#include "lynTest_Program.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using namespace lyn;

namespace {

constexpr uint16_t cPort = 3478;

// ---- Hosts ---------------------------------------------------------------------------------

bool Run(const std::string& aCommand) {
  return std::system((aCommand + " >/dev/null 2>&1").c_str()) == 0;
}

// The three namespaces with their links; removed again by the destructor, also when building
// them failed half-way.
class TNetwork {
public:
  TNetwork() {
    const std::string id = std::to_string(getpid());
    Server = "lynstun-srv-" + id;
    Router = "lynstun-rtr-" + id;
    Client = "lynstun-cli-" + id;
  }
  ~TNetwork() {
    // Deleting a namespace removes its end of every veth pair, and with it the other end.
    for (const std::string* ns : {&Server, &Router, &Client})
      Run("ip netns del " + *ns);
  }

  // Empty when the network stands; the reason otherwise.
  std::string Build() {
    if (geteuid() != 0) return "needs root to create network namespaces";
    if (!Run("command -v ip") || !Run("command -v nft")) return "needs iproute2 and nftables";
    for (const std::string* ns : {&Server, &Router, &Client})
      if (!Run("ip netns add " + *ns)) return "cannot create network namespaces here";
    const std::string id = std::to_string(getpid());
    const std::string s = "ls" + id, rs = "lr" + id, c = "lc" + id, rc = "lk" + id;
    const std::string S = "ip -n " + Server + " ", R = "ip -n " + Router + " ",
                      C = "ip -n " + Client + " ";
    const std::vector<std::string> steps = {
        "ip link add " + s + " netns " + Server + " type veth peer name " + rs + " netns " + Router,
        "ip link add " + c + " netns " + Client + " type veth peer name " + rc + " netns " + Router,
        S + "addr add 198.18.0.1/24 dev " + s,
        S + "addr add 198.18.0.2/24 dev " + s,
        S + "-6 addr add 2001:db8:1::1/64 dev " + s + " nodad",
        S + "-6 addr add 2001:db8:1::2/64 dev " + s + " nodad",
        S + "link set lo up",
        S + "link set " + s + " up",
        R + "addr add 198.18.0.254/24 dev " + rs,
        R + "-6 addr add 2001:db8:1::fe/64 dev " + rs + " nodad",
        R + "addr add 198.19.0.254/24 dev " + rc,
        R + "-6 addr add 2001:db8:2::fe/64 dev " + rc + " nodad",
        R + "link set lo up",
        R + "link set " + rs + " up",
        R + "link set " + rc + " up",
        "ip netns exec " + Router + " sysctl -qw net.ipv4.ip_forward=1",
        "ip netns exec " + Router + " sysctl -qw net.ipv6.conf.all.forwarding=1",
        "printf 'table inet lynnat {\\n chain post {\\n  type nat hook postrouting priority 100;\\n"
        "  oifname \"" +
            rs + "\" masquerade\\n }\\n}\\n' | ip netns exec " + Router + " nft -f -",
        C + "addr add 198.19.0.1/24 dev " + c,
        C + "-6 addr add 2001:db8:2::1/64 dev " + c + " nodad",
        C + "link set lo up",
        C + "link set " + c + " up",
        C + "route add default via 198.19.0.254",
        C + "-6 route add default via 2001:db8:2::fe",
    };
    for (const std::string& step : steps)
      if (!Run(step)) return "setting up the network failed at: " + step;
    return {};
  }

  std::string Server, Router, Client;
};

// Runs the calling thread in a namespace while it lives; sockets made meanwhile stay in it.
class TInNamespace {
public:
  explicit TInNamespace(const std::string& aName) {
    FSaved = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/var/run/netns/" + aName).c_str(), O_RDONLY | O_CLOEXEC);
    FEntered = FSaved >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
  }
  ~TInNamespace() {
    if (FEntered && setns(FSaved, CLONE_NEWNET) != 0) std::abort(); // the test would go astray
    if (FSaved >= 0) close(FSaved);
  }
  bool Entered() const { return FEntered; }

private:
  int FSaved = -1;
  bool FEntered = false;
};

// ---- STUN --------------------------------------------------------------------------------

struct TAddress {
  std::string IP;
  uint16_t Port = 0;
  bool operator==(const TAddress&) const = default;
};

std::ostream& operator<<(std::ostream& aOut, const TAddress& aAddress) {
  return aOut << aAddress.IP << " port " << aAddress.Port;
}

TlynBytes Request(uint8_t aId) {
  TlynBytes bytes = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  for (int i = 0; i < 12; ++i)
    bytes.push_back(static_cast<uint8_t>(aId + i));
  return bytes;
}

// The address attributes of an answer, by type; XOR-MAPPED-ADDRESS is decoded.
struct TAnswer {
  std::optional<TAddress> Mapped, Origin, Source;
  std::vector<TAddress> Other;
};

TAnswer ReadAnswer(const TlynBytes& aBytes) {
  TAnswer answer;
  for (size_t at = 20; at + 4 <= aBytes.size();) {
    const uint16_t type = static_cast<uint16_t>(aBytes[at] << 8 | aBytes[at + 1]);
    const size_t length = static_cast<size_t>(aBytes[at + 2] << 8 | aBytes[at + 3]);
    const uint8_t* value = aBytes.data() + at + 4;
    if (at + 4 + length > aBytes.size()) break;
    if ((type == 0x0020 || type == 0x802B || type == 0x0004 || type == 0x802C) && length >= 8) {
      const bool xored = type == 0x0020;
      uint8_t raw[18];
      std::memcpy(raw, value + 2, std::min<size_t>(length - 2, sizeof raw));
      // The port is masked with the cookie's first half, the address with the cookie and then
      // the transaction id.
      if (xored)
        for (size_t i = 0; i < length - 2 && i < sizeof raw; ++i)
          raw[i] ^= aBytes[4 + (i < 2 ? i : i - 2)];
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(value[1] == 2 ? AF_INET6 : AF_INET, raw + 2, text, sizeof text);
      const TAddress address{text, static_cast<uint16_t>(raw[0] << 8 | raw[1])};
      if (type == 0x0020) answer.Mapped = address;
      if (type == 0x802B) answer.Origin = address;
      if (type == 0x0004) answer.Source = address;
      if (type == 0x802C) answer.Other.push_back(address);
    }
    at += 4 + ((length + 3) & ~size_t{3});
  }
  return answer;
}

// A client socket on the client host, connected to aIP:cPort: only answers from there reach
// it. Returns the answer, or nothing after two seconds.
class TClient {
public:
  TClient(const TNetwork& aNetwork, const std::string& aIP) {
    TInNamespace inClient(aNetwork.Client);
    const bool v6 = aIP.find(':') != std::string::npos;
    FSocket = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage to{};
    socklen_t length;
    if (v6) {
      auto& a = reinterpret_cast<sockaddr_in6&>(to);
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(cPort);
      inet_pton(AF_INET6, aIP.c_str(), &a.sin6_addr);
      length = sizeof a;
    } else {
      auto& a = reinterpret_cast<sockaddr_in&>(to);
      a.sin_family = AF_INET;
      a.sin_port = htons(cPort);
      inet_pton(AF_INET, aIP.c_str(), &a.sin_addr);
      length = sizeof a;
    }
    FConnected = inClient.Entered() && FSocket >= 0 &&
                 connect(FSocket, reinterpret_cast<sockaddr*>(&to), length) == 0;
  }
  ~TClient() {
    if (FSocket >= 0) close(FSocket);
  }

  std::optional<TlynBytes> Exchange(const TlynBytes& aRequest) {
    if (!FConnected || send(FSocket, aRequest.data(), aRequest.size(), 0) < 0) return {};
    pollfd wait{FSocket, POLLIN, 0};
    if (poll(&wait, 1, 2000) != 1) return {};
    TlynBytes answer(2048);
    const ssize_t n = recv(FSocket, answer.data(), answer.size(), 0);
    if (n < 0) return {};
    answer.resize(static_cast<size_t>(n));
    return answer;
  }

private:
  int FSocket = -1;
  bool FConnected = false;
};

// The headless program run on the server host, listening on aHost:cPort; killed at the end.
// A child starts in the network namespace of the thread that starts it.
class TServerProgram {
public:
  TServerProgram(const TNetwork& aNetwork, const std::string& aHost) {
    const TInNamespace server(aNetwork.Server);
    if (!server.Entered()) return;
    // The full answers, which name the address the request reached in RESPONSE-ORIGIN.
    FProgram.emplace(Path(), std::vector<std::string>{"--headless", "--host", aHost, "--port",
                                                      std::to_string(cPort), "--answers", "full"});
  }

  static std::string Path() { return LYN_BINARY_DIR "/app/lynstun/lynstun"; }

  // Waits up to five seconds for the line that reports the binding.
  bool Listening() {
    if (!FProgram) return false;
    if (FProgram->WaitForErr("listening on")) return true;
    std::fprintf(stderr, "program output: %s%s\n", FProgram->Out().c_str(),
                 FProgram->Err().c_str());
    return false;
  }

private:
  std::optional<lyn::test::TProgram> FProgram;
};

// ---- Tests ---------------------------------------------------------------------------------

class WildcardBindings : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Network = new TNetwork;
    Reason = new std::string(Network->Build());
  }
  static void TearDownTestSuite() {
    delete Network;
    delete Reason;
    Network = nullptr;
    Reason = nullptr;
  }
  void SetUp() override {
    if (!Reason->empty()) GTEST_SKIP() << *Reason;
  }

  // Starts aServer on the server host with the given bindings (none: the component's default).
  static bool Start(TlynSTUNServer& aServer, const std::vector<std::string>& aBindings) {
    TInNamespace inServer(Network->Server);
    if (!inServer.Entered()) return false;
    aServer.SetPort(cPort);
    for (const std::string& ip : aBindings) {
      TIdSocketHandle* binding = aServer.Bindings()->Add();
      binding->SetIP(ip);
      binding->SetPort(cPort);
      binding->SetIPVersion(ip.find(':') != std::string::npos ? Id_IPv6 : Id_IPv4);
    }
    aServer.SetActive(true);
    return aServer.Active();
  }

  // Asks aIP through the NAT and checks the answer names aIP as its origin.
  static void ExpectAnsweredFrom(const std::string& aIP, uint8_t aId) {
    SCOPED_TRACE("asking " + aIP);
    TClient client(*Network, aIP);
    const std::optional<TlynBytes> bytes = client.Exchange(Request(aId));
    ASSERT_TRUE(bytes) << "no answer came back through the NAT";
    const TAnswer answer = ReadAnswer(*bytes);
    const bool v6 = aIP.find(':') != std::string::npos;
    ASSERT_TRUE(answer.Mapped);
    // The client is seen behind the router's address.
    EXPECT_EQ(answer.Mapped->IP, v6 ? "2001:db8:1::fe" : "198.18.0.254");
    EXPECT_EQ(answer.Origin, (TAddress{aIP, cPort}));
    // SOURCE-ADDRESS only answers requests without the magic cookie.
    EXPECT_FALSE(answer.Source);
    EXPECT_TRUE(answer.Other.empty()) << "OTHER-ADDRESS " << answer.Other[0];
  }

  static TNetwork* Network;
  static std::string* Reason;
};

TNetwork* WildcardBindings::Network = nullptr;
std::string* WildcardBindings::Reason = nullptr;

TEST_F(WildcardBindings, EachAddressOfTheHostAnswersForItself) {
  struct Case {
    const char* Binding;
    const char* First;
    const char* Second;
  };
  for (const Case& c : {Case{"0.0.0.0", "198.18.0.1", "198.18.0.2"},
                        Case{"::", "2001:db8:1::1", "2001:db8:1::2"}}) {
    SCOPED_TRACE(c.Binding);
    TlynSTUNServer server;
    ASSERT_TRUE(Start(server, {c.Binding}));
    ExpectAnsweredFrom(c.Second, 1);
    ExpectAnsweredFrom(c.First, 2);
    ExpectAnsweredFrom(c.Second, 3);
  }
}

// Without bindings the component listens on every address of both families; an answer names
// neither a wildcard nor the other family's binding as OTHER-ADDRESS.
TEST_F(WildcardBindings, TheDefaultBindingsAnswerOnEveryAddressOfBothFamilies) {
  TlynSTUNServer server;
  ASSERT_TRUE(Start(server, {}));
  ASSERT_EQ(server.Bindings()->Count(), 2);
  for (const char* ip : {"198.18.0.1", "198.18.0.2", "2001:db8:1::1", "2001:db8:1::2"})
    ExpectAnsweredFrom(ip, 4);
}

// A binding to one address answers as it always did, byte for byte the answer the wildcard
// binding gives for that address, and asks the system for no destination addresses.
TEST_F(WildcardBindings, ASpecificBindingAnswersAsTheWildcardDoesAndLearnsNothing) {
  for (const char* ip : {"198.18.0.2", "2001:db8:1::2"}) {
    SCOPED_TRACE(ip);
    TClient client(*Network, ip);
    std::optional<TlynBytes> fromWildcard, fromSpecific;
    {
      TlynSTUNServer server;
      ASSERT_TRUE(
          Start(server, {std::string(ip).find(':') != std::string::npos ? "::" : "0.0.0.0"}));
      fromWildcard = client.Exchange(Request(5));
    }
    {
      TlynSTUNServer server;
      ASSERT_TRUE(Start(server, {ip}));
      const TIdSocketHandle* binding = server.Bindings()->Items(0);
      int value = -1;
      socklen_t length = sizeof value;
      const bool v6 = binding->IPVersion() == Id_IPv6;
      ASSERT_EQ(getsockopt(binding->Handle(), v6 ? IPPROTO_IPV6 : IPPROTO_IP,
                           v6 ? IPV6_RECVPKTINFO : IP_PKTINFO, &value, &length),
                0);
      EXPECT_EQ(value, 0);
      fromSpecific = client.Exchange(Request(5));
    }
    ASSERT_TRUE(fromWildcard);
    ASSERT_TRUE(fromSpecific);
    EXPECT_EQ(*fromSpecific, *fromWildcard);
    EXPECT_EQ(ReadAnswer(*fromSpecific).Origin, (TAddress{ip, cPort}));
  }
}

// The program listens on every address with --host 0.0.0.0 or --host :: as the component does.
TEST_F(WildcardBindings, TheHeadlessProgramAnswersFromTheAddressAsked) {
  if (!std::filesystem::exists(TServerProgram::Path())) GTEST_SKIP() << "the program is not built";
  struct Case {
    const char* Host;
    const char* Asked;
  };
  for (const Case& c : {Case{"0.0.0.0", "198.18.0.2"}, Case{"::", "2001:db8:1::2"}}) {
    SCOPED_TRACE(c.Host);
    TServerProgram program(*Network, c.Host);
    ASSERT_TRUE(program.Listening());
    ExpectAnsweredFrom(c.Asked, 6);
  }
}

} // namespace
