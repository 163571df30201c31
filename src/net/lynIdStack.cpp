/*
 * Wraps the POSIX socket calls the transports use. Socket addresses are built from literal text or
 * raw bytes into TIdSockAddr (storage plus length) and read back into text, port and family. Names
 * go through the resolver only after literal and localhost checks. Sockets are created
 * close-on-exec, IPv6 ones IPv6-only. IdWaitReadable polls a socket and an optional wake
 * descriptor. TIdWakeEvent wraps a non-blocking eventfd that Signal makes readable until Reset
 * drains it. Send and receive retry on EINTR and turn OS errors into exceptions.
 */
#include "lynIdStack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace lyn {

// Any version other than Id_IPv6 maps to AF_INET.
int IdAddressFamily(TIdIPVersion AIPVersion) {
  return AIPVersion == Id_IPv6 ? AF_INET6 : AF_INET;
}

// ---- Socket addresses ----------------------------------------------------------------------

bool MakeSockAddr(const std::string& AIP, uint16_t APort, TIdIPVersion AIPVersion,
                  TIdSockAddr& VAddr) {
  // Resetting first leaves every unused byte of the storage at zero.
  VAddr = TIdSockAddr{};
  if (AIPVersion == Id_IPv6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&VAddr.Addr);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(APort);
    // An empty AIP means the wildcard address of the family.
    sa->sin6_addr = in6addr_any;
    // Only literals are read here; a host name fails, and IdSendTo falls back to ResolveHost in
    // that case.
    if (!AIP.empty() && !TextToIPv6(AIP, sa->sin6_addr.s6_addr)) return false;
    VAddr.Len = sizeof(sockaddr_in6);
    return true;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&VAddr.Addr);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(APort);
  sa->sin_addr.s_addr = htonl(INADDR_ANY);
  if (!AIP.empty()) {
    uint8_t b[4];
    if (!TextToIPv4(AIP, b)) return false;
    std::memcpy(&sa->sin_addr.s_addr, b, 4);
  }
  VAddr.Len = sizeof(sockaddr_in);
  return true;
}

namespace {

// Copies exactly the structure's size and records that as Len; always returns true so callers can
// return its result.
template <class T> bool StoreSockAddr(const T& aAddr, TIdSockAddr& VAddr) {
  std::memcpy(&VAddr.Addr, &aAddr, sizeof aAddr);
  VAddr.Len = sizeof aAddr;
  return true;
}

} // namespace

// The byte count alone picks the family, so 16 bytes give an IPv6 address even when they hold a
// mapped IPv4 one.
bool MakeSockAddr(const uint8_t* ABytes, size_t ACount, uint16_t APort, TIdSockAddr& VAddr) {
  if (ACount == 16) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(APort);
    std::memcpy(&sa.sin6_addr, ABytes, 16);
    return StoreSockAddr(sa, VAddr);
  }
  if (ACount != 4) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(APort);
  std::memcpy(&sa.sin_addr, ABytes, 4);
  return StoreSockAddr(sa, VAddr);
}

// Len must cover the whole structure of the family, so a storage with a short or zero Len gives 0
// bytes.
size_t SockAddrBytes(const TIdSockAddr& AAddr, uint8_t (&VBytes)[16]) {
  if (AAddr.Addr.ss_family == AF_INET6 && AAddr.Len >= sizeof(sockaddr_in6)) {
    std::memcpy(VBytes, &reinterpret_cast<const sockaddr_in6*>(&AAddr.Addr)->sin6_addr, 16);
    return 16;
  }
  if (AAddr.Addr.ss_family == AF_INET && AAddr.Len >= sizeof(sockaddr_in)) {
    std::memcpy(VBytes, &reinterpret_cast<const sockaddr_in*>(&AAddr.Addr)->sin_addr, 4);
    return 4;
  }
  return 0;
}

namespace {

// Port and family of a socket address, and its text unless VIP already holds it.
void ReadSockAddr(const sockaddr_storage& AAddr, bool ATextKept, std::string& VIP, uint16_t& VPort,
                  TIdIPVersion& VIPVersion) {
  // When ATextKept is true, VIP is left untouched and only port and family are written; an unknown
  // family raises EAFNOSUPPORT.
  char text[cIdAddressTextSize];
  if (AAddr.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&AAddr);
    if (!ATextKept) VIP.assign(text, FormatIPv6(sa->sin6_addr.s6_addr, text));
    VPort = ntohs(sa->sin6_port);
    VIPVersion = Id_IPv6;
  } else if (AAddr.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&AAddr);
    if (!ATextKept) {
      uint8_t b[4];
      std::memcpy(b, &sa->sin_addr.s_addr, 4);
      VIP.assign(text, FormatIPv4(b, text));
    }
    VPort = ntohs(sa->sin_port);
    VIPVersion = Id_IPv4;
  } else {
    RaiseSocketError(EAFNOSUPPORT);
  }
}

// The same host address (the ports may differ).
bool SameHost(const sockaddr_storage& A, const sockaddr_storage& B) {
  // Compares only the host address; ports and the IPv6 scope id play no part.
  if (A.ss_family != B.ss_family) return false;
  if (A.ss_family == AF_INET)
    return reinterpret_cast<const sockaddr_in*>(&A)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&B)->sin_addr.s_addr;
  if (A.ss_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&A)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&B)->sin6_addr,
                       sizeof(in6_addr)) == 0;
  return false;
}

} // namespace

// Passes ATextKept true so no text is formatted; the local string only fills the parameter.
void SockAddrPort(const sockaddr_storage& AAddr, uint16_t& VPort, TIdIPVersion& VIPVersion) {
  std::string none;
  ReadSockAddr(AAddr, true, none, VPort, VIPVersion);
}

void SockAddrToText(const sockaddr_storage& AAddr, std::string& VIP, uint16_t& VPort,
                    TIdIPVersion& VIPVersion) {
  ReadSockAddr(AAddr, false, VIP, VPort, VIPVersion);
}

void SockAddrToText(const sockaddr_storage& AAddr, const TIdSockAddr& APrevious, std::string& VIP,
                    uint16_t& VPort, TIdIPVersion& VIPVersion) {
  ReadSockAddr(AAddr, APrevious.Len > 0 && SameHost(AAddr, APrevious.Addr), VIP, VPort, VIPVersion);
}

// ---- Names and families --------------------------------------------------------------------

std::string ResolveHost(const std::string& AHost, TIdIPVersion AIPVersion) {
  // A literal of the family comes back unchanged, not normalized.
  if (IsIPAddress(AHost, AIPVersion)) return AHost;
  std::string upper = AHost;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // "localhost" in any letter case is answered without the resolver.
  if (upper == "LOCALHOST") return AIPVersion == Id_IPv6 ? "::1" : "127.0.0.1";

  // The resolver would look up the name only up to a NUL, which is a different name.
  if (AHost.find('\0') != std::string::npos)
    throw EIdResolveError(EAI_NONAME, Format(RSStackError, EAI_NONAME, gai_strerror(EAI_NONAME)));
  addrinfo hints{};
  hints.ai_family = IdAddressFamily(AIPVersion);
  // Restricting the socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(AHost.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, so that number and its OS text are reported.
    const int code = rc == EAI_SYSTEM ? errno : rc;
    const std::string text = rc == EAI_SYSTEM ? SocketErrorText(code) : gai_strerror(rc);
    throw EIdResolveError(code, Format(RSStackError, code, text.c_str()));
  }
  std::string result;
  // Takes the first entry of a known family; the loop stops once result is set.
  for (const addrinfo* ai = list; ai && result.empty(); ai = ai->ai_next) {
    if (ai->ai_family == AF_INET)
      result = IPv4ToText(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
    else if (ai->ai_family == AF_INET6)
      result = IPv6ToText(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
  }
  // The list is freed before any raise below.
  freeaddrinfo(list);
  // No usable entry counts as an unsupported family.
  if (result.empty()) RaiseSocketError(EAFNOSUPPORT);
  return result;
}

// Support is probed by opening a datagram socket of the family and closing it again.
bool IsIPVersionSupported(TIdIPVersion AIPVersion) {
  const int fd = ::socket(IdAddressFamily(AIPVersion), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// ---- Socket calls --------------------------------------------------------------------------

TIdStackSocketHandle IdNewSocket(TIdIPVersion AIPVersion, int ASocketType, int AProtocol) {
  // SOCK_CLOEXEC keeps the descriptor from passing into programs started with exec.
  const int fd = ::socket(IdAddressFamily(AIPVersion), ASocketType | SOCK_CLOEXEC, AProtocol);
  if (fd < 0) RaiseLastSocketError();
  if (AIPVersion == Id_IPv6) {
    // Without this an IPv6 wildcard socket would also take the IPv4 port, and the IPv4
    // wildcard binding on the same port could not be bound.
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      RaiseSocketError(err);
    }
  }
  return fd;
}

// An invalid handle is ignored, so closing one twice through Id_INVALID_SOCKET does nothing.
void IdCloseSocket(TIdStackSocketHandle AHandle) {
  if (AHandle == Id_INVALID_SOCKET) return;
  ::shutdown(AHandle, SHUT_WR); // an unconnected datagram socket refuses; that is fine
  ::close(AHandle);
}

void IdSetSockOpt(TIdStackSocketHandle AHandle, int ALevel, int AOptName, int AOptVal) {
  if (::setsockopt(AHandle, ALevel, AOptName, &AOptVal, sizeof AOptVal) != 0)
    RaiseLastSocketError();
}

int IdGetSockOpt(TIdStackSocketHandle AHandle, int ALevel, int AOptName) {
  int value = 0;
  socklen_t len = sizeof value;
  if (::getsockopt(AHandle, ALevel, AOptName, &value, &len) != 0) RaiseLastSocketError();
  return value;
}

// Reports failure through the result and errno instead of raising; a bad literal sets EINVAL so
// callers reading errno see a reason.
bool IdTryBind(TIdStackSocketHandle AHandle, const std::string& AIP, uint16_t APort,
               TIdIPVersion AIPVersion) {
  TIdSockAddr addr;
  if (!MakeSockAddr(AIP, APort, AIPVersion, addr)) {
    errno = EINVAL;
    return false;
  }
  return ::bind(AHandle, reinterpret_cast<const sockaddr*>(&addr.Addr), addr.Len) == 0;
}

// After binding to port 0 this gives the port the system picked.
void IdGetSockName(TIdStackSocketHandle AHandle, std::string& VIP, uint16_t& VPort,
                   TIdIPVersion& VIPVersion) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(AHandle, reinterpret_cast<sockaddr*>(&addr), &len) != 0) RaiseLastSocketError();
  SockAddrToText(addr, VIP, VPort, VIPVersion);
}

// A negative AMSec waits without limit. The deadline is fixed once, so a retry after EINTR waits
// only the rest: with 500 ms and an interruption at 200 ms, poll gets about 300 ms.
TIdWaitResult IdWaitReadable(TIdStackSocketHandle AHandle, int AMSec, int AWakeHandle) {
  using Clock = std::chrono::steady_clock;
  // poll would skip a negative descriptor and just sleep; a closed socket is a failure.
  if (AHandle < 0) RaiseSocketError(EBADF);
  const bool unlimited = AMSec < 0;
  const auto deadline = Clock::now() + std::chrono::milliseconds(unlimited ? 0 : AMSec);
  pollfd fds[2] = {{AHandle, POLLIN, 0}, {AWakeHandle, POLLIN, 0}};
  // With no wake handle only the socket is polled.
  const nfds_t count = AWakeHandle == Id_INVALID_SOCKET ? 1 : 2;
  for (;;) {
    int wait = -1;
    if (!unlimited) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      wait = static_cast<int>(std::max<long long>(0, left));
    }
    const int rc = ::poll(fds, count, wait);
    if (rc < 0) {
      if (errno == EINTR) continue;
      RaiseLastSocketError();
    }
    if (rc == 0) return wrTimeout;
    // The wake descriptor is checked first, so a signal wins even when a datagram is waiting.
    if (count == 2 && (fds[1].revents & POLLIN)) return wrWoken;
    if (fds[0].revents & POLLNVAL) RaiseSocketError(EBADF);
    // An error condition counts as readable: the receive that follows reports it.
    if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) return wrReadable;
  }
}

// Returns -1 only in non-blocking mode when no datagram is queued; every other failure raises.
ssize_t IdRecvFrom(TIdStackSocketHandle AHandle, void* ABuffer, size_t ALength, bool ANonBlocking,
                   std::string& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion) {
  sockaddr_storage from{};
  socklen_t fromLen = sizeof from;
  // MSG_TRUNC makes the call return the datagram's real length, so one that did not fit is
  // recognised instead of being handed on cut short.
  const int flags = MSG_TRUNC | (ANonBlocking ? MSG_DONTWAIT : 0);
  ssize_t n;
  do {
    n = ::recvfrom(AHandle, ABuffer, ALength, flags, reinterpret_cast<sockaddr*>(&from), &fromLen);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (ANonBlocking && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    RaiseLastSocketError();
  }
  // The sender fields are filled before the size check, so they are set even when the size check
  // raises.
  if (fromLen > 0) SockAddrToText(from, VIP, VPort, VIPVersion);
  // With MSG_TRUNC, n larger than the buffer means the datagram was cut: a 1500-byte datagram read
  // into 1024 bytes gives n 1500 and raises EMSGSIZE.
  if (static_cast<size_t>(n) > ALength) RaiseSocketError(EMSGSIZE);
  return n;
}

size_t IdSendTo(TIdStackSocketHandle AHandle, const void* ABuffer, size_t ALength,
                const std::string& AIP, uint16_t APort, TIdIPVersion AIPVersion) {
  TIdSockAddr addr;
  // A literal is tried first; a name is then resolved, which may raise EIdResolveError.
  if (!MakeSockAddr(AIP, APort, AIPVersion, addr) &&
      !MakeSockAddr(ResolveHost(AIP, AIPVersion), APort, AIPVersion, addr))
    RaiseSocketError(EINVAL);
  return IdSendTo(AHandle, ABuffer, ALength, addr);
}

size_t IdSendTo(TIdStackSocketHandle AHandle, const void* ABuffer, size_t ALength,
                const TIdSockAddr& AAddr) {
  ssize_t n;
  do {
    // The system call itself: the library's sendto is a cancellation point and switches the
    // thread's cancellation state around every call, work that threads which are never
    // cancelled, as here, do not need.
    n = ::syscall(SYS_sendto, AHandle, ABuffer, ALength, MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&AAddr.Addr), AAddr.Len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    // A datagram too large for the transport raises EIdPackageSizeTooBig rather than the general
    // socket error.
    if (err == EMSGSIZE) throw EIdPackageSizeTooBig(err, RSPackageSizeTooBig);
    RaiseSocketError(err);
  }
  // A datagram sent only in part raises EIdNotAllBytesSent.
  if (static_cast<size_t>(n) != ALength) throw EIdNotAllBytesSent(RSNotAllBytesSent);
  return static_cast<size_t>(n);
}

// ---- Wake-up event -------------------------------------------------------------------------

TIdWakeEvent::TIdWakeEvent() {
  // Counter starts at zero; non-blocking so a Reset on an unsignalled event returns at once.
  FHandle = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FHandle < 0) RaiseLastSocketError();
}

TIdWakeEvent::~TIdWakeEvent() {
  if (FHandle >= 0) ::close(FHandle);
}

// Adds 1 to the counter, making the descriptor readable.
void TIdWakeEvent::Signal() {
  const uint64_t one = 1;
  // A full counter already reads as signalled, so a failed write loses nothing.
  [[maybe_unused]] const ssize_t n = ::write(FHandle, &one, sizeof one);
}

// Without EFD_SEMAPHORE one read takes the whole count and sets it back to zero; on a zero counter
// it fails with EAGAIN, leaving the event unsignalled.
void TIdWakeEvent::Reset() {
  uint64_t value = 0;
  [[maybe_unused]] const ssize_t n = ::read(FHandle, &value, sizeof value);
}

} // namespace lyn
