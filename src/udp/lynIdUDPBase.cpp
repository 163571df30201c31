/*
 * Wraps a UDP socket for the STUN server and client: allocating, binding (to one port or the
 * highest free one of a range), and receiving whole batches with recvmmsg into a TIdReceiveContext
 * that TakeDatagram then reads one slot at a time, with sender and, where asked for, destination
 * address. Answers go out plainly or with a chosen source address through packet-info control
 * data; between HoldSends and SendHeld, sends of the holding thread are queued in the context and
 * leave together through sendmmsg. A shared/exclusive lock lets sends run side by side while
 * CloseSocket waits for them. TIdSocketHandles owns a list of handles, and TIdUDPBase a lazily
 * made client binding with blocking receive, send and broadcast helpers.
 */
#include "lynIdUDPBase.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace lyn {

namespace {

// Control data room per receive slot: one IPv4 or IPv6 packet-info message, with room to spare.
constexpr size_t cControlWords = 8;
// Each receive slot and each held send reserves cControlWords words, which must fit either
// family's message.
static_assert(CMSG_SPACE(sizeof(in6_pktinfo)) <= cControlWords * sizeof(uint64_t));
static_assert(CMSG_SPACE(sizeof(in_pktinfo)) <= cControlWords * sizeof(uint64_t));

// Used to spot an unspecified source address and a wildcard binding.
bool AllZero(const uint8_t* ABytes, size_t ACount) {
  return std::all_of(ABytes, ABytes + ACount, [](uint8_t b) { return b == 0; });
}

// The destination address of a received datagram from its packet-info control message, with
// APort; Len 0 when there is none or it is no unicast address an answer could come from.
void ReadDestination(const msghdr& AHeader, uint16_t APort, TIdSockAddr& VAddr) {
  // Set first, so a datagram without packet info yields no destination.
  VAddr.Len = 0;
  // The CMSG macros take a non-const header.
  for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&AHeader)); c;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&AHeader), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      // Copied out, since the control data need not be aligned for the struct.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // The local address the datagram reached: for a unicast datagram its destination, for a
      // broadcast the address of the interface it came in on.
      auto& a = reinterpret_cast<sockaddr_in&>(VAddr.Addr);
      a = sockaddr_in{};
      a.sin_family = AF_INET;
      // The port is the binding's own, as packet info carries none.
      a.sin_port = htons(APort);
      a.sin_addr = info.ipi_spec_dst;
      VAddr.Len = sizeof a;
      return;
    }
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // A multicast destination is no address to answer from: Len stays 0.
      if (IN6_IS_ADDR_MULTICAST(&info.ipi6_addr)) return;
      auto& a = reinterpret_cast<sockaddr_in6&>(VAddr.Addr);
      a = sockaddr_in6{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(APort);
      a.sin6_addr = info.ipi6_addr;
      // A link-local address is only meaningful with the interface it came in on.
      if (IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr)) a.sin6_scope_id = info.ipi6_ifindex;
      VAddr.Len = sizeof a;
      return;
    }
  }
}

// Puts AInfo as the one control message (ALevel, AType) of AHeader.
template <typename TInfo>
void PutControl(msghdr& AHeader, int ALevel, int AType, const TInfo& AInfo) {
  // Set before CMSG_FIRSTHDR, which yields null while msg_controllen is below one header;
  // msg_control must already point at room of this size.
  AHeader.msg_controllen = CMSG_SPACE(sizeof(TInfo));
  cmsghdr* c = CMSG_FIRSTHDR(&AHeader);
  c->cmsg_level = ALevel;
  c->cmsg_type = AType;
  c->cmsg_len = CMSG_LEN(sizeof(TInfo));
  std::memcpy(CMSG_DATA(c), &AInfo, sizeof AInfo);
}

// Puts ASource (4 or 16 bytes, of AAddr's family) as the source address into the control data
// of AHeader, in AControl (cControlWords words, zeroed).
void SetSourceControl(msghdr& header, uint64_t* control, const TIdSockAddr& AAddr,
                      const uint8_t* ASource) {
  // The caller's buffer must stay alive until the message is sent.
  header.msg_control = control;
  if (AAddr.Addr.ss_family == AF_INET) {
    in_pktinfo info{};
    // On send, ipi_spec_dst is the source address; ipi_ifindex 0 leaves the interface to routing.
    std::memcpy(&info.ipi_spec_dst, ASource, 4);
    PutControl(header, IPPROTO_IP, IP_PKTINFO, info);
  } else {
    in6_pktinfo info{};
    std::memcpy(&info.ipi6_addr, ASource, 16);
    // A link-local source is only valid on the link of the peer it answers.
    if (IN6_IS_ADDR_LINKLOCAL(&info.ipi6_addr))
      info.ipi6_ifindex = reinterpret_cast<const sockaddr_in6&>(AAddr.Addr).sin6_scope_id;
    PutControl(header, IPPROTO_IPV6, IPV6_PKTINFO, info);
  }
}

} // namespace

// ---- TIdReceiveContext ---------------------------------------------------------------------

TIdReceiveContext::TIdReceiveContext(size_t ASlots)
    : FMessages(std::max<size_t>(ASlots, 1)), FIov(FMessages.size()), FSenders(FMessages.size()) {}

// Defaulted here, where the types its members own are complete.
TIdReceiveContext::~TIdReceiveContext() = default;

namespace {

// The text of the address aAddr (Len 0: none) in aText, which holds the text of aShown: made
// again only when the address differs, since a busy sender's datagrams all carry the same one.
const std::string& AddressText(const TIdSockAddr& aAddr, TIdSockAddr& aShown, std::string& aText) {
  // Len 0 returns aText as it stands.
  if (aAddr.Len == 0) return aText;
  uint16_t port;
  TIdIPVersion family;
  SockAddrToText(aAddr.Addr, aShown, aText, port, family);
  // Recorded so the next call can tell whether the address changed.
  aShown = aAddr;
  return aText;
}

} // namespace

// The destination of the datagram TakeDatagram last took, as text.
const std::string& TIdReceiveContext::DestinationIP() const {
  return AddressText(FDestination, FDestinationShown, FDestinationIP);
}

// ---- TIdSocketHandle -----------------------------------------------------------------------

TIdSocketHandle::TIdSocketHandle(TIdSocketHandles* ACollection) : FCollection(ACollection) {
  // A handle in a collection starts with the collection's default port.
  if (FCollection) FPort = FCollection->DefaultPort();
}

TIdSocketHandle::~TIdSocketHandle() {
  CloseSocket();
}

void TIdSocketHandle::Assign(const TPersistent* Source) {
  const auto* src = dynamic_cast<const TIdSocketHandle*>(Source);
  // No handle is read past this check: the self-assignment test follows it.
  if (!src) AssignError(Source);
  if (src == this) return;
  // Goes through SetIPVersion, which throws while this handle has a socket.
  SetIPVersion(src->FIPVersion);
  FIP = src->FIP;
  FPort = src->FPort;
  // The peer is copied as text; with FPeerAddr cleared, PeerIP returns that text until a new
  // datagram arrives.
  FPeerIP = src->PeerIP();
  FPeerPort = src->FPeerPort;
  FPeerAddr.Len = 0;
  FPeerShown.Len = 0;
}

// Any earlier socket is closed first, so a handle never holds two.
void TIdSocketHandle::AllocateSocket(int ASocketType, int AProtocol) {
  CloseSocket();
  const TIdStackSocketHandle fd = IdNewSocket(FIPVersion, ASocketType, AProtocol);
  int type = 0;
  try {
    type = IdGetSockOpt(fd, SOL_SOCKET, SO_TYPE);
    // Keep the socket in line with the flag the binding already carries.
    if (FBroadcastEnabled) IdSetSockOpt(fd, SOL_SOCKET, SO_BROADCAST, 1);
  } catch (...) {
    // A failing option call would otherwise leave the new descriptor open and unowned.
    IdCloseSocket(fd);
    throw;
  }
  FSocketType = type;
  // Published last, with release, so a thread that reads the handle also sees FSocketType.
  FHandle.store(fd, std::memory_order_release);
}

bool TIdSocketHandle::TryBindTo(uint16_t APort) {
  std::string ip = FIP;
  if (!ip.empty() && !IsIPAddress(ip, FIPVersion)) {
    try {
      // A host name is resolved to an address first; a failed resolution counts as a failed bind,
      // so a range search goes on to the next port.
      ip = ResolveHost(ip, FIPVersion);
    } catch (const Exception&) {
      return false;
    }
  }
  return IdTryBind(Handle(), ip, APort, FIPVersion);
}

void TIdSocketHandle::Bind() {
  // Set before every bind attempt, since it only takes effect at bind time.
  SetSockOpt(SOL_SOCKET, SO_REUSEADDR, FReuseSocket == rsTrue ? 1 : 0);
  if (FPort == 0 && FClientPortMin != 0 && FClientPortMax != 0) {
    if (FClientPortMin > FClientPortMax)
      throw EIdInvalidPortRange(Format(RSInvalidPortRange, FClientPortMin, FClientPortMax));
    // Tried from the top down. Example: range 5000 to 5002 tries 5002, 5001, then 5000. An int
    // counter cannot wrap as a uint16_t would.
    for (int port = FClientPortMax; port >= FClientPortMin; --port) {
      if (TryBindTo(static_cast<uint16_t>(port))) {
        UpdateBindingLocal();
        return;
      }
    }
    throw EIdCanNotBindPortInRange(Format(RSCannotBindRange, FClientPortMin, FClientPortMax));
  }
  if (!TryBindTo(FPort)) {
    // The system's reason tells a port in use from a privileged port or a missing address.
    const int error = errno;
    throw EIdCouldNotBindSocket(std::string(RSCouldNotBindSocket) + " " + SocketErrorText(error));
  }
  UpdateBindingLocal();
}

void TIdSocketHandle::CloseSocket() {
  TlynLock lock(FConnectionHandle);
  TIdStackSocketHandle fd;
  {
    // Waits for sends that already hold the descriptor; later ones find it gone.
    std::unique_lock<std::shared_mutex> guard(FSendGuard);
    // The exchange makes a second close see Id_INVALID_SOCKET and return, so closing twice is
    // harmless.
    fd = FHandle.exchange(Id_INVALID_SOCKET, std::memory_order_acq_rel);
  }
  if (fd == Id_INVALID_SOCKET) return;
  FSocketType = 0;
  // A later socket starts without packet info.
  FReceivesDestination.store(false);
  IdCloseSocket(fd);
}

bool TIdSocketHandle::Select(int ATimeout) {
  const TIdStackSocketHandle fd = Handle();
  if (fd == Id_INVALID_SOCKET) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  // False on timeout or any outcome other than readable; a closed handle throws.
  return IdWaitReadable(fd, ATimeout) == wrReadable;
}

int TIdSocketHandle::RecvFrom(TlynBytes& ABuffer, std::string& VIP, uint16_t& VPort,
                              TIdIPVersion& VIPVersion) {
  const TIdStackSocketHandle fd = Handle();
  if (fd == Id_INVALID_SOCKET) RaiseSocketError(EBADF);
  // The datagram fills ABuffer up to its current size; the count received is returned.
  return static_cast<int>(
      IdRecvFrom(fd, ABuffer.data(), ABuffer.size(), false, VIP, VPort, VIPVersion));
}

size_t TIdSocketHandle::ReceiveBatch(TIdReceiveContext& AContext, size_t ACapacity) {
  const TIdStackSocketHandle fd = Handle();
  if (fd == Id_INVALID_SOCKET) RaiseSocketError(EBADF);
  const size_t count = AContext.Size();
  // The slots lie one cache line more than their size apart: at a stride of a power of two
  // (8 KB by default) the start of every slot falls into the same cache set, and the first
  // bytes of a batch, the only ones a short datagram touches, evicted each other.
  constexpr size_t cSlotGap = 64;
  // The slot memory is only ever grown. A larger earlier capacity is kept and sets the stride,
  // while each slot is still offered just ACapacity bytes.
  if (!AContext.FSpace || AContext.FCapacity < ACapacity) {
    // Example: 32 slots of 8192 bytes take 32 × 8256 = 264192 bytes, 8256 apart.
    AContext.FSpace.reset(new uint8_t[std::max<size_t>(count * (ACapacity + cSlotGap), 1)]);
    AContext.FCapacity = ACapacity;
  }
  const size_t stride = AContext.FCapacity + cSlotGap;
  // Control data only where destinations are asked for: a specific binding pays nothing.
  const bool destinations = FReceivesDestination.load(std::memory_order_relaxed);
  // Made once, the first time destinations are asked for, and kept after that.
  if (destinations && !AContext.FControl)
    AContext.FControl = std::make_unique<uint64_t[]>(count * cControlWords);
  for (size_t i = 0; i < count; ++i) {
    AContext.FIov[i] = {AContext.FSpace.get() + i * stride, ACapacity};
    msghdr& header = AContext.FMessages[i].msg_hdr;
    // Every header is rebuilt each call, since recvmmsg overwrites the name length, control length
    // and flags.
    header = msghdr{};
    header.msg_name = &AContext.FSenders[i];
    header.msg_namelen = sizeof(sockaddr_storage);
    header.msg_iov = &AContext.FIov[i];
    header.msg_iovlen = 1;
    if (destinations) {
      header.msg_control = AContext.FControl.get() + i * cControlWords;
      header.msg_controllen = cControlWords * sizeof(uint64_t);
    }
    AContext.FMessages[i].msg_len = 0;
  }
  // Zeroed before the call, so a throw leaves no stale count for TakeDatagram.
  AContext.FCount = 0;
  int n;
  do {
    // MSG_TRUNC: a datagram that did not fit is flagged and reported with its real length
    // instead of being handed on cut short.
    n = ::recvmmsg(fd, AContext.FMessages.data(), static_cast<unsigned>(count),
                   MSG_DONTWAIT | MSG_TRUNC, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // The call does not block: an empty queue returns 0.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    RaiseLastSocketError();
  }
  AContext.FCount = static_cast<size_t>(n);
  return AContext.FCount;
}

void TIdSocketHandle::TakeDatagram(TIdReceiveContext& AContext, size_t AIndex) {
  const mmsghdr& message = AContext.FMessages[AIndex];
  TIdSockAddr& sender = AContext.FSender;
  TIdIPVersion family = FIPVersion;
  TIdSockAddr& destination = AContext.FDestination;
  destination.Len = 0;
  try {
    // The destination is only read when the system returned control data for this slot.
    if (message.msg_hdr.msg_controllen != 0) {
      ReadDestination(message.msg_hdr, FPort, destination);
    }
    if (message.msg_hdr.msg_namelen == 0) {
      sender.Len = 0;
    } else {
      const sockaddr_storage& received = AContext.FSenders[AIndex];
      // No text: the sender travels as its socket address, PeerIP makes the text if asked.
      SockAddrPort(received, FPeerPort, family);
      // Copied whole, at a fixed size the compiler writes inline.
      sender.Addr = received;
      // Never longer than the storage, whatever length the system reports.
      sender.Len = std::min<socklen_t>(message.msg_hdr.msg_namelen, sizeof sender.Addr);
      FPeerAddr = sender;
    }
    // Told apart from a failing socket by its class, so that it is counted as a dropped
    // datagram of its own kind.
    if ((message.msg_hdr.msg_flags & MSG_TRUNC) || message.msg_len > AContext.FIov[AIndex].iov_len)
      throw EIdPackageSizeTooBig(EMSGSIZE, RSPackageSizeTooBig);
  } catch (...) {
    // A datagram that is too big still leaves its sender in FPeerAddr, but the context shows no
    // sender, destination or data.
    sender.Len = 0;
    destination.Len = 0;
    AContext.FData.clear();
    throw;
  }
  const uint8_t* data = static_cast<const uint8_t*>(AContext.FIov[AIndex].iov_base);
  // Reserved at slot size, so FData stops reallocating as datagram sizes vary.
  AContext.FData.reserve(AContext.FIov[AIndex].iov_len);
  AContext.FData.assign(data, data + message.msg_len);
  if (family != FIPVersion) FIPVersion = family;
}

int TIdSocketHandle::SendTo(const std::string& AIP, uint16_t APort, const TlynBytes& ABuffer,
                            TIdIPVersion AIPVersion) {
  return SendTo(AIP, APort, ABuffer.data(), ABuffer.size(), AIPVersion);
}

int TIdSocketHandle::SendTo(const std::string& AIP, uint16_t APort, const uint8_t* AData,
                            size_t ACount, TIdIPVersion AIPVersion) {
  // Held until the send returns, so CloseSocket cannot close the descriptor during it.
  std::shared_lock<std::shared_mutex> guard(FSendGuard);
  const TIdStackSocketHandle fd = Handle();
  if (fd == Id_INVALID_SOCKET) RaiseSocketError(EBADF);
  return static_cast<int>(IdSendTo(fd, AData, ACount, AIP, APort, AIPVersion));
}

int TIdSocketHandle::SendTo(const TIdSockAddr& AAddr, const uint8_t* AData, size_t ACount) {
  // While a batch is held, the datagram is queued and reported as fully sent; a failure shows up
  // later in SendHeld.
  if (Hold(AAddr, nullptr, 0, AData, ACount)) return static_cast<int>(ACount);
  std::shared_lock<std::shared_mutex> guard(FSendGuard);
  const TIdStackSocketHandle fd = Handle();
  if (fd == Id_INVALID_SOCKET) RaiseSocketError(EBADF);
  return static_cast<int>(IdSendTo(fd, AData, ACount, AAddr));
}

int TIdSocketHandle::SendFrom(const TIdSockAddr& AAddr, const uint8_t* ASource, size_t ASourceCount,
                              const uint8_t* AData, size_t ACount) {
  const int family = AAddr.Addr.ss_family;
  const bool v4 = family == AF_INET && ASourceCount == 4;
  const bool v6 = family == AF_INET6 && ASourceCount == 16;
  // A source that does not match the destination's family by length, or is all zeros, is sent
  // plainly. Example: an IPv4 peer with a 16-byte source goes through SendTo.
  if ((!v4 && !v6) || AllZero(ASource, ASourceCount)) return SendTo(AAddr, AData, ACount);
  if (Hold(AAddr, ASource, ASourceCount, AData, ACount)) return static_cast<int>(ACount);
  std::shared_lock<std::shared_mutex> guard(FSendGuard);
  const TIdStackSocketHandle fd = Handle();
  if (fd == Id_INVALID_SOCKET) RaiseSocketError(EBADF);
  // Zeroed, as SetSourceControl expects.
  uint64_t control[cControlWords] = {};
  iovec data{const_cast<uint8_t*>(AData), ACount};
  msghdr header{};
  header.msg_name = const_cast<sockaddr_storage*>(&AAddr.Addr);
  header.msg_namelen = AAddr.Len;
  header.msg_iov = &data;
  header.msg_iovlen = 1;
  SetSourceControl(header, control, AAddr, ASource);
  ssize_t n;
  do {
    // The system call itself, as for SendTo: the library's wrapper is a cancellation point.
    n = ::syscall(SYS_sendmsg, fd, &header, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    const int err = errno;
    // Too big is its own exception class, as on the receive path.
    if (err == EMSGSIZE) throw EIdPackageSizeTooBig(err, RSPackageSizeTooBig);
    RaiseSocketError(err);
  }
  // A datagram that left only in part counts as a failure.
  if (static_cast<size_t>(n) != ACount) throw EIdNotAllBytesSent(RSNotAllBytesSent);
  return static_cast<int>(n);
}

void TIdSocketHandle::HoldSends(TIdReceiveContext& AContext) {
  // Resized only when the slot count changed; the control room is remade with it.
  if (AContext.FHeld.size() != AContext.Size()) {
    AContext.FHeld.resize(AContext.Size());
    AContext.FHeldMessages.resize(AContext.Size());
    AContext.FHeldIov.resize(AContext.Size());
    AContext.FHeldControl = std::make_unique<uint64_t[]>(AContext.Size() * cControlWords);
  }
  AContext.FHeldCount = 0;
  // Stored before the context, whose release pairs with Hold's acquire load, so a thread that sees
  // the context also sees the thread.
  FHoldingThread.store(pthread_self(), std::memory_order_relaxed);
  FHolding.store(&AContext, std::memory_order_release);
}

bool TIdSocketHandle::Hold(const TIdSockAddr& AAddr, const uint8_t* ASource, size_t ASourceCount,
                           const uint8_t* AData, size_t ACount) {
  TIdReceiveContext* context = FHolding.load(std::memory_order_acquire);
  // Only sends from the thread that called HoldSends are queued; any other thread sends at once.
  if (!context || !pthread_equal(FHoldingThread.load(std::memory_order_relaxed), pthread_self()))
    return false;
  // Only what the socket can send at all: a failure of another family is reported at once,
  // with the peer that made it.
  if (context->FHeldCount == context->FHeld.size() || AAddr.Len == 0 ||
      AAddr.Addr.ss_family != FLocalAddr.Addr.ss_family)
    return false;
  // The data is copied, since the caller's buffer need not outlive the batch.
  TIdReceiveContext::THeldSend& held = context->FHeld[context->FHeldCount++];
  held.To = AAddr;
  held.SourceCount = ASourceCount;
  if (ASourceCount) std::memcpy(held.Source, ASource, ASourceCount);
  held.Data.assign(AData, AData + ACount);
  return true;
}

void TIdSocketHandle::SendHeld(TIdReceiveContext& AContext, const TIdHeldSendFailure& AOnFailure) {
  // Holding stops first, so sends made from AOnFailure or later go out directly.
  FHolding.store(nullptr, std::memory_order_release);
  const size_t count = AContext.FHeldCount;
  AContext.FHeldCount = 0;
  if (count == 0) return;
  std::vector<std::pair<size_t, int>> failures;
  {
    // The shared lock covers building and sending; CloseSocket waits for it.
    std::shared_lock<std::shared_mutex> guard(FSendGuard);
    const TIdStackSocketHandle fd = Handle();
    for (size_t i = 0; i < count; ++i) {
      TIdReceiveContext::THeldSend& held = AContext.FHeld[i];
      // The messages point into FHeld, FHeldIov and FHeldControl, which stay put until sendmmsg is
      // done with them.
      AContext.FHeldIov[i] = {held.Data.data(), held.Data.size()};
      msghdr& header = AContext.FHeldMessages[i].msg_hdr;
      header = msghdr{};
      header.msg_name = &held.To.Addr;
      header.msg_namelen = held.To.Len;
      header.msg_iov = &AContext.FHeldIov[i];
      header.msg_iovlen = 1;
      if (held.SourceCount) {
        uint64_t* control = AContext.FHeldControl.get() + i * cControlWords;
        std::fill(control, control + cControlWords, 0);
        SetSourceControl(header, control, held.To, held.Source);
      }
    }
    size_t next = 0;
    while (next < count) {
      // With no socket, each remaining datagram fails with EBADF.
      if (fd == Id_INVALID_SOCKET) {
        failures.emplace_back(next++, EBADF);
        continue;
      }
      // The system call itself, as for SendTo: the library's wrapper is a cancellation point.
      const long n = ::syscall(SYS_sendmmsg, fd, AContext.FHeldMessages.data() + next,
                               static_cast<unsigned>(count - next), MSG_NOSIGNAL);
      if (n > 0) {
        // sendmmsg may send fewer than asked; the rest go in the next round.
        next += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        // The first message that did not leave failed; the ones after it are tried again.
        failures.emplace_back(next++, n < 0 ? errno : EIO);
      }
    }
  }
  // Failures are reported after the lock is released, so the callback may close the socket without
  // waiting on this thread's own shared lock.
  if (!AOnFailure) return;
  for (const auto& [index, error] : failures) {
    try {
      // Thrown and caught here, so the callback gets the same exception class a direct send would
      // have thrown.
      if (error == EMSGSIZE) throw EIdPackageSizeTooBig(error, RSPackageSizeTooBig);
      RaiseSocketError(error);
    } catch (const Exception& E) {
      // Reported as a failure of a datagram from the destination, as the receive path does.
      const TIdSockAddr& to = AContext.FHeld[index].To;
      TIdIPVersion family = FIPVersion;
      SockAddrPort(to.Addr, FPeerPort, family);
      // The peer and the context's sender become the failed destination, as if a datagram had come
      // from it.
      FPeerAddr = to;
      AContext.FSender = to;
      AContext.FDestination.Len = 0;
      AOnFailure(to, E);
    }
  }
}

const std::string& TIdSocketHandle::PeerIP() const {
  return AddressText(FPeerAddr, FPeerShown, FPeerIP);
}

void TIdSocketHandle::SetPeer(const std::string& AIP, uint16_t APort, TIdIPVersion AIPVersion) {
  // Clears the socket-address form, so PeerIP returns this text.
  FPeerIP = AIP;
  FPeerPort = APort;
  FPeerAddr.Len = 0;
  FPeerShown.Len = 0;
  if (AIPVersion != FIPVersion) FIPVersion = AIPVersion;
}

void TIdSocketHandle::SetBinding(const std::string& AIP, uint16_t APort, TIdIPVersion AIPVersion) {
  FIP = AIP;
  FPort = APort;
  if (AIPVersion != FIPVersion) FIPVersion = AIPVersion;
}

void TIdSocketHandle::SetSockOpt(int ALevel, int AOptName, int AOptVal) {
  IdSetSockOpt(Handle(), ALevel, AOptName, AOptVal);
}

void TIdSocketHandle::UpdateBindingLocal() {
  TIdIPVersion family = FIPVersion;
  // Reads back the bound address and port, which resolve a port of 0 to the one the system chose.
  IdGetSockName(Handle(), FIP, FPort, family);
  if (family != FIPVersion) FIPVersion = family;
  FLocalAddr.Len = sizeof FLocalAddr.Addr;
  // Len 0 on failure; Hold then queues nothing, as no family matches.
  if (::getsockname(Handle(), reinterpret_cast<sockaddr*>(&FLocalAddr.Addr), &FLocalAddr.Len) != 0)
    FLocalAddr.Len = 0;
}

bool TIdSocketHandle::IsWildcard() const {
  uint8_t bytes[16];
  // The bound address wins once known; else FIP is parsed. An empty FIP counts as wildcard, one
  // that does not parse does not.
  if (FLocalAddr.Len != 0) {
    const size_t count = SockAddrBytes(FLocalAddr, bytes);
    return count != 0 && AllZero(bytes, count);
  }
  TIdSockAddr address;
  if (FIP.empty() || !MakeSockAddr(FIP, 0, FIPVersion, address)) return FIP.empty();
  const size_t count = SockAddrBytes(address, bytes);
  return count != 0 && AllZero(bytes, count);
}

void TIdSocketHandle::SetReceivesDestination(bool AValue) {
  // Without a socket only the flag is stored.
  if (HandleAllocated()) {
    if (FIPVersion == Id_IPv6)
      SetSockOpt(IPPROTO_IPV6, IPV6_RECVPKTINFO, AValue ? 1 : 0);
    else
      SetSockOpt(IPPROTO_IP, IP_PKTINFO, AValue ? 1 : 0);
  }
  // Stored after the option, so ReceiveBatch asks for control data only once the socket can
  // deliver it.
  FReceivesDestination.store(AValue);
}

void TIdSocketHandle::Reset(bool AResetLocal) {
  CloseSocket();
  if (AResetLocal) {
    FIP.clear();
    FPort = 0;
    FLocalAddr.Len = 0;
  }
  FPeerIP.clear();
  FPeerPort = 0;
  FPeerAddr.Len = 0;
  FPeerShown.Len = 0;
  // Back to IPv4, after CloseSocket, so SetIPVersion's open-socket check cannot refuse it.
  FIPVersion = Id_IPv4;
}

void TIdSocketHandle::SetBroadcastEnabled(bool AValue) {
  if (AValue == FBroadcastEnabled) return;
  // Applied to an open socket at once; AllocateSocket applies the stored flag to later ones.
  if (HandleAllocated()) SetSockOpt(SOL_SOCKET, SO_BROADCAST, AValue ? 1 : 0);
  FBroadcastEnabled = AValue;
}

void TIdSocketHandle::SetIPVersion(TIdIPVersion AValue) {
  if (AValue == FIPVersion) return;
  // A socket's family is fixed at creation.
  if (HandleAllocated())
    throw EIdCannotSetIPVersionWhenConnected(RSCannotSetIPVersionWhenConnected);
  FIPVersion = AValue;
}

// ---- TIdSocketHandles ----------------------------------------------------------------------

TIdSocketHandles::~TIdSocketHandles() {
  // Last first, as a collection frees its items.
  while (!FItems.empty())
    FItems.pop_back();
}

TIdSocketHandle* TIdSocketHandles::Add() {
  FItems.push_back(std::make_unique<TIdSocketHandle>(this));
  return FItems.back().get();
}

TIdSocketHandle* TIdSocketHandles::Items(int Index) const {
  // Throws for any index outside 0 to Count()-1.
  if (Index < 0 || Index >= Count())
    throw EListError(Format("List index out of bounds (%d)", Index));
  return FItems[static_cast<size_t>(Index)].get();
}

int TIdSocketHandles::IndexOf(const TIdSocketHandle* AItem) const {
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].get() == AItem) return static_cast<int>(i);
  return -1;
}

void TIdSocketHandles::CheckNotInUse() const {
  if (InUse()) throw EIdBindingsInUse(RSBindingsInUse);
}

void TIdSocketHandles::Delete(int Index) {
  // The range check comes before the in-use check.
  Items(Index); // range check
  CheckNotInUse();
  FItems.erase(FItems.begin() + Index);
}

void TIdSocketHandles::Clear() {
  if (FItems.empty()) return;
  CheckNotInUse();
  // Freed last first, like the destructor.
  while (!FItems.empty())
    FItems.pop_back();
}

TIdSocketHandle* TIdSocketHandles::BindingByHandle(TIdStackSocketHandle AHandle) const {
  // Searched from the last item, so the newest handle with that descriptor is found; null when
  // none matches.
  for (auto it = FItems.rbegin(); it != FItems.rend(); ++it)
    if ((*it)->Handle() == AHandle) return it->get();
  return nullptr;
}

void TIdSocketHandles::Assign(const TPersistent* Source) {
  const auto* src = dynamic_cast<const TIdSocketHandles*>(Source);
  // No handle is read past this check: the self-assignment test follows it.
  if (!src) AssignError(Source);
  if (src == this) return;
  // Clear throws while the bindings are in use, before anything is copied.
  Clear();
  for (const auto& item : src->FItems)
    Add()->Assign(item.get());
}

// ---- TIdUDPBase ----------------------------------------------------------------------------

TIdUDPBase::TIdUDPBase(TComponent* AOwner) : TComponent(AOwner) {}

TIdUDPBase::~TIdUDPBase() {
  // A derived listener has released its own bindings already; this closes the client binding.
  TIdUDPBase::ReleaseBindings();
}

bool TIdUDPBase::Active() const {
  // At design time or while loading, Active reports the requested flag instead of a socket.
  return FDsgnActive || (FBinding && FBinding->HandleAllocated());
}

void TIdUDPBase::SetActive(bool AValue) {
  if (Active() == AValue) return;
  // During design or loading only the request is stored; Loaded applies it.
  if (IsDesigning() || IsLoading()) {
    FDsgnActive = AValue;
  } else if (AValue) {
    Binding();
  } else {
    ReleaseBindings();
  }
}

TIdSocketHandle* TIdUDPBase::Binding() {
  // The binding is made on first use and its socket again after a release.
  if (!FBinding) FBinding = std::make_unique<TIdSocketHandle>();
  if (!FBinding->HandleAllocated()) {
    // Set before AllocateSocket, which makes the socket in this family; SetIPVersion throws once a
    // socket exists.
    FBinding->SetIPVersion(FIPVersion);
    FBinding->AllocateSocket(Id_SOCK_DGRAM);
    // Set before Bind, which writes SO_REUSEADDR from it.
    if (FReuseSocket != rsOSDependent) FBinding->SetReuseSocket(FReuseSocket);
    FBinding->Bind();
    ApplyBroadcastFlag();
  }
  return FBinding.get();
}

void TIdUDPBase::SetBroadcastEnabled(bool AValue) {
  if (AValue == FBroadcastEnabled) return;
  FBroadcastEnabled = AValue;
  if (Active()) ApplyBroadcastFlag();
}

void TIdUDPBase::ReleaseBindings() {
  FBinding.reset();
}

void TIdUDPBase::ApplyBroadcastFlag() {
  if (FBinding && FBinding->HandleAllocated()) FBinding->SetBroadcastEnabled(FBroadcastEnabled);
}

void TIdUDPBase::Loaded() {
  TComponent::Loaded();
  // Cleared before SetActive, so Active() reflects only the socket and the stored request is not
  // mistaken for an open one.
  const bool requested = FDsgnActive;
  FDsgnActive = false;
  SetActive(requested);
}

int TIdUDPBase::ReceiveBuffer(TlynBytes& ABuffer, std::string& VPeerIP, uint16_t& VPeerPort,
                              int AMSec) {
  TIdIPVersion family;
  return ReceiveBuffer(ABuffer, VPeerIP, VPeerPort, family, AMSec);
}

int TIdUDPBase::ReceiveBuffer(TlynBytes& ABuffer, std::string& VPeerIP, uint16_t& VPeerPort,
                              TIdIPVersion& VIPVersion, int AMSec) {
  int wait = AMSec;
  // The default timeout is FReceiveTimeout, where 0 means waiting without end.
  if (wait == IdTimeoutDefault) wait = FReceiveTimeout == 0 ? IdTimeoutInfinite : FReceiveTimeout;
  TIdSocketHandle* binding = Binding();
  if (binding->Readable(wait)) return binding->RecvFrom(ABuffer, VPeerIP, VPeerPort, VIPVersion);
  // A timeout returns 0 and an empty peer.
  VPeerIP.clear();
  VPeerPort = 0;
  return 0;
}

int TIdUDPBase::ReceiveBuffer(TlynBytes& ABuffer, int AMSec) {
  std::string ip;
  uint16_t port = 0;
  return ReceiveBuffer(ABuffer, ip, port, AMSec);
}

std::string TIdUDPBase::ReceiveString(std::string& VPeerIP, uint16_t& VPeerPort, int AMSec,
                                      TIdTextEncoding AByteEncoding) {
  // The buffer's size caps the datagram received; ReceiveBuffer fills it up to that size.
  TlynBytes buffer(static_cast<size_t>(BufferSize()));
  const int count = ReceiveBuffer(buffer, VPeerIP, VPeerPort, AMSec);
  return IdBytesToText(buffer.data(), static_cast<size_t>(count), AByteEncoding);
}

std::string TIdUDPBase::ReceiveString(int AMSec, TIdTextEncoding AByteEncoding) {
  std::string ip;
  uint16_t port = 0;
  return ReceiveString(ip, port, AMSec, AByteEncoding);
}

void TIdUDPBase::SendBuffer(const std::string& AHost, uint16_t APort, TIdIPVersion AIPVersion,
                            const TlynBytes& ABuffer) {
  // Resolved in the requested family before the send.
  const std::string ip = ResolveHost(AHost, AIPVersion);
  Binding()->SendTo(ip, APort, ABuffer, AIPVersion);
}

void TIdUDPBase::SendBuffer(const std::string& AHost, uint16_t APort, const TlynBytes& ABuffer) {
  SendBuffer(AHost, APort, IPVersion(), ABuffer);
}

void TIdUDPBase::Send(const std::string& AHost, uint16_t APort, const std::string& AData,
                      TIdTextEncoding AByteEncoding) {
  SendBuffer(AHost, APort, IdTextToBytes(AData, AByteEncoding));
}

void TIdUDPBase::Broadcast(const std::string& AData, uint16_t APort, const std::string& AIP,
                           TIdTextEncoding AByteEncoding) {
  Broadcast(IdTextToBytes(AData, AByteEncoding), APort, AIP);
}

void TIdUDPBase::Broadcast(const TlynBytes& AData, uint16_t APort, const std::string& AIP) {
  TIdSocketHandle* binding = Binding();
  const auto first = AIP.find_first_not_of(" \t\r\n");
  std::string ip = first == std::string::npos
                       ? std::string()
                       : AIP.substr(first, AIP.find_last_not_of(" \t\r\n") - first + 1);
  if (!ip.empty())
    ip = ResolveHost(ip, binding->IPVersion());
  else if (binding->IPVersion() == Id_IPv4)
    ip = "255.255.255.255";
  else
    throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
  // Broadcast is allowed for this send only; afterwards the socket gets back the binding's own
  // flag, on success and on failure alike.
  binding->SetSockOpt(SOL_SOCKET, SO_BROADCAST, 1);
  try {
    binding->SendTo(ip, APort, AData, binding->IPVersion());
  } catch (...) {
    binding->SetSockOpt(SOL_SOCKET, SO_BROADCAST, binding->BroadcastEnabled() ? 1 : 0);
    throw;
  }
  binding->SetSockOpt(SOL_SOCKET, SO_BROADCAST, binding->BroadcastEnabled() ? 1 : 0);
}

} // namespace lyn
