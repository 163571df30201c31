// The least a Binding responder can do: one thread, one blocking recvfrom, one sendto with a
// 32-byte answer holding XOR-MAPPED-ADDRESS (44 bytes for IPv6). It checks only what it needs
// to build that answer (length, request type, cookie) and ignores everything else. Its rate is
// what the kernel's datagram path allows one thread, the yardstick of the server comparison.
//
//   reference_responder [--host IP] [--port N]
//
// Prints "ready PORT" on standard output once it answers; SIGINT or SIGTERM stops it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t gStop = 0;

extern "C" void OnSignal(int) {
  gStop = 1;
}

int Usage(const char* aError) {
  if (aError) std::fprintf(stderr, "reference_responder: %s\n", aError);
  std::fprintf(aError ? stderr : stdout,
               "Usage: reference_responder [--host IP] [--port N]\n"
               "Answers every STUN Binding request with XOR-MAPPED-ADDRESS, one datagram at a\n"
               "time on one thread. Default 127.0.0.1, port 0 (a free one). Prints \"ready PORT\"\n"
               "once it listens; SIGINT or SIGTERM stops it.\n");
  return aError ? 2 : 0;
}

void PutWord(uint8_t* aAt, uint16_t aValue) {
  aAt[0] = static_cast<uint8_t>(aValue >> 8);
  aAt[1] = static_cast<uint8_t>(aValue);
}

} // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return Usage(nullptr);
    if ((arg == "--host" || arg == "--port") && i + 1 >= argc)
      return Usage((arg + " needs a value").c_str());
    if (arg == "--host") {
      host = argv[++i];
    } else if (arg == "--port") {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (!*argv[i] || *end || port < 0 || port > 65535) return Usage("--port: not a port number");
    } else {
      return Usage(("unknown argument '" + arg + "'").c_str());
    }
  }

  sockaddr_storage local{};
  socklen_t localLen;
  const bool v6 = host.find(':') != std::string::npos;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&local);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1) return Usage("--host: bad address");
    localLen = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&local);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) return Usage("--host: bad address");
    localLen = sizeof(sockaddr_in);
  }
  const int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&local), localLen) != 0) {
    std::fprintf(stderr, "reference_responder: cannot bind %s:%ld: %s\n", host.c_str(), port,
                 std::strerror(errno));
    return 1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen);
  const uint16_t bound = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&local)->sin_port);

  // Without SA_RESTART, so that a signal ends the blocking receive.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::printf("ready %u\n", bound);
  std::fflush(stdout);

  uint8_t in[2048];
  uint8_t out[20 + 4 + 20];
  while (!gStop) {
    sockaddr_storage from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 20) continue; // a signal, an error, or too short to answer
    if (in[0] != 0x00 || in[1] != 0x01 || in[4] != 0x21 || in[5] != 0x12 || in[6] != 0xA4 ||
        in[7] != 0x42)
      continue;
    PutWord(out, 0x0101);
    std::memcpy(out + 4, in + 4, 16); // cookie and transaction id
    PutWord(out + 20, 0x0020);
    size_t size;
    if (from.ss_family == AF_INET6) {
      const auto* peer = reinterpret_cast<const sockaddr_in6*>(&from);
      PutWord(out + 2, 24);
      PutWord(out + 22, 20);
      PutWord(out + 24, 0x0002);
      PutWord(out + 26, static_cast<uint16_t>(ntohs(peer->sin6_port) ^ 0x2112));
      for (int i = 0; i < 16; ++i)
        out[28 + i] = peer->sin6_addr.s6_addr[i] ^ in[4 + i]; // cookie, then transaction id
      size = 44;
    } else {
      const auto* peer = reinterpret_cast<const sockaddr_in*>(&from);
      PutWord(out + 2, 12);
      PutWord(out + 22, 8);
      PutWord(out + 24, 0x0001);
      PutWord(out + 26, static_cast<uint16_t>(ntohs(peer->sin_port) ^ 0x2112));
      const auto* addr = reinterpret_cast<const uint8_t*>(&peer->sin_addr.s_addr);
      for (int i = 0; i < 4; ++i)
        out[28 + i] = addr[i] ^ in[4 + i];
      size = 32;
    }
    sendto(fd, out, size, 0, reinterpret_cast<const sockaddr*>(&from), fromLen);
  }
  close(fd);
  return 0;
}
