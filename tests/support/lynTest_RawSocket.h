// A plain POSIX datagram socket on 127.0.0.1, for tests whose peer must not lean on the
// library's own sockets, and for holding a port so that nothing else can bind it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace lyn::test {

class TRawSocket {
public:
  // Bound to aPort of aAddress (127.0.0.1 unless given), or to an ephemeral port for 0;
  // Bound() tells whether it is.
  explicit TRawSocket(uint16_t aPort = 0, uint32_t aAddress = INADDR_LOOPBACK) {
    FHandle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (FHandle < 0) return;
    sockaddr_in addr = Address(aPort);
    addr.sin_addr.s_addr = htonl(aAddress);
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
  // Sends to aPort of 127.0.0.1 from aSource, an address of 127.0.0.0/8, whatever address the
  // socket is bound to (bind it to INADDR_ANY for that).
  bool SendFrom(uint32_t aSource, uint16_t aPort, const std::vector<uint8_t>& aBytes) {
    sockaddr_in addr = Address(aPort);
    iovec data{const_cast<uint8_t*>(aBytes.data()), aBytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message{};
    message.msg_name = &addr;
    message.msg_namelen = sizeof addr;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(aSource);
    std::memcpy(CMSG_DATA(header), &info, sizeof info);
    return ::sendmsg(FHandle, &message, 0) == static_cast<ssize_t>(aBytes.size());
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
