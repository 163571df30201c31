// The built lynstun program run without a window, as an operator runs it: its log on standard
// output, answers on the wire, its exit on SIGINT and SIGTERM, and its refusals of bad values.
#include "stun_test_client.h"

#include "lynSTUN_Types.h"
#include "lynTest_RawSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace lyn;
using lyn::test::TStunTestClient;

namespace {

// The program as a child process with its standard output and error captured.
class Program {
public:
  // How the child finds a display: as the test does, not at all, or on Qt's offscreen platform.
  enum TDisplay { dInherit, dNone, dOffscreen };

  explicit Program(const std::vector<std::string>& aArgs, TDisplay aDisplay = dInherit) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string var = *e;
      if (aDisplay != dInherit &&
          (var.rfind("DISPLAY=", 0) == 0 || var.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
           var.rfind("QT_QPA_PLATFORM=", 0) == 0))
        continue;
      env.push_back(var);
    }
    if (aDisplay == dOffscreen) env.push_back("QT_QPA_PLATFORM=offscreen");
    std::vector<char*> envp;
    for (std::string& v : env)
      envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {LYNSTUN_PROGRAM};
    args.insert(args.end(), aArgs.begin(), aArgs.end());
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    int rc = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    FOut = out[0];
    FErr = err[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }

  ~Program() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    close(FOut);
    close(FErr);
  }

  const std::string& Out() const { return FOutText; }
  const std::string& Err() const { return FErrText; }

  // Reads output until aDone holds or aTimeoutMs passes.
  bool WaitFor(const std::function<bool()>& aDone, int aTimeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
    while (!aDone()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      if (!ReadSome(static_cast<int>(left))) return aDone();
    }
    return true;
  }

  // The port of the first "listening on" notice.
  uint16_t ListeningPort() {
    std::vector<uint16_t> ports = ListeningPorts(1);
    return ports.empty() ? 0 : ports[0];
  }

  // The ports of the first aCount "listening on" notices; fewer when they do not come.
  std::vector<uint16_t> ListeningPorts(size_t aCount) {
    static const std::regex re("listening on 127\\.0\\.0\\.1:([0-9]+)");
    std::vector<uint16_t> ports;
    auto scan = [&] {
      ports.clear();
      for (std::sregex_iterator it(FErrText.begin(), FErrText.end(), re), end; it != end; ++it)
        ports.push_back(static_cast<uint16_t>(std::stoi((*it)[1])));
      return ports.size() >= aCount;
    };
    WaitFor(scan);
    scan();
    return ports;
  }

  void Signal(int aSignal) { kill(FPid, aSignal); }

  // The running program's memory map, as the system lists it.
  std::string Maps() const {
    std::ifstream in("/proc/" + std::to_string(FPid) + "/maps");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Waits for the end, reading the rest of the output; the exit status, or -1.
  int Wait(int aTimeoutMs = 5000) {
    WaitFor([] { return false; }, aTimeoutMs); // until both pipes are closed or time is up
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
    while (waitpid(FPid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      usleep(10000);
    }
    FPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  // False when both pipes have reached their end.
  bool ReadSome(int aTimeoutMs) {
    pollfd fds[2] = {{FOutOpen ? FOut : -1, POLLIN, 0}, {FErrOpen ? FErr : -1, POLLIN, 0}};
    if (!FOutOpen && !FErrOpen) return false;
    if (poll(fds, 2, aTimeoutMs) <= 0) return true;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? FOutOpen : FErrOpen) = false;
        continue;
      }
      (i == 0 ? FOutText : FErrText).append(buffer, static_cast<size_t>(n));
    }
    return true;
  }

  pid_t FPid = -1;
  int FOut = -1;
  int FErr = -1;
  bool FOutOpen = true;
  bool FErrOpen = true;
  std::string FOutText;
  std::string FErrText;
};

bool Contains(const std::string& aText, const std::string& aPart) {
  return aText.find(aPart) != std::string::npos;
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

  client.SendBindingWithCredentials(port, "ann", "Lab", challenge->Nonce, "guess");
  EXPECT_TRUE(p.WaitFor([&] {
    return Contains(p.Out(), "#exception: Invalid Message Integrity\n");
  })) << p.Out();
  EXPECT_FALSE(client.Receive(300));

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  std::remove(path);
}

// Both listeners answer and raise events at the same time; every log line still comes out whole.
TEST(HeadlessProgram, LinesFromConcurrentListenersStayWhole) {
  Program p({"--headless", "--bind", "127.0.0.1:0", "--bind", "127.0.0.1:0", "--long-term",
             "--user", "ann:s3cret", "--realm", "Lab"});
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
  auto send = [&](uint16_t aPort) {
    TStunTestClient client;
    for (int i = 0; i < cPerBinding; ++i)
      client.SendBindingWithCredentials(aPort, "ann", "Lab", nonce, "guess");
  };
  std::thread first(send, ports[0]), second(send, ports[1]);
  first.join();
  second.join();

  // Datagrams may be dropped by the system under the burst, so no count is expected, only
  // lines: each received one is refused with exactly one exception line.
  const std::string line = "#exception: Invalid Message Integrity\n";
  p.WaitFor([&] { return false; }, 500);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  std::string rest = p.Out();
  ASSERT_EQ(rest.rfind("#start server\n", 0), 0u) << rest;
  rest.erase(0, std::string("#start server\n").size());
  const std::string stop = "#stop server\n";
  ASSERT_GE(rest.size(), stop.size());
  ASSERT_EQ(rest.substr(rest.size() - stop.size()), stop) << rest;
  rest.resize(rest.size() - stop.size());
  int lines = 0;
  for (size_t at = 0; at < rest.size(); at += line.size(), ++lines)
    ASSERT_EQ(rest.compare(at, line.size(), line), 0) << "line " << lines << " of:\n" << rest;
  EXPECT_GT(lines, 0);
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
  struct TCase {
    std::vector<std::string> Args;
    std::string Message;
  };
  const TCase cases[] = {
      {{"--headless", "--port", "abc"}, "lynstun: 'abc' is not a valid integer value\n"},
      {{"--headless", "--long-term"}, "lynstun: --long-term needs at least one user"},
      {{"--headless", "--stale-nonce", "soon"}, "lynstun: --stale-nonce: 'soon'"},
      {{"--headless", "--log-file", "/nonexistent-dir/traffic.log"},
       "lynstun: --log-file: cannot open '/nonexistent-dir/traffic.log'"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args.back());
    Program p(c.Args);
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_TRUE(Contains(p.Err(), c.Message)) << p.Err();
    EXPECT_EQ(p.Out(), "");
  }
}

TEST(HeadlessProgram, PortInUseEndsWithStatus1) {
  const lyn::test::TRawSocket holder;
  ASSERT_TRUE(holder.Bound());
  const std::string port = std::to_string(holder.Port());

  Program p({"--headless", "--port", port});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_EQ(p.Out(), "#exception: Could not start the server on 127.0.0.1:" + port + "\n");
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
