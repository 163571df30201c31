// The built lynstun program run without a window, as an operator runs it: its log on standard
// output, answers on the wire, its exit on SIGINT and SIGTERM, and its refusals of bad values.
#include "headless_program.h"
#include "stun_test_client.h"

#include "lynSTUN_SharedSecret.h"
#include "lynSTUN_Helpers.h"
#include "lynSTUN_Types.h"
#include "lynTest_RawSocket.h"
#include "lynTest_SmallTmpfs.h"
#include "lynTest_StreamClient.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <functional>
#include <iterator>
#include <poll.h>
#include <regex>
#include <sstream>
#include <spawn.h>
#include <string>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace lyn;
using lyn::test::TStunTestClient;
using namespace lyn::test::headless;

namespace {

class TempFile {
public:
  explicit TempFile(const std::string& aContent) {
    char name[] = "/tmp/lynstun-test-XXXXXX";
    close(mkstemp(name));
    FPath = name;
    Write(aContent);
  }
  ~TempFile() { std::remove(FPath.c_str()); }
  void Write(const std::string& aContent) const { std::ofstream(FPath) << aContent; }
  const std::string& Path() const { return FPath; }

private:
  std::string FPath;
};

std::string MintedPassword(const std::string& aSecret, const std::string& aUser) {
  return SharedSecretPassword(aSecret, aUser);
}

std::string FutureUser(const std::string& aName) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count() + 3600) +
         ":" + aName;
}

// Sends aCount Binding requests without credentials in rounds of a few dozen, reading the
// answers of each round before the next, so that nothing piles up in the socket buffers.
// Returns how many were answered 401.
int Flood(uint16_t aPort, int aCount) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(aPort);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  int refused = 0;
  for (int sent = 0; sent < aCount;) {
    const int round = std::min(64, aCount - sent);
    for (int i = 0; i < round; ++i, ++sent) {
      std::memcpy(request + 8, &sent, sizeof sent);
      sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    for (int i = 0; i < round; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) break;
      uint8_t answer[1500];
      const ssize_t n = recv(fd, answer, sizeof answer, 0);
      if (n >= 20 && answer[0] == 0x01 && answer[1] == 0x11) ++refused;
    }
  }
  close(fd);
  return refused;
}

} // namespace

TEST(HeadlessProgram, ServesAndStopsOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Program p({"--headless", "--port", "0"});
    uint16_t port = p.ListeningPort();
    ASSERT_NE(port, 0) << p.Err();
    ASSERT_TRUE(p.WaitFor([&] { return p.Out() == "#start server\n"; })) << p.Out();

    TStunTestClient client;
    client.SendBinding(port);
    auto a = client.Receive(3000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Class, stmcResponseSuccess);
    EXPECT_EQ(a->MappedPort, client.LocalPort());

    p.Signal(sig);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.Out(), "#start server\n#stop server\n");
  }
}

TEST(HeadlessProgram, LongTermUsersFromFile) {
  char path[] = "/tmp/lynstun-users-XXXXXX";
  close(mkstemp(path));
  std::ofstream(path) << "# operators of the lab\n\nann:s3cret\nbob:other\n";
  Program p({"--headless", "--port", "0", "--long-term", "--users", path, "--realm", "Lab"});
  uint16_t port = p.ListeningPort();
  ASSERT_NE(port, 0) << p.Err();
  TStunTestClient client;

  client.SendBinding(port);
  auto challenge = client.Receive(3000);
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->ErrorCode, 401);
  EXPECT_EQ(challenge->Realm, "Lab");
  ASSERT_FALSE(challenge->Nonce.empty());

  client.SendBindingWithCredentials(port, "ann", "Lab", challenge->Nonce, "s3cret");
  auto ok = client.Receive(3000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Class, stmcResponseSuccess);

  // A wrong password is refused with a fresh challenge, and still logged.
  client.SendBindingWithCredentials(port, "ann", "Lab", challenge->Nonce, "guess");
  auto refused = client.Receive(3000);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ErrorCode, 401);
  EXPECT_EQ(refused->Realm, "Lab");
  EXPECT_FALSE(refused->Nonce.empty());
  EXPECT_TRUE(p.WaitFor([&] {
    return Contains(p.Out(), "#exception: Invalid Message Integrity\n");
  })) << p.Out();

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  std::remove(path);
}

// Every credential source refuses every name it does not hold, and its own user with an empty
// password: on the wire, against the program. The right credentials get a signed answer.
TEST(HeadlessProgram, NoCredentialSourceLetsAnEmptyPasswordIn) {
  TempFile users("# operators\nann:s3cret\n");
  const std::string minted = FutureUser("ann");
  const struct {
    const char* Source;
    std::vector<std::string> Args;
    std::string User;     // the user that logs in
    std::string Password; // with this password
  } sources[] = {
      {"--user", {"--user", "ann:s3cret"}, "ann", "s3cret"},
      {"--users", {"--users", users.Path()}, "ann", "s3cret"},
      {"--auth-secret",
       {"--auth-secret", "north-wind"},
       minted,
       MintedPassword("north-wind", minted)},
  };
  const std::string names[] = {"nobody", "", "Ann", std::string("ann\0", 4), "ann", minted};
  for (const auto& source : sources) {
    SCOPED_TRACE(source.Source);
    std::vector<std::string> args = {"--headless", "--port", "0", "--long-term"};
    args.insert(args.end(), source.Args.begin(), source.Args.end());
    Program p(args);
    const uint16_t port = p.ListeningPort();
    ASSERT_NE(port, 0) << p.Err();
    TStunTestClient client;
    client.SendBinding(port);
    auto challenge = client.Receive(3000);
    ASSERT_TRUE(challenge);
    ASSERT_EQ(challenge->ErrorCode, 401);
    for (const std::string& name : names) {
      SCOPED_TRACE("user '" + name + "'");
      client.SendBindingWithCredentials(port, name, challenge->Realm, challenge->Nonce, "");
      auto refused = client.Receive(3000);
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->ErrorCode, 401);
      EXPECT_FALSE(refused->Nonce.empty());
    }
    client.SendBindingWithCredentials(port, source.User, challenge->Realm, challenge->Nonce,
                                      source.Password);
    auto ok = client.Receive(3000);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Class, stmcResponseSuccess);
    EXPECT_TRUE(ok->Signed);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
}

// Both listeners answer and raise events at the same time; every log line still comes out whole,
// and the exception lines are limited: the first of each second in full, then their number.
TEST(HeadlessProgram, ExceptionLinesStayWholeAndAreLimitedToOneASecond) {
  Program p({"--headless", "--bind", "127.0.0.1:0", "--bind", "127.0.0.1:0", "--long-term",
             "--user", "ann:s3cret", "--realm", "Lab", "--rate-limit", "0", "--reflection-budget",
             "0", "--reflection-budget-prefix", "0"});
  std::vector<uint16_t> ports = p.ListeningPorts(2);
  ASSERT_EQ(ports.size(), 2u) << p.Err();

  std::string nonce;
  {
    TStunTestClient client;
    client.SendBinding(ports[0]);
    auto challenge = client.Receive(3000);
    ASSERT_TRUE(challenge);
    nonce = challenge->Nonce;
  }
  constexpr int cPerBinding = 300;
  std::atomic<int> answered{0};
  auto send = [&](uint16_t aPort) {
    TStunTestClient client;
    for (int i = 0; i < cPerBinding; ++i) {
      client.SendBindingWithCredentials(aPort, "ann", "Lab", nonce, "guess");
      if (client.Receive(1000)) ++answered;
    }
  };
  const auto start = std::chrono::steady_clock::now();
  std::thread first(send, ports[0]), second(send, ports[1]);
  first.join();
  second.join();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(answered.load(), 2 * cPerBinding);

  p.WaitFor([&] { return false; }, 300);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  std::string rest = p.Out();
  ASSERT_EQ(rest.rfind("#start server\n", 0), 0u) << rest;
  const std::string stop = "#stop server\n";
  ASSERT_GE(rest.size(), stop.size());
  ASSERT_EQ(rest.substr(rest.size() - stop.size()), stop) << rest;
  static const std::regex suppressed("#exceptions suppressed: ([0-9]+)");
  int told = 0;
  long counted = 0;
  std::istringstream lines(rest);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line == "#exception: Invalid Message Integrity") {
      ++told;
      ++counted;
    } else if (std::regex_match(line, m, suppressed)) {
      counted += std::stol(m[1]);
    } else {
      EXPECT_TRUE(line == "#start server" || line == "#stop server") << line;
    }
  }
  // One in full for each second begun, the rest counted: every refusal is accounted for.
  EXPECT_GE(told, 1);
  EXPECT_LE(told, seconds + 2);
  EXPECT_EQ(counted, 2 * cPerBinding);
}

TEST(HeadlessProgram, AlternateServerRedirects) {
  Program p({"--headless", "--port", "0", "--alternate", "127.0.0.1:3479"});
  uint16_t port = p.ListeningPort();
  ASSERT_NE(port, 0) << p.Err();
  TStunTestClient client;
  client.SendBinding(port);
  auto a = client.Receive(3000);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Class, stmcResponseError);
  EXPECT_EQ(a->ErrorCode, 300);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

#if LYN_WITH_WINDOW
TEST(HeadlessProgram, RunsHeadlessByItselfWithoutDisplay) {
  Program p({"--port", "0"}, Program::dNone);
  ASSERT_NE(p.ListeningPort(), 0) << p.Err();
  EXPECT_TRUE(Contains(p.Err(), "lynstun: no display available, running headless\n")) << p.Err();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Out(), "#start server\n#stop server\n");
}

TEST(HeadlessProgram, ServerOptionsNeedHeadlessWhenTheWindowCanOpen) {
  Program p({"--port", "4000"}, Program::dOffscreen);
  EXPECT_EQ(p.Wait(), 2);
  EXPECT_TRUE(Contains(p.Err(), "lynstun: --port applies only without the window")) << p.Err();
}

#else
// A build without the window runs headless whatever the display, says so once, and never loads
// Qt.
TEST(HeadlessProgram, BuildWithoutWindowRunsHeadless) {
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "with --headless" : "without --headless");
    std::vector<std::string> args = {"--port", "0"};
    if (asked) args.insert(args.begin(), "--headless");
    Program p(args, Program::dOffscreen);
    uint16_t port = p.ListeningPort();
    ASSERT_NE(port, 0) << p.Err();
    ASSERT_TRUE(p.WaitFor([&] { return p.Out() == "#start server\n"; })) << p.Out();
    EXPECT_EQ(p.Maps().find("libQt"), std::string::npos);
    TStunTestClient client;
    client.SendBinding(port);
    auto a = client.Receive(3000);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->Class, stmcResponseSuccess);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_EQ(p.Out(), "#start server\n#stop server\n");
    const std::string note = "lynstun: built without the window, running headless\n";
    const size_t at = p.Err().find(note);
    if (asked) {
      EXPECT_EQ(at, std::string::npos) << p.Err();
    } else {
      ASSERT_EQ(at, 0u) << p.Err();
      EXPECT_EQ(p.Err().find(note, at + 1), std::string::npos) << p.Err();
    }
  }
}

#endif

TEST(HeadlessProgram, RefusesBadValuesWithStatus2) {
  TempFile config("headless\ncolour = red\n");
  TempFile repeated("headless\nrealm = A\nrealm = B\n");
  TempFile bom("\xEF\xBB\xBFheadless\nport = x\n");
  // A link planted where the traffic log goes is not followed.
  char dir[] = "/tmp/lynstun-link-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string link = std::string(dir) + "/traffic.log";
  ASSERT_EQ(symlink(config.Path().c_str(), link.c_str()), 0);
  struct TCase {
    std::vector<std::string> Args;
    std::string Message;
  };
  const TCase cases[] = {
      {{"--headless", "--port", "abc"}, "lynstun: 'abc' is not a valid integer value\n"},
      {{"--headless", "--long-term"}, "lynstun: --long-term needs at least one user"},
      {{"--headless", "--stale-nonce", "soon"}, "lynstun: --stale-nonce: 'soon'"},
      {{"--headless", "--rate-limit", "-1"}, "lynstun: --rate-limit: '-1'"},
      {{"--headless", "--metrics", "9478"}, "lynstun: --metrics: '9478' is not of the form"},
      {{"--headless", "--log-file", "/nonexistent-dir/traffic.log"},
       "lynstun: --log-file: cannot open '/nonexistent-dir/traffic.log'"},
      {{"--config", config.Path()}, "lynstun: " + config.Path() + ":2: unknown option 'colour'"},
      {{"--headless", "--port", "0", "--log-file", link},
       "lynstun: --log-file: cannot open '" + link + "': it is a symbolic link"},
      {{"--headless", "--host", "127.0.0.1", "--bind", "127.0.0.1:0"},
       "lynstun: --host sets the single binding, which --bind replaces"},
      {{"--headless", "--other-host", "127.0.0.2", "--other-port", "3479", "--advertise",
        "203.0.113.1,203.0.113.1"},
       "lynstun: --advertise: '203.0.113.1' is the same address as the first"},
      {{"--headless", "--other-host", "127.0.0.2", "--other-port", "3479", "--minimal-answers"},
       "lynstun: --minimal-answers leaves out OTHER-ADDRESS"},
      {{"--config", repeated.Path()},
       "lynstun: " + repeated.Path() + ":3: realm is given more than once (first at " +
           repeated.Path() + ":2)"},
      // The mark is skipped: the first line reads as headless, the fault is on line 2.
      {{"--config", bom.Path()}, "lynstun: " + bom.Path() + ":2: 'x' is not a valid integer"},
      {{"--headless", "--nonce-secret-file", "/dev/urandom"},
       "lynstun: --nonce-secret-file: '/dev/urandom' is larger than 1 MB"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args.back());
    Program p(c.Args);
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_TRUE(Contains(p.Err(), c.Message)) << p.Err();
    EXPECT_EQ(p.Out(), "");
    // --check-config refuses the same with the same words.
    std::vector<std::string> checked = {"--check-config"};
    checked.insert(checked.end(), c.Args.begin(), c.Args.end());
    Program check(checked);
    EXPECT_EQ(check.Wait(), 2);
    EXPECT_EQ(check.Err(), p.Err());
  }
  unlink(link.c_str());
  rmdir(dir);
}

// --check-config reads the options, the config file and the files they name, binds nothing,
// and answers 0, or 2 with the message a start would print.
TEST(HeadlessProgram, CheckConfigAnswersAsAStartWould) {
  const lyn::test::TRawSocket holder; // a start on this port would fail; a check binds nothing
  ASSERT_TRUE(holder.Bound());
  const std::string port = std::to_string(holder.Port());
  TempFile secret("first-secret\nsecond-secret\n");
  TempFile good("# shipped\nport = " + port + "\nmetrics = 127.0.0.1:" + port +
                "\nlong-term\nauth-secret-file = " + secret.Path() +
                "\nnonce-secret-file = " + secret.Path() + "\nminimal-answers\n");
  TempFile badOption("port = " + port + "\nthreads = many\n");
  TempFile missingSecret("long-term\nauth-secret-file = /nonexistent-dir/auth-secret\n");
  struct TCase {
    const char* Name;
    std::vector<std::string> Args;
    int Status;
    std::string Message; // on standard error, or standard output for status 0
  };
  const TCase cases[] = {
      {"good", {"--config", good.Path()}, 0, "lynstun: the configuration is valid\n"},
      {"good, with the command line's options",
       {"--headless", "--config", good.Path(), "--threads", "2"},
       0,
       "lynstun: the configuration is valid\n"},
      {"bad option",
       {"--config", badOption.Path()},
       2,
       "lynstun: " + badOption.Path() + ":2: --threads: 'many' is not a whole number"},
      {"bad file",
       {"--config", "/nonexistent-dir/lynstun.conf"},
       2,
       "lynstun: --config: cannot read '/nonexistent-dir/lynstun.conf': No such file"},
      {"missing secret file",
       {"--config", missingSecret.Path()},
       2,
       "lynstun: " + missingSecret.Path() +
           ":2: --auth-secret-file: cannot read '/nonexistent-dir/auth-secret'"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> args = {"--check-config"};
    args.insert(args.end(), c.Args.begin(), c.Args.end());
    Program check(args, Program::dNone);
    EXPECT_EQ(check.Wait(), c.Status);
    EXPECT_EQ((c.Status == 0 ? check.Out() : check.Err()).rfind(c.Message, 0), 0u)
        << check.Out() << check.Err();
    if (c.Status == 0) {
      EXPECT_EQ(check.Err(), "");
      continue;
    }
    Program start(c.Args, Program::dNone);
    EXPECT_EQ(start.Wait(), c.Status);
    EXPECT_EQ(start.Err(), check.Err());
  }
}

// A start that cannot bind ends with status 1 and says why, as the system tells it.
TEST(HeadlessProgram, BindFailuresEndWithStatus1AndTheReason) {
  const lyn::test::TRawSocket holder;
  ASSERT_TRUE(holder.Bound());
  const struct {
    const char* Name;
    std::string Port;
    std::string Reason;
    bool Skip;
  } cases[] = {
      {"port in use", std::to_string(holder.Port()),
       "Could not bind socket. Address already in use", false},
      // Ports below 1024 need a privilege root has.
      {"privileged port", "1", "Could not bind socket. Permission denied", geteuid() == 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Skip) {
      std::printf("[ SKIPPED  ] %s: root may bind it\n", c.Name);
      continue;
    }
    Program p({"--headless", "--port", c.Port});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Out(), "#exception: Could not start the server on 127.0.0.1:" + c.Port + ": " +
                           c.Reason + "\n");
  }
}

TEST(HeadlessProgram, VersionAndHelp) {
  Program version({"--version"});
  EXPECT_EQ(version.Wait(), 0);
  EXPECT_EQ(version.Out(), "lynstun 4.5.0\n");
  Program help({"--help"});
  EXPECT_EQ(help.Wait(), 0);
  EXPECT_TRUE(Contains(help.Out(), "--users FILE")) << help.Out();
  EXPECT_EQ(Contains(help.Out(), "This build has no window"), !LYN_WITH_WINDOW) << help.Out();
}

// ---- Operations: metrics, readiness, the traffic log -----------------------------------------

namespace {

// The page read by the Prometheus client library's own parser: one "name labels value" line per
// sample, labels sorted. Empty when the parser refuses the page.
std::map<std::string, double> ParsedSamples(const std::string& aPage) {
  char path[] = "/tmp/lynstun-metrics-XXXXXX";
  close(mkstemp(path));
  std::ofstream(path) << aPage;
  const std::string command =
      std::string("/usr/bin/python3 -c 'import sys\n"
                  "from prometheus_client.parser import text_string_to_metric_families as parse\n"
                  "for f in parse(open(sys.argv[1]).read()):\n"
                  "  for s in f.samples:\n"
                  "    labels = \",\".join(k + \"=\" + v for k, v in sorted(s.labels.items()))\n"
                  "    print(s.name + \"{\" + labels + \"} \" + repr(s.value))' ") +
      path;
  std::map<std::string, double> samples;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
      std::string text = line;
      const size_t space = text.rfind(' ');
      if (space != std::string::npos)
        samples[text.substr(0, space)] = std::stod(text.substr(space));
    }
    if (pclose(pipe) != 0) samples.clear();
  }
  unlink(path);
  return samples;
}

// A datagram of 20 bytes that is no STUN header: each one earns a 400.
std::vector<uint8_t> NoHeader() {
  std::vector<uint8_t> bytes(20, 0x41);
  bytes[0] = 0xFF;
  return bytes;
}

// A plain UDP socket on 127.0.0.1 for datagrams that are no STUN request.
class TRawUdp {
public:
  TRawUdp() {
    FHandle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FHandle, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  TRawUdp(const TRawUdp&) = delete;
  TRawUdp& operator=(const TRawUdp&) = delete;
  ~TRawUdp() { close(FHandle); }
  void Send(uint16_t aPort, const std::vector<uint8_t>& aBytes) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(aPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(FHandle, aBytes.data(), aBytes.size(), 0, reinterpret_cast<sockaddr*>(&addr),
           sizeof addr);
  }
  // The size of the next datagram within aTimeoutMs; -1 when none arrives.
  int ReceiveSize(int aTimeoutMs) {
    pollfd pfd{FHandle, POLLIN, 0};
    if (poll(&pfd, 1, aTimeoutMs) <= 0) return -1;
    char buffer[2048];
    return static_cast<int>(recv(FHandle, buffer, sizeof buffer, 0));
  }
  // Any datagram within aTimeoutMs.
  bool Receive(int aTimeoutMs) {
    pollfd pfd{FHandle, POLLIN, 0};
    if (poll(&pfd, 1, aTimeoutMs) <= 0) return false;
    char buffer[2048];
    return recv(FHandle, buffer, sizeof buffer, 0) >= 0;
  }

private:
  int FHandle = -1;
};

} // namespace

TEST(HeadlessProgram, MetricsPageParsesAndFollowsTraffic) {
  Program p({"--headless", "--port", "0", "--metrics", "127.0.0.1:0", "--rate-limit", "4",
             "--answers", "full"});
  const uint16_t port = p.ListeningPort();
  ASSERT_NE(port, 0) << p.Err();
  const uint16_t metricsPort = p.MetricsPort();
  ASSERT_NE(metricsPort, 0) << p.Err();

  std::map<std::string, double> before = ParsedSamples(HttpGet(metricsPort, "/metrics"));
  ASSERT_FALSE(before.empty()) << HttpGet(metricsPort, "/metrics");
  EXPECT_EQ(before["lynstun_requests_total{class=request,method=binding}"], 0);
  EXPECT_EQ(before["lynstun_nonces{}"], 0);
  EXPECT_EQ(HttpGet(metricsPort, "/other"), "");

  // One Binding request and ten datagrams that each earn a 400, of which the limit lets four go.
  TStunTestClient client;
  client.SendBinding(port);
  ASSERT_TRUE(client.Receive(3000));
  TRawUdp raw;
  for (int i = 0; i < 10; ++i)
    raw.Send(port, NoHeader());
  std::map<std::string, double> after;
  ASSERT_TRUE(p.WaitFor([&] {
    after = ParsedSamples(HttpGet(metricsPort, "/metrics"));
    return after["lynstun_answers_total{code=400}"] +
               after["lynstun_dropped_total{reason=rate_limited}"] >=
           10;
  })) << HttpGet(metricsPort, "/metrics");
  EXPECT_EQ(after["lynstun_requests_total{class=request,method=binding}"], 1);
  EXPECT_EQ(after["lynstun_answers_total{code=200}"], 1);
  EXPECT_EQ(after["lynstun_answers_total{code=400}"], 4);
  EXPECT_EQ(after["lynstun_dropped_total{reason=rate_limited}"], 6);
  EXPECT_EQ(after["lynstun_dropped_total{reason=queue_full}"], 0);
  EXPECT_EQ(after["lynstun_bytes_received_total{}"], 20 + 10 * 20);
  EXPECT_GT(after["lynstun_bytes_sent_total{}"], 0);
  EXPECT_EQ(after["lynstun_listener_restarts_total{}"], 0);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// A headless run maps only what it uses: no Qt (the window is a program of its own), the HTTP
// module and its library only with --metrics, libsystemd only under a service manager.
// The probes of load balancers and orchestrators on the metrics address: /healthz while the main
// loop runs, /readyz while every binding listens.
TEST(HeadlessProgram, HealthAndReadinessBesideTheMetrics) {
  Program p({"--headless", "--bind", "127.0.0.1:0", "--bind", "127.0.0.1:0", "--threads", "2",
             "--metrics", "127.0.0.1:0"});
  ASSERT_EQ(p.ListeningPorts(2).size(), 2u) << p.Err();
  const uint16_t metricsPort = p.MetricsPort();
  ASSERT_NE(metricsPort, 0) << p.Err();
  const THttpAnswer health = HttpRequest(metricsPort, "/healthz");
  EXPECT_EQ(health.Status, 200);
  EXPECT_EQ(health.Body, "ok\n");
  const THttpAnswer ready = HttpRequest(metricsPort, "/readyz");
  EXPECT_EQ(ready.Status, 200);
  EXPECT_EQ(ready.Body, "ready\n");
  EXPECT_EQ(HttpRequest(metricsPort, "/ready").Status, 404);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

namespace {

// Takes the program's socket of 127.0.0.1:aPort away from its clients: a copy of it, taken from
// the process with pidfd_getfd, is connected to a port nobody uses, after which the socket
// accepts datagrams from there alone; the copy is closed again. False when the socket is not
// found or cannot be taken.
bool TakeSocketAway(pid_t aPid, uint16_t aPort) {
  std::ifstream table("/proc/net/udp");
  char local[16];
  std::snprintf(local, sizeof local, "0100007F:%04X", aPort);
  std::string line;
  std::string inode;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f(std::istream_iterator<std::string>(fields), {});
    if (f.size() > 9 && f[1] == local) inode = f[9];
  }
  if (inode.empty()) return false;
  const std::string wanted = "socket:[" + inode + "]";
  const std::string folder = "/proc/" + std::to_string(aPid) + "/fd";
  for (int fd = 0; fd < 1024; ++fd) {
    char target[64] = {};
    const std::string link = folder + "/" + std::to_string(fd);
    if (readlink(link.c_str(), target, sizeof target - 1) <= 0 || wanted != target) continue;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, aPid, 0));
    if (pidfd < 0) return false;
    const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    close(pidfd);
    if (copy < 0) return false;
    sockaddr_in nowhere{};
    nowhere.sin_family = AF_INET;
    nowhere.sin_port = htons(9); // discard: nothing sends from there
    nowhere.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = connect(copy, reinterpret_cast<sockaddr*>(&nowhere), sizeof nowhere) == 0;
    close(copy);
    return taken;
  }
  return false;
}

} // namespace

// With --watchdog the listener probes its binding: a socket taken away makes /readyz answer 503
// with the reason, and the watchdog's restart on a fresh socket makes it ready and answering
// again.
TEST(HeadlessProgram, ReadinessFollowsTheWatchdogWhenASocketIsTakenAway) {
  Program p({"--headless", "--port", "0", "--threads", "1", "--watchdog", "1", "--metrics",
             "127.0.0.1:0"});
  const uint16_t port = p.ListeningPort();
  ASSERT_NE(port, 0) << p.Err();
  const uint16_t metricsPort = p.MetricsPort();
  ASSERT_NE(metricsPort, 0) << p.Err();
  const auto readiness = [&](int aStatus, int aSeconds) {
    THttpAnswer answer;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(aSeconds);
    do {
      answer = HttpRequest(metricsPort, "/readyz");
      if (answer.Status == aStatus) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return answer;
  };
  ASSERT_EQ(readiness(200, 3).Status, 200);

  ASSERT_TRUE(TakeSocketAway(p.Pid(), port));
  TStunTestClient lost;
  lost.SendBinding(port);
  EXPECT_FALSE(lost.Receive(300)); // the binding is gone for its clients
  const THttpAnswer notReady = readiness(503, 5);
  EXPECT_EQ(notReady.Status, 503);
  EXPECT_EQ(notReady.Body.rfind("not ready: the watchdog's probe of 127.0.0.1:" +
                                    std::to_string(port) + " is unanswered for ",
                                0),
            0u)
      << notReady.Body;

  // Three ticks without an answer restart the listener on a new socket of the same address.
  EXPECT_EQ(readiness(200, 10).Status, 200);
  TStunTestClient client;
  client.SendBinding(port);
  EXPECT_TRUE(client.Receive(3000));
  EXPECT_GE(ParsedSamples(HttpGet(metricsPort, "/metrics"))["lynstun_listener_restarts_total{}"],
            1);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(HeadlessProgram, LoadsOnlyWhatItUses) {
  Program plain({"--headless", "--port", "0"}, Program::dOffscreen);
  ASSERT_NE(plain.ListeningPort(), 0) << plain.Err();
  const std::string maps = plain.Maps();
  for (const char* library : {"libQt", "lynstun-http.so", "libcpp-httplib", "libsystemd"})
    EXPECT_EQ(maps.find(library), std::string::npos) << library;

  Program metrics({"--headless", "--port", "0", "--metrics", "127.0.0.1:0"});
  ASSERT_NE(metrics.ListeningPort(), 0) << metrics.Err();
  ASSERT_TRUE(metrics.WaitFor([&] { return Contains(metrics.Err(), "/metrics"); }))
      << metrics.Err();
  EXPECT_NE(metrics.Maps().find("lynstun-http.so"), std::string::npos);
  EXPECT_EQ(metrics.Maps().find("libsystemd"), std::string::npos);

  for (Program* p : {&plain, &metrics}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0);
  }
}

// A metrics port another instance serves is refused, so scrapes never land on the wrong one.
TEST(HeadlessProgram, MetricsPortInUseEndsWithStatus1) {
  Program first({"--headless", "--port", "0", "--metrics", "127.0.0.1:0"});
  const uint16_t metricsPort = first.MetricsPort();
  ASSERT_NE(metricsPort, 0) << first.Err();
  const std::string endpoint = "127.0.0.1:" + std::to_string(metricsPort);

  Program second({"--headless", "--port", "0", "--metrics", endpoint});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_TRUE(Contains(second.Err(), "lynstun: --metrics: cannot listen on " + endpoint + ": "))
      << second.Err();
  EXPECT_TRUE(Contains(second.Out(), "#stop server")) << second.Out();

  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

TEST(HeadlessProgram, TellsTheServiceManagerReadyStoppingAndWatchdog) {
  char dir[] = "/tmp/lynstun-notify-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/notify";
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Messages until one holds aPart, or "" after 5 s.
  std::vector<std::string> seen;
  auto await = [&](const std::string& aPart) {
    for (int i = 0; i < 500; ++i) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 10) <= 0) continue;
      char buffer[512];
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) continue;
      seen.emplace_back(buffer, static_cast<size_t>(n));
      if (Contains(seen.back(), aPart)) return seen.back();
    }
    return std::string();
  };

  Program p({"--headless", "--port", "0"}, Program::dInherit,
            {"NOTIFY_SOCKET=" + path, "WATCHDOG_USEC=200000"});
  const uint16_t port = p.ListeningPort();
  ASSERT_NE(port, 0) << p.Err();
  EXPECT_EQ(await("READY=1"), "READY=1\nSTATUS=listening on 127.0.0.1:" + std::to_string(port) +
                                  ", tcp 127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(await("WATCHDOG=1"), "WATCHDOG=1");
  p.Signal(SIGTERM);
  EXPECT_EQ(await("STOPPING=1"), "STOPPING=1");
  EXPECT_EQ(p.Wait(), 0);
  close(fd);
  unlink(path.c_str());
  rmdir(dir);
}

TEST(HeadlessProgram, TrafficLogLinesCannotBeForgedAndFollowRotation) {
  char dir[] = "/tmp/lynstun-log-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/traffic.log";
  auto read = [](const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  auto lines = [](const std::string& aText) {
    size_t count = 0;
    for (size_t at = 0; (at = aText.find('\n', at)) != std::string::npos; ++at)
      ++count;
    return count;
  };
  Program p(
      {"--headless", "--port", "0", "--log-file", path, "--rate-limit", "0", "--answers", "full"});
  const uint16_t port = p.ListeningPort();
  ASSERT_NE(port, 0) << p.Err();

  // A datagram with line breaks and a line of the log's own shape: one "Recv" line, one "Sent"
  // line for its 400, nothing else.
  const std::string forged = "x\r\nRecv 2025-12-08 11:35:02.123: forged\r\n";
  TRawUdp raw;
  raw.Send(port, std::vector<uint8_t>(forged.begin(), forged.end()));
  ASSERT_TRUE(raw.Receive(3000));
  TStunTestClient client;
  ASSERT_TRUE(p.WaitFor([&] { return lines(read(path)) >= 2; }, 3000)) << read(path);
  const std::string first = read(path);
  EXPECT_EQ(lines(first), 2u) << first;
  EXPECT_TRUE(Contains(first, ": x\\r\\nRecv 2025-12-08 11:35:02.123: forged\\r\\n\r\n")) << first;

  // Moved away, as log rotation does, then SIGHUP: the next lines go to a new file of the name.
  const std::string rotated = path + ".1";
  ASSERT_EQ(rename(path.c_str(), rotated.c_str()), 0);
  p.Signal(SIGHUP);
  bool moved = false;
  for (int attempt = 0; attempt < 50 && !moved; ++attempt) {
    client.SendBinding(port);
    ASSERT_TRUE(client.Receive(3000));
    moved = p.WaitFor([&] { return lines(read(path)) >= 2; }, 100);
  }
  EXPECT_TRUE(moved) << "no line in the new file";
  EXPECT_EQ(read(rotated).substr(0, first.size()), first);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  unlink(path.c_str());
  unlink(rotated.c_str());
  rmdir(dir);
}

TEST(HeadlessProgram, MintedCredentialsAndASharedNonceSecret) {
  TempFile nonceSecret("# both instances\nnonce-key-2\n");
  TempFile authSecrets("new-secret\nold-secret\n");
  const std::vector<std::string> args = {"--headless",
                                         "--port",
                                         "0",
                                         "--long-term",
                                         "--auth-secret-file",
                                         authSecrets.Path(),
                                         "--nonce-secret-file",
                                         nonceSecret.Path()};
  Program a(args), b(args);
  const uint16_t portA = a.ListeningPort(), portB = b.ListeningPort();
  ASSERT_NE(portA, 0) << a.Err();
  ASSERT_NE(portB, 0) << b.Err();

  TStunTestClient client;
  client.SendBinding(portA);
  auto challenge = client.Receive(3000);
  ASSERT_TRUE(challenge);
  ASSERT_EQ(challenge->ErrorCode, 401);

  // The nonce from one instance, credentials minted with the older secret, sent to the other.
  const std::string user = FutureUser("web-client");
  client.SendBindingWithCredentials(portB, user, challenge->Realm, challenge->Nonce,
                                    MintedPassword("old-secret", user));
  auto ok = client.Receive(3000);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Class, stmcResponseSuccess);
  EXPECT_EQ(ok->MappedPort, client.LocalPort());

  // An instance with a random nonce secret of its own does not take it.
  Program c({"--headless", "--port", "0", "--long-term", "--auth-secret-file", authSecrets.Path()});
  const uint16_t portC = c.ListeningPort();
  ASSERT_NE(portC, 0) << c.Err();
  client.SendBindingWithCredentials(portC, user, challenge->Realm, challenge->Nonce,
                                    MintedPassword("old-secret", user));
  auto foreign = client.Receive(3000);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->ErrorCode, 401);

  for (Program* p : {&a, &b, &c}) {
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0);
  }
}

TEST(HeadlessProgram, SighupReloadsUsersAndKeepsThemWhenAFileBreaks) {
  TempFile users("ann:one\n");
  Program p({"--headless", "--port", "0", "--long-term", "--users", users.Path()});
  const uint16_t port = p.ListeningPort();
  ASSERT_NE(port, 0) << p.Err();
  TStunTestClient client;
  auto answer = [&](const std::string& aUser, const std::string& aPassword) {
    client.SendBinding(port);
    auto challenge = client.Receive(3000);
    if (!challenge) return -1;
    client.SendBindingWithCredentials(port, aUser, challenge->Realm, challenge->Nonce, aPassword);
    auto a = client.Receive(3000);
    return a ? a->ErrorCode : -1;
  };
  EXPECT_EQ(answer("bob", "two"), 401);

  users.Write("ann:one\nbob:two\n");
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitFor([&] { return Contains(p.Out(), "#reload\n"); })) << p.Out();
  EXPECT_EQ(answer("bob", "two"), 0);

  users.Write("ann:one\nbroken line\n");
  p.Signal(SIGHUP);
  ASSERT_TRUE(p.WaitFor([&] {
    return Contains(p.Out(), "#reload failed: --users: " + users.Path() + ":2: expected");
  })) << p.Out();
  EXPECT_EQ(answer("bob", "two"), 0);
  EXPECT_EQ(answer("ann", "one"), 0);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

TEST(HeadlessProgram, AFloodWithoutCredentialsLeavesMemoryFlat) {
  // Without the limit on error answers, which would answer this one source 100 times a second.
  // Nor a reflection budget, which would hold the answers to the one source to 8 KB a second.
  Program p({"--headless", "--port", "0", "--long-term", "--user", "ann:one", "--rate-limit", "0",
             "--reflection-budget", "0", "--reflection-budget-prefix", "0"});
  const uint16_t port = p.ListeningPort();
  ASSERT_NE(port, 0) << p.Err();
  // The first requests settle the allocator and the queues of the event dispatch.
  ASSERT_GT(Flood(port, 20'000), 19'000);
  const long before = RssKb(p.Pid());
  ASSERT_GT(Flood(port, 100'000), 95'000);
  const long after = RssKb(p.Pid());
  // Kept nonces would cost some 30 MB for these 100,000 challenges.
  EXPECT_LT(after - before, 8 * 1024) << before << " kB before, " << after << " kB after";
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// ---- STUN over TCP -----------------------------------------------------------------------------

namespace {

// CPU seconds the process has used.
double CpuSeconds(pid_t aPid) {
  std::ifstream in("/proc/" + std::to_string(aPid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

size_t OpenDescriptors(pid_t aPid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(aPid) + "/fd"))
    ++n;
  return n;
}

// Whether the server closes one of aClients within aTimeoutMs (what arrives meanwhile is read
// and dropped).
bool AnyClosedByServer(const std::vector<std::unique_ptr<lyn::test::TStreamClient>>& aClients,
                       int aTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
  std::vector<pollfd> fds;
  for (const auto& client : aClients)
    fds.push_back({client->Handle(), POLLIN, 0});
  while (std::chrono::steady_clock::now() < deadline) {
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (pollfd& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t n = recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
  }
  return false;
}

} // namespace

// ---- An environment that fails the program -------------------------------------------------

namespace {} // namespace

TEST(HeadlessProgram, AnswersOverTCPOnEveryBindingUnlessTold) {
  Program p({"--headless", "--port", "0"});
  const uint16_t port = p.ListeningPort();
  ASSERT_NE(port, 0) << p.Err();
  ASSERT_TRUE(p.WaitFor([&] { return Contains(p.Err(), "listening on tcp 127.0.0.1:"); }));
  EXPECT_TRUE(Contains(p.Err(), "listening on tcp 127.0.0.1:" + std::to_string(port) + "\n"));
  lyn::test::TStreamClient client(port);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send(StreamBinding()));
  EXPECT_EQ(MappedOf(StreamAnswer(client)), "127.0.0.1:" + std::to_string(client.LocalPort()));

  Program udpOnly({"--headless", "--port", "0", "--no-tcp"});
  const uint16_t udpPort = udpOnly.ListeningPort();
  ASSERT_NE(udpPort, 0) << udpOnly.Err();
  EXPECT_FALSE(Contains(udpOnly.Err(), "tcp"));
  EXPECT_FALSE(lyn::test::TStreamClient(udpPort).Connected());
  EXPECT_TRUE(UdpAnswers(udpPort));
}

TEST(HeadlessProgram, TCPOptionsRefuseBadValuesAndContradictions) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--tcp-max-connections", "0"}, "lynstun: --tcp-max-connections: '0'"},
      {{"--tcp-max-per-source", "many"}, "lynstun: --tcp-max-per-source: 'many'"},
      {{"--tcp-idle-timeout", "-5"}, "lynstun: --tcp-idle-timeout: '-5'"},
      {{"--proxy-protocol-from", "192.0.2.0/24,10.0.0.0/33"},
       "lynstun: --proxy-protocol-from: '10.0.0.0/33' is no address or address/prefix"},
      {{"--no-tcp", "--tcp-idle-timeout", "5"},
       "lynstun: --tcp-idle-timeout sets up TCP, which --no-tcp turns off"},
      {{"--no-tcp", "--proxy-protocol-from", "127.0.0.1"},
       "lynstun: --proxy-protocol-from sets up TCP, which --no-tcp turns off"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    std::vector<std::string> all = {"--headless", "--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    Program p(all);
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_TRUE(Contains(p.Err(), message)) << p.Err();
  }
}

TEST(HeadlessProgram, TCPHardeningKeepsUDPAnsweringAndMemoryBounded) {
  using lyn::test::TStreamClient;
  using TClients = std::vector<std::unique_ptr<TStreamClient>>;
  struct Row {
    const char* Name;
    std::vector<std::string> Args;
    // Opens the hostile connections (kept open in aClients while the row is checked), one of
    // which the server must close (which one, among connections past a limit, depends on which
    // event thread accepts first).
    std::function<void(uint16_t aPort, TClients& aClients)> Act;
    const char* Reason;
    bool LowDescriptorLimit;
  };
  const auto open = [](uint16_t aPort, TClients& aClients, int aCount, int aReceiveBuffer = 0) {
    for (int i = 0; i < aCount; ++i)
      aClients.push_back(std::make_unique<TStreamClient>(aPort, false, aReceiveBuffer));
  };
  const Row rows[] = {
      {"garbage",
       {},
       [&](uint16_t p, TClients& c) {
         open(p, c, 1);
         const std::string text = "GET / HTTP/1.1\r\n\r\n";
         c.back()->Send(reinterpret_cast<const uint8_t*>(text.data()), text.size());
       },
       "not_stun",
       false},
      {"slowloris",
       {},
       [&](uint16_t p, TClients& c) {
         open(p, c, 1);
         const std::vector<uint8_t> half = StreamBinding();
         c.back()->Send(half.data(), 11);
       },
       "deadline",
       false},
      {"a client that never reads",
       {},
       [&](uint16_t p, TClients& c) {
         open(p, c, 1, 2048);
         std::vector<uint8_t> many;
         for (int i = 0; i < 4000; ++i) {
           const std::vector<uint8_t> r = StreamBinding(static_cast<uint8_t>(i));
           many.insert(many.end(), r.begin(), r.end());
         }
         for (int round = 0; round < 50 && c.back()->Send(many); ++round) {
         }
       },
       "send_queue_full",
       false},
      {"beyond the limit per source",
       {"--tcp-max-per-source", "5"},
       [&](uint16_t p, TClients& c) { open(p, c, 6); },
       "max_per_source",
       false},
      {"beyond the connection limit",
       {"--tcp-max-connections", "5"},
       [&](uint16_t p, TClients& c) { open(p, c, 6); },
       "max_connections",
       false},
      {"out of descriptors", {}, [&](uint16_t p, TClients& c) { open(p, c, 8); }, "fd_limit", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    std::vector<std::string> args = {"--headless", "--port",    "0",          "--threads",
                                     "2",          "--metrics", "127.0.0.1:0"};
    args.insert(args.end(), row.Args.begin(), row.Args.end());
    Program p(args);
    const uint16_t port = p.ListeningPort();
    ASSERT_NE(port, 0) << p.Err();
    const uint16_t metrics = p.MetricsPort();
    ASSERT_NE(metrics, 0) << p.Err();
    ASSERT_TRUE(UdpAnswers(port));
    if (row.LowDescriptorLimit) {
      // Room for three more descriptors: two connections, then the limit.
      const rlim_t limit = OpenDescriptors(p.Pid()) + 2;
      const rlimit low{limit, limit};
      ASSERT_EQ(prlimit(p.Pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
    }
    const long rssBefore = RssKb(p.Pid());
    {
      TClients clients;
      row.Act(port, clients);
      EXPECT_TRUE(AnyClosedByServer(clients, 8000));
      // While the hostile connections are held: UDP answers, the process does not spin.
      EXPECT_TRUE(UdpAnswers(port));
      const double cpu = CpuSeconds(p.Pid());
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_LT(CpuSeconds(p.Pid()) - cpu, 0.2);
      EXPECT_LT(RssKb(p.Pid()) - rssBefore, 8 * 1024) << rssBefore << " kB before";
    }
    // Once they are gone, TCP answers again, and the page counts the reason.
    std::map<std::string, double> samples;
    ASSERT_TRUE(p.WaitFor([&] {
      samples = ParsedSamples(HttpGet(metrics, "/metrics"));
      return samples["lynstun_connections_closed_total{reason=" + std::string(row.Reason) + "}"] >=
             1;
    })) << HttpGet(metrics, "/metrics");
    TStreamClient fresh(port);
    ASSERT_TRUE(fresh.Send(StreamBinding()));
    EXPECT_FALSE(MappedOf(StreamAnswer(fresh)).empty());
    EXPECT_GE(samples["lynstun_connections_total{}"], 1);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
}

TEST(HeadlessProgram, ProxyProtocolFromTrustedBalancersOnly) {
  const std::string header = "PROXY TCP4 203.0.113.7 127.0.0.1 41000 3478\r\n";
  std::vector<uint8_t> stream(header.begin(), header.end());
  const std::vector<uint8_t> request = StreamBinding();
  stream.insert(stream.end(), request.begin(), request.end());

  Program trusting({"--headless", "--port", "0", "--proxy-protocol-from", "127.0.0.0/8"});
  const uint16_t port = trusting.ListeningPort();
  ASSERT_NE(port, 0) << trusting.Err();
  {
    lyn::test::TStreamClient client(port);
    ASSERT_TRUE(client.Send(stream));
    EXPECT_EQ(MappedOf(StreamAnswer(client)), "203.0.113.7:41000");
  }
  {
    // A trusted source must send the header.
    lyn::test::TStreamClient client(port);
    ASSERT_TRUE(client.Send(request));
    EXPECT_TRUE(client.ClosedByServer());
  }
  EXPECT_TRUE(UdpAnswers(port)); // datagrams never carry a header

  Program other({"--headless", "--port", "0", "--proxy-protocol-from", "192.0.2.0/24"});
  const uint16_t otherPort = other.ListeningPort();
  ASSERT_NE(otherPort, 0) << other.Err();
  lyn::test::TStreamClient client(otherPort);
  ASSERT_TRUE(client.Send(stream));
  EXPECT_TRUE(client.ClosedByServer()); // an untrusted header is not STUN
}

// Whatever keeps the traffic log from taking its lines, every request is answered; the lost
// lines are counted on the metrics page and told at most once a second.
TEST(HeadlessProgram, ATrafficLogThatCannotBeWrittenCostsNoAnswer) {
  char dir[] = "/tmp/lynstun-outage-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string base = dir;
  lyn::test::TSmallTmpfs full(base + "/full", 32);
  if (full.Mounted()) {
    // Filled up to the last block, so the server's first line finds no room.
    std::system(
        ("dd if=/dev/zero of='" + base + "/full/filler' bs=1k count=64 2>/dev/null").c_str());
  }
  struct TCase {
    const char* Name;
    std::string File;
    // Done after the start: what makes the file unwritable.
    std::function<void(Program&)> Break;
    const char* Reason;
    const char* Skip; // why the row cannot run here, or nullptr
  } cases[] = {
      {"/dev/full",
       "/dev/full",
       {},
       "No space left on device",
       access("/dev/full", W_OK) == 0 ? nullptr : "no writable /dev/full"},
      {"full filesystem",
       base + "/full/traffic.log",
       {},
       "No space left on device",
       full.Mounted() ? nullptr : "mounting a tmpfs needs root"},
      {"folder removed, then SIGHUP", base + "/logs/traffic.log",
       [&](Program& p) {
         std::system(("rm -rf '" + base + "/logs'").c_str());
         p.Signal(SIGHUP);
         p.WaitFor([&] { return Contains(p.Out(), "#reload\n"); });
       },
       "No such file or directory", nullptr},
      {"rotated to a file the server may not write", base + "/ro/traffic.log",
       [&](Program& p) {
         const std::string path = base + "/ro/traffic.log";
         rename(path.c_str(), (path + ".1").c_str());
         std::ofstream(path) << "";
         chmod(path.c_str(), 0444);
         p.Signal(SIGHUP);
         p.WaitFor([&] { return Contains(p.Out(), "#reload\n"); });
       },
       "Permission denied", geteuid() == 0 ? "root may write any file" : nullptr},
  };
  mkdir((base + "/logs").c_str(), 0755);
  mkdir((base + "/ro").c_str(), 0755);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Skip) {
      std::printf("[ SKIPPED  ] %s: %s\n", c.Name, c.Skip);
      continue;
    }
    Program p({"--headless", "--port", "0", "--log-file", c.File, "--metrics", "127.0.0.1:0"});
    const uint16_t port = p.ListeningPort();
    ASSERT_NE(port, 0) << p.Err();
    const uint16_t metrics = p.MetricsPort();
    ASSERT_NE(metrics, 0) << p.Err();
    if (c.Break) c.Break(p);
    TStunTestClient client;
    for (int i = 0; i < 20; ++i) {
      client.SendBinding(port);
      auto a = client.Receive(1000);
      ASSERT_TRUE(a) << "request " << i << " unanswered";
      EXPECT_EQ(a->Class, stmcResponseSuccess);
    }
    // Two lines for each request (a few of the first may have found room).
    EXPECT_GE(Sample(metrics, "lynstun_log_lines_dropped_total"), 30);
    EXPECT_EQ(Sample(metrics, "lynstun_answers_total{code=\"200\"}"), 20);
    EXPECT_GT(Sample(metrics, "lynstun_bytes_sent_total"), 0);
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    const std::string told = "#exception: Traffic log: 1 line lost. ";
    EXPECT_TRUE(Contains(p.Out(), told)) << p.Out();
    EXPECT_TRUE(Contains(p.Out(), c.Reason)) << p.Out();
    // Told once (the requests took less than a second), not for each line.
    EXPECT_EQ(p.Out().find(told), p.Out().rfind(told)) << p.Out();
  }
  std::system(("rm -rf '" + base + "/logs' '" + base + "/ro' '" + base + "/full/filler'").c_str());
}

// A standard output nobody reads fills up; the server goes on answering and SIGTERM still ends
// it at once.
TEST(HeadlessProgram, AStandardOutputNobodyReadsStopsNothing) {
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  // The smallest pipe the system makes, filled before the start: the first line blocks.
  fcntl(out[1], F_SETPIPE_SZ, 4096);
  fcntl(out[1], F_SETFL, O_NONBLOCK);
  const std::string filler(4096, 'x');
  while (write(out[1], filler.data(), filler.size()) > 0) {
  }
  fcntl(out[1], F_SETFL, 0);
  // Full answers: junk then draws an error answer the test can wait for.
  Program p({"--headless", "--port", "0", "--rate-limit", "0", "--answers", "full",
             "--reflection-budget", "0", "--reflection-budget-prefix", "0"},
            Program::dInherit, {}, out[1]);
  close(out[1]);
  const uint16_t port = p.ListeningPort();
  ASSERT_NE(port, 0) << p.Err();
  // Each of these earns an exception line as well as its answer.
  TRawUdp raw;
  for (int i = 0; i < 200; ++i) {
    raw.Send(port, NoHeader());
    ASSERT_TRUE(raw.Receive(1000)) << "datagram " << i << " unanswered";
  }
  for (int i = 0; i < 3; ++i) {
    p.Signal(SIGHUP);
    usleep(20000);
  }
  TStunTestClient client;
  client.SendBinding(port);
  ASSERT_TRUE(client.Receive(1000));
  const auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(3000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  close(out[0]);
}

// A SIGHUP during the start (a service manager's reload right after it) never ends the process.
// Each start reads its config file from a pipe, so it is caught in the middle of its start, on
// the busiest machine; before the program runs at all no program can catch a signal.
TEST(HeadlessProgram, ASighupDuringTheStartIsNoStop) {
  char dir[] = "/tmp/lynstun-hup-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/lynstun.conf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The config through the pipe, when the program has it open for reading.
  const auto feed = [&] {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = "headless\nport = 0\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written;
  };
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    Program p({"--config", fifo});
    // Until it waits for the pipe's writer.
    std::string waiting;
    for (int step = 0; step < 500 && waiting != "wait_for_partner"; ++step) {
      usleep(10000);
      std::ifstream in("/proc/" + std::to_string(p.Pid()) + "/wchan");
      std::getline(in, waiting);
    }
    ASSERT_EQ(waiting, "wait_for_partner");
    p.Signal(SIGHUP);
    usleep(static_cast<useconds_t>(i % 3) * 1000);
    // The read restarts after the handler; for that instant the pipe has no reader, so a
    // writer that finds none tries again while the program lives.
    bool given = false;
    for (int step = 0; step < 200 && !(given = feed()); ++step) {
      ASSERT_EQ(kill(p.Pid(), 0), 0) << "the program is gone";
      ASSERT_NE(waitpid(p.Pid(), nullptr, WNOHANG), p.Pid()) << "the program is gone";
      usleep(5000);
    }
    ASSERT_TRUE(given) << "the program never read its config";
    const uint16_t port = p.ListeningPort();
    ASSERT_NE(port, 0) << p.Err();
    // The reload asked for is made once the server runs, and reads the file again.
    bool fed = false;
    for (int step = 0; step < 500 && !(fed = feed()); ++step)
      usleep(10000);
    ASSERT_TRUE(fed) << "no reload";
    ASSERT_TRUE(p.WaitFor([&] { return Contains(p.Out(), "#reload\n"); })) << p.Out();
    TStunTestClient client;
    client.SendBinding(port);
    ASSERT_TRUE(client.Receive(2000));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
  unlink(fifo.c_str());
  rmdir(dir);
}

// A reload applies users and secrets; a changed setting it leaves as it is gets a warning.
TEST(HeadlessProgram, AReloadNamesTheSettingsItDoesNotApply) {
  TempFile config("headless\nrealm = Lab\nport = 0\n");
  Program p({"--config", config.Path()});
  ASSERT_NE(p.ListeningPort(), 0) << p.Err();
  config.Write("headless\nrealm = Other\nport = 0\n");
  p.Signal(SIGHUP);
  EXPECT_TRUE(p.WaitFor([&] {
    return Contains(
        p.Out(), "#reload\n#reload warning: --realm changed; it takes effect only at a restart\n");
  })) << p.Out();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}

// ---- The metrics server under hostile clients ------------------------------------------------

namespace {

// A TCP connection to 127.0.0.1:aPort, on its way (not waited for), or -1.
int Connect(uint16_t aPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(aPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

} // namespace

// Idle connections, clients that trickle their request, and a file-handle limit below their
// number: a scrape is still served in time, and SIGTERM ends the program at once.
TEST(HeadlessProgram, HostileMetricsClientsStopNeitherScrapesNorTheExit) {
  struct TCase {
    const char* Name;
    int Clients;
    bool Trickle;  // send a header line now and then instead of nothing
    int FileLimit; // 0: the test's own
  } cases[] = {
      {"100 idle connections", 100, false, 0},
      {"20 clients trickling their request", 20, true, 0},
      {"150 idle connections under ulimit -n 128", 150, false, 128},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    rlimit previous{};
    getrlimit(RLIMIT_NOFILE, &previous);
    if (c.FileLimit) {
      rlimit limited = previous;
      limited.rlim_cur = static_cast<rlim_t>(c.FileLimit);
      setrlimit(RLIMIT_NOFILE, &limited);
    }
    Program p({"--headless", "--port", "0", "--metrics", "127.0.0.1:0"});
    setrlimit(RLIMIT_NOFILE, &previous);
    const uint16_t port = p.ListeningPort();
    ASSERT_NE(port, 0) << p.Err();
    const uint16_t metrics = p.MetricsPort();
    ASSERT_NE(metrics, 0) << p.Err();

    std::vector<int> clients;
    for (int i = 0; i < c.Clients; ++i) {
      const int fd = Connect(metrics);
      if (fd >= 0) clients.push_back(fd);
    }
    std::atomic<bool> trickling{c.Trickle};
    std::thread trickle([&] {
      for (int round = 0; trickling.load() && round < 100; ++round) {
        for (int fd : clients)
          if (send(fd, round == 0 ? "GET /metrics HTTP/1.1\r\n" : "X-Slow: 1\r\n",
                   round == 0 ? 23 : 11, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
          }
        usleep(300000);
      }
    });
    usleep(200000);

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_GE(Sample(metrics, "lynstun_listener_restarts_total"), 0) << "no scrape";
    const auto took = std::chrono::steady_clock::now() - asked;
    std::printf("[          ] %s: scrape in %lld ms\n", c.Name,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, std::chrono::seconds(8));
    // The UDP side still answers too (it needs no new handle).
    TStunTestClient client;
    client.SendBinding(port);
    EXPECT_TRUE(client.Receive(2000));

    const auto stopping = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(2));
    trickling.store(false);
    trickle.join();
    for (int fd : clients)
      close(fd);
  }
}

// What each kind of datagram a forger can send draws from the program: with its defaults, the
// mapped address alone or silence, never more bytes than the protocol needs; with --answers
// full, the component's answers. Sizes are of IPv4 answers.
TEST(HeadlessProgram, AnswersNoBiggerThanTheyMustBe) {
  auto header = [](uint16_t aType, uint16_t aLength, bool aCookie) {
    std::vector<uint8_t> b(20, 0x5A);
    b[0] = static_cast<uint8_t>(aType >> 8), b[1] = static_cast<uint8_t>(aType);
    b[2] = static_cast<uint8_t>(aLength >> 8), b[3] = static_cast<uint8_t>(aLength);
    if (aCookie) b[4] = 0x21, b[5] = 0x12, b[6] = 0xA4, b[7] = 0x42;
    return b;
  };
  auto withFingerprint = [&] {
    std::vector<uint8_t> b = header(0x0001, 8, true);
    const std::vector<uint8_t> attribute = {0x80, 0x28, 0, 4, 0, 0, 0, 0};
    b.insert(b.end(), attribute.begin(), attribute.end());
    const uint32_t crc = GetCRC32(TlynByteView(b.data(), 20)) ^ cSTUN_FingerprintXor;
    for (int i = 0; i < 4; ++i)
      b[24 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    return b;
  };
  auto withChangeRequest = [&] {
    std::vector<uint8_t> b = header(0x0001, 8, true);
    const std::vector<uint8_t> attribute = {0x00, 0x03, 0, 4, 0, 0, 0, 0x06};
    b.insert(b.end(), attribute.begin(), attribute.end());
    return b;
  };
  struct TCase {
    const char* Name;
    std::vector<uint8_t> Datagram;
    int Minimal; // answer size with the defaults; -1 none
    int Full;    // with --answers full
  } cases[] = {
      {"Binding", header(0x0001, 0, true), 32, 64},
      {"Binding with FINGERPRINT", withFingerprint(), 40, 64},
      {"Binding without the cookie", header(0x0001, 0, false), 44, 76},
      {"Binding with CHANGE-REQUEST", withChangeRequest(), 36, 76},
      {"garbage", NoHeader(), -1, 72},
      {"Allocate", header(0x0003, 0, true), -1, 64},
      {"Binding indication", header(0x0011, 0, true), -1, -1},
      {"Binding success response", header(0x0101, 0, true), -1, -1},
  };
  for (const bool full : {false, true}) {
    std::vector<std::string> args = {"--headless", "--port", "0"};
    if (full) args.insert(args.end(), {"--answers", "full"});
    Program p(args);
    const uint16_t port = p.ListeningPort();
    ASSERT_NE(port, 0) << p.Err();
    TRawUdp raw;
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (full ? " (full)" : " (minimal)"));
      raw.Send(port, c.Datagram);
      EXPECT_EQ(raw.ReceiveSize(c.Minimal < 0 && !full ? 300 : 2000), full ? c.Full : c.Minimal);
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
  }
}

// The reflection budget's tables have a fixed size: a flood of Binding requests from 100,000
// forged sources (addresses of 127.0.0.0/8, each a destination of its own) leaves the memory
// of the program flat, and the budget still holds the answers to one address.
TEST(HeadlessProgram, ReflectionBudgetStaysBoundedUnderAFloodOfSources) {
  Program p({"--headless", "--port", "0", "--metrics", "127.0.0.1:0"});
  const uint16_t port = p.ListeningPort();
  ASSERT_NE(port, 0) << p.Err();
  const uint16_t metricsPort = p.MetricsPort();
  ASSERT_NE(metricsPort, 0) << p.Err();
  lyn::test::TRawSocket sender(0, INADDR_ANY);
  ASSERT_TRUE(sender.Bound());
  const std::vector<uint8_t> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1,  2,
                                        3,    4,    5,    6,    7,    8,    9,    10,   11, 12};
  auto flood = [&](uint32_t aFirst, uint32_t aCount) {
    for (uint32_t i = 0; i < aCount; ++i) {
      sender.SendFrom(0x7F010000 + aFirst + i, port, request);
      if (i % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  flood(0, 20'000); // the tables are made at the first answer
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = RssKb(p.Pid());
  flood(20'000, 100'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long after = RssKb(p.Pid());
  EXPECT_LT(after - before, 4 * 1024) << before << " kB before, " << after << " kB after";
  // One address past its budget: 8,000 bytes a second are 250 answers of 32 bytes.
  for (int i = 0; i < 1000; ++i)
    sender.SendFrom(0x7F020001, port, request);
  std::map<std::string, double> samples;
  EXPECT_TRUE(p.WaitFor([&] {
    samples = ParsedSamples(HttpGet(metricsPort, "/metrics"));
    return samples["lynstun_dropped_total{reason=reflection}"] > 0;
  }));
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
}
