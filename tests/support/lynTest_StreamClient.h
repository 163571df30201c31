// A plain POSIX TCP client for tests of the stream transport: connects to a loopback port,
// writes bytes as given (in as many pieces as the test wants), reads exact amounts with a time
// limit, and tells whether the server has closed the connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lyn::test {

class TStreamClient {
public:
  // Connects to aPort of 127.0.0.1 (or ::1 with aIPv6); with aReceiveBuffer the socket's
  // receive buffer is that small (set before connecting, so the window stays small too); with
  // aLocalPort 0 or above the client binds that port first (0: one the system finds unused by
  // any other socket), as a client that keeps one port does.
  explicit TStreamClient(uint16_t aPort, bool aIPv6 = false, int aReceiveBuffer = 0,
                         int aLocalPort = -1) {
    FHandle = ::socket(aIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FHandle < 0) return;
    if (aReceiveBuffer > 0)
      setsockopt(FHandle, SOL_SOCKET, SO_RCVBUF, &aReceiveBuffer, sizeof aReceiveBuffer);
    const int on = 1;
    setsockopt(FHandle, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (aLocalPort >= 0) {
      const sockaddr_storage local = Loopback(static_cast<uint16_t>(aLocalPort), aIPv6);
      if (::bind(FHandle, reinterpret_cast<const sockaddr*>(&local), Length(aIPv6)) != 0) return;
    }
    const sockaddr_storage address = Loopback(aPort, aIPv6);
    FConnected =
        ::connect(FHandle, reinterpret_cast<const sockaddr*>(&address), Length(aIPv6)) == 0;
  }
  TStreamClient(const TStreamClient&) = delete;
  TStreamClient& operator=(const TStreamClient&) = delete;
  ~TStreamClient() {
    if (FHandle >= 0) ::close(FHandle);
  }

  bool Connected() const { return FConnected; }
  int Handle() const { return FHandle; }
  // The client's own port.
  uint16_t LocalPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(FHandle, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }

  // Writes every byte; false when the connection refused them.
  bool Send(const std::vector<uint8_t>& aBytes) { return Send(aBytes.data(), aBytes.size()); }
  bool Send(const uint8_t* aData, size_t aSize) {
    while (aSize > 0) {
      const ssize_t n = ::send(FHandle, aData, aSize, MSG_NOSIGNAL);
      if (n <= 0) return false;
      aData += n;
      aSize -= static_cast<size_t>(n);
    }
    return true;
  }

  // Reads exactly aCount bytes; fewer when the connection ends or aTimeoutMs passes first.
  std::vector<uint8_t> Read(size_t aCount, int aTimeoutMs = 3000) {
    std::vector<uint8_t> bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
    while (bytes.size() < aCount) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd p{FHandle, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      uint8_t buffer[4096];
      const size_t want =
          aCount - bytes.size() < sizeof buffer ? aCount - bytes.size() : sizeof buffer;
      const ssize_t n = ::recv(FHandle, buffer, want, 0);
      if (n <= 0) break;
      bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
  }

  // Whether the server closes the connection within aTimeoutMs (bytes still arriving are read
  // and dropped).
  bool ClosedByServer(int aTimeoutMs = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      pollfd p{FHandle, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      uint8_t buffer[4096];
      const ssize_t n = ::recv(FHandle, buffer, sizeof buffer, 0);
      if (n <= 0) return true; // end of stream or reset
    }
  }

  // Ends the client's side of the stream; answers can still be read.
  bool ShutdownSending() { return ::shutdown(FHandle, SHUT_WR) == 0; }

private:
  static sockaddr_storage Loopback(uint16_t aPort, bool aIPv6) {
    sockaddr_storage address{};
    if (aIPv6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(aPort);
      in6->sin6_addr = in6addr_loopback;
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&address);
      in->sin_family = AF_INET;
      in->sin_port = htons(aPort);
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    return address;
  }
  static socklen_t Length(bool aIPv6) { return aIPv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

  int FHandle = -1;
  bool FConnected = false;
};

} // namespace lyn::test
