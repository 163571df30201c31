// A small program that embeds lynstun through its small API.
//
//   embed_small [PORT]        answers Binding requests on 127.0.0.1:PORT (default 3478) until
//                             Ctrl+C; accepts the user "demo" with the password "demo-pass" when
//                             a request carries credentials
//   embed_small --self-check  starts on a free loopback port, sends itself one Binding request,
//                             checks the answer and exits 0 when it is right
#include <lynstun/server.hpp>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Sends a bare Binding request to 127.0.0.1:aPort; true when a success answer to it comes back.
bool SelfCheck(uint16_t aPort) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(aPort);
  // Type 0x0001 (Binding request), length 0, the magic cookie, a transaction id.
  unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  for (int i = 8; i < 20; ++i)
    request[i] = static_cast<unsigned char>(i * 7);
  sendto(s, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
  pollfd p{s, POLLIN, 0};
  unsigned char answer[512];
  const ssize_t n = poll(&p, 1, 5000) == 1 ? recv(s, answer, sizeof answer, 0) : -1;
  close(s);
  const bool ok = n >= 20 && answer[0] == 0x01 && answer[1] == 0x01 &&
                  std::memcmp(answer + 4, request + 4, 16) == 0;
  std::fprintf(ok ? stdout : stderr, "self-check: %s\n", ok ? "answered" : "no right answer");
  return ok;
}

} // namespace

int main(int argc, char** argv) {
  const bool selfCheck = argc > 1 && std::string(argv[1]) == "--self-check";
  lyn::ServerConfig config;
  config.listen = {{"127.0.0.1", static_cast<uint16_t>(selfCheck  ? 0
                                                       : argc > 1 ? std::atoi(argv[1])
                                                                  : 3478)}};
  config.password = [](std::string_view aUser, std::string_view) -> std::optional<std::string> {
    if (aUser == "demo") return "demo-pass";
    return std::nullopt; // any other user is refused
  };
  config.on_error = [](std::string_view aMessage) {
    std::fprintf(stderr, "error: %.*s\n", static_cast<int>(aMessage.size()), aMessage.data());
  };

  // Block the stop signals before the listener threads start, so they reach sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  lyn::Server server(config);
  if (const std::string error = server.start(); !error.empty()) {
    std::fprintf(stderr, "cannot start: %s\n", error.c_str());
    return 1;
  }
  const uint16_t port = server.ports()[0];
  if (selfCheck) return SelfCheck(port) ? 0 : 1;

  std::printf("STUN server on 127.0.0.1:%u; Ctrl+C stops it\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0; // the server stops when it goes out of scope
}
