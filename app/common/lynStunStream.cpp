/*
 * Holds the pieces a STUN client over TCP needs: where each message ends in the received bytes, an
 * address literal and port as a socket address, and a connection opened within a deadline.
 * ConnectStream connects without blocking so it can enforce the timeout, then hands back a
 * blocking socket. Its failures are worded by StreamErrorText.
 */
#include "lynStunStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace lyn {

namespace {

constexpr size_t cHeaderSize = 20;

} // namespace

long StunFrameLength(const uint8_t* aData, size_t aSize, size_t aMaxMessage) {
  // The first byte alone already tells a STUN message from anything else.
  if (aSize >= 1 && (aData[0] & 0xC0) != 0) return cStreamNotStun;
  if (aSize < 4) return 0;
  // Bytes 00 01 00 08 give a length of 8 and a total of 28. With 20 bytes present the result is 0;
  // with 28 or more it is 28.
  const size_t length = (size_t{aData[2]} << 8) | aData[3];
  if (length % 4 != 0 || cHeaderSize + length > aMaxMessage) return cStreamNotStun;
  const size_t total = cHeaderSize + length;
  return aSize >= total ? static_cast<long>(total) : 0;
}

bool MakeSocketAddress(const std::string& aIP, uint16_t aPort, sockaddr_storage& aAddress,
                       socklen_t& aLength) {
  // Zeroed first, so fields not set below, such as the IPv6 flow info and scope, are zero. Both
  // casts view the same storage.
  aAddress = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&aAddress);
  if (inet_pton(AF_INET, aIP.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(aPort);
    aLength = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&aAddress);
  if (inet_pton(AF_INET6, aIP.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(aPort);
    aLength = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

std::string StreamErrorText(int aErrno) {
  switch (aErrno) {
  case ECONNREFUSED:
    return "connection refused";
  case ECONNRESET:
  case EPIPE:
    return "connection reset by the server";
  case ETIMEDOUT:
    return "timed out";
  case ENETUNREACH:
  case EHOSTUNREACH:
    return "no route to the server";
  default:
    return std::strerror(aErrno);
  }
}

int ConnectStream(const sockaddr_storage& aAddress, socklen_t aLength, int aTimeoutMs,
                  std::string& aError) {
  const int fd = socket(aAddress.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    aError = std::strerror(errno);
    return -1;
  }
  auto fail = [&](int aErrno) {
    aError = StreamErrorText(aErrno);
    close(fd);
    return -1;
  };
  // A connect that completes at once skips the wait.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&aAddress), aLength) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    // Wait for the handshake until the deadline, also across signals.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      // poll returning 0 loops back here, and ends in ETIMEDOUT once no time is left.
      if (left <= 0) return fail(ETIMEDOUT);
      pollfd p{fd, POLLOUT, 0};
      const int n = poll(&p, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errno);
      if (n > 0) break;
    }
    int error = 0;
    socklen_t size = sizeof error;
    // Writability only says the attempt ended; SO_ERROR tells whether it succeeded.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) return fail(error);
  }
  const int flags = fcntl(fd, F_GETFL);
  // Made blocking again before it is returned, so the caller's reads and writes block.
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

} // namespace lyn
