// The built lynstun program as a child process, for the tests that run it as an operator
// does, and what those tests ask of it: its output, its metrics page, answers on a stream.
#pragma once

#include "lynTest_StreamClient.h"
#include "lynSTUN_Types.h"
#include "stun_test_client.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <poll.h>
#include <regex>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace lyn::test::headless {

// The program as a child process with its standard output and error captured.
class Program {
public:
  // How the child finds a display: as the test does, not at all, or on Qt's offscreen platform.
  enum TDisplay { dInherit, dNone, dOffscreen };

  // aEnvironment: further variables of the child, as NAME=VALUE.
  // aOut: a handle the child writes its standard output to instead of a pipe the test reads.
  explicit Program(const std::vector<std::string>& aArgs, TDisplay aDisplay = dInherit,
                   const std::vector<std::string>& aEnvironment = {}, int aOut = -1) {
    std::vector<std::string> env = aEnvironment;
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
    posix_spawn_file_actions_adddup2(&actions, aOut >= 0 ? aOut : out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    int rc = posix_spawn(&FPid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    FOut = out[0];
    FErr = err[0];
    if (aOut >= 0) {
      close(FOut);
      FOut = -1;
      FOutOpen = false;
    }
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
  }

  ~Program() {
    if (FPid > 0) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    if (FOut >= 0) close(FOut);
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

  // The port of the "metrics on" notice, or 0 when it does not come.
  uint16_t MetricsPort() {
    static const std::regex re("metrics on http://127\\.0\\.0\\.1:([0-9]+)/metrics");
    std::smatch m;
    if (!WaitFor([&] { return std::regex_search(FErrText, m, re); })) return 0;
    return static_cast<uint16_t>(std::stoi(m[1]));
  }

  void Signal(int aSignal) { kill(FPid, aSignal); }
  pid_t Pid() const { return FPid; }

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

inline bool Contains(const std::string& aText, const std::string& aPart) {
  return aText.find(aPart) != std::string::npos;
}

// Resident memory of a process, in kB.
inline long RssKb(pid_t aPid) {
  std::ifstream status("/proc/" + std::to_string(aPid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The status and body of GET aPath from 127.0.0.1:aPort; status 0 when nothing answers.
struct THttpAnswer {
  int Status = 0;
  std::string Body;
};

inline THttpAnswer HttpRequest(uint16_t aPort, const std::string& aPath) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(aPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + aPath + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0)
        answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  const size_t body = answer.find("\r\n\r\n");
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || body == std::string::npos) return {};
  return {std::atoi(answer.c_str() + 9), answer.substr(body + 4)};
}

// The body of GET aPath from 127.0.0.1:aPort, or "" when the answer is not 200.
inline std::string HttpGet(uint16_t aPort, const std::string& aPath) {
  const THttpAnswer answer = HttpRequest(aPort, aPath);
  return answer.Status == 200 ? answer.Body : "";
}

// A bare Binding request on a stream, with its own transaction id.
inline std::vector<uint8_t> StreamBinding(uint8_t aId = 1) {
  std::vector<uint8_t> request = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  request.resize(20, aId);
  return request;
}

// The XOR-MAPPED-ADDRESS of an IPv4 answer as "IP:PORT", or "" when there is none.
inline std::string MappedOf(const std::vector<uint8_t>& aAnswer) {
  for (size_t at = 20; at + 12 <= aAnswer.size();) {
    const uint16_t type = static_cast<uint16_t>(aAnswer[at] << 8 | aAnswer[at + 1]);
    const uint16_t length = static_cast<uint16_t>(aAnswer[at + 2] << 8 | aAnswer[at + 3]);
    if (type == 0x0020 && length == 8 && aAnswer[at + 5] == 0x01) {
      const uint16_t port =
          static_cast<uint16_t>((aAnswer[at + 6] << 8 | aAnswer[at + 7]) ^ 0x2112);
      const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
      std::string ip;
      for (int i = 0; i < 4; ++i)
        ip += (i ? "." : "") + std::to_string(aAnswer[at + 8 + i] ^ cookie[i]);
      return ip + ":" + std::to_string(port);
    }
    at += 4 + ((length + 3u) & ~3u);
  }
  return "";
}

// One answer off a stream: its header, then as much as the header says.
inline std::vector<uint8_t> StreamAnswer(lyn::test::TStreamClient& aClient) {
  std::vector<uint8_t> answer = aClient.Read(20);
  if (answer.size() != 20) return {};
  const std::vector<uint8_t> rest = aClient.Read(static_cast<size_t>(answer[2] << 8 | answer[3]));
  answer.insert(answer.end(), rest.begin(), rest.end());
  return answer;
}

inline bool UdpAnswers(uint16_t aPort) {
  TStunTestClient udp;
  udp.SendBinding(aPort);
  const auto answer = udp.Receive(3000);
  return answer && answer->Class == lyn::stmcResponseSuccess;
}

// The value of the sample aName on the metrics page of aPort, or -1.
inline double Sample(uint16_t aPort, const std::string& aName) {
  const std::string page = HttpGet(aPort, "/metrics");
  const size_t at = page.find("\n" + aName + " ");
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + aName.size() + 2));
}

} // namespace lyn::test::headless
