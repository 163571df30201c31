// A plain POSIX datagram socket on 127.0.0.1, for tests whose peer must not lean on the
// library's own sockets, and for holding a port so that nothing else can bind it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace lyn::test {

class TRawSocket {
public:
  // Bound to aPort of 127.0.0.1, or to an ephemeral port for 0; Bound() tells whether it is.
  explicit TRawSocket(uint16_t aPort = 0) {
    FHandle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (FHandle < 0) return;
    const sockaddr_in addr = Address(aPort);
    FBound = ::bind(FHandle, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  TRawSocket(const TRawSocket&) = delete;
  TRawSocket& operator=(const TRawSocket&) = delete;
  ~TRawSocket() { Close(); }

  void Close() {
    if (FHandle >= 0) ::close(FHandle);
    FHandle = -1;
    FBound = false;
  }
  bool Bound() const { return FBound; }
  int Handle() const { return FHandle; }
  // The port bound, 0 when none is.
  uint16_t Port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (!FBound || ::getsockname(FHandle, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    return ntohs(addr.sin_port);
  }
  // Sends to aPort of 127.0.0.1 without waiting; a full buffer or a refusal only loses the
  // datagram.
  bool Send(uint16_t aPort, const uint8_t* aData, size_t aSize) {
    const sockaddr_in addr = Address(aPort);
    return ::sendto(FHandle, aData, aSize, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr),
                    sizeof addr) == static_cast<ssize_t>(aSize);
  }
  bool Send(uint16_t aPort, const std::vector<uint8_t>& aBytes) {
    return Send(aPort, aBytes.data(), aBytes.size());
  }
  // One datagram within aTimeoutMs, or false.
  bool Receive(std::vector<uint8_t>& aBytes, int aTimeoutMs) {
    pollfd fd{FHandle, POLLIN, 0};
    if (::poll(&fd, 1, aTimeoutMs) <= 0) return false;
    aBytes.resize(65536);
    const ssize_t n = ::recv(FHandle, aBytes.data(), aBytes.size(), MSG_DONTWAIT);
    if (n < 0) return false;
    aBytes.resize(static_cast<size_t>(n));
    return true;
  }

  static sockaddr_in Address(uint16_t aPort) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(aPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

private:
  int FHandle = -1;
  bool FBound = false;
};

} // namespace lyn::test
