// What the tests of the built lynstun program ask of it besides its output: its memory, its
// metrics page, answers on a stream and over UDP.
#pragma once

#include "lynSTUN_Types.h"
#include "lynTest_StreamClient.h"
#include "stun_test_client.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace lyn::test::headless {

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
