#include "lynIdUDPBase.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace lyn {

// ---- TIdReceiveContext ---------------------------------------------------------------------

TIdReceiveContext::TIdReceiveContext(size_t ASlots)
    : FMessages(std::max<size_t>(ASlots, 1)), FIov(FMessages.size()), FSenders(FMessages.size()) {}

TIdReceiveContext::~TIdReceiveContext() = default;

// ---- TIdSocketHandle -----------------------------------------------------------------------

TIdSocketHandle::TIdSocketHandle(TIdSocketHandles* ACollection) : FCollection(ACollection) {
  if (FCollection) FPort = FCollection->DefaultPort();
}

TIdSocketHandle::~TIdSocketHandle() {
  CloseSocket();
}

void TIdSocketHandle::Assign(const TPersistent* Source) {
  const auto* src = dynamic_cast<const TIdSocketHandle*>(Source);
  if (!src) AssignError(Source);
  if (src == this) return;
  SetIPVersion(src->FIPVersion);
  FIP = src->FIP;
  FPort = src->FPort;
  FPeerIP = src->FPeerIP;
  FPeerPort = src->FPeerPort;
  FPeerAddr.Len = 0;
}

void TIdSocketHandle::AllocateSocket(int ASocketType, int AProtocol) {
  CloseSocket();
  const TIdStackSocketHandle fd = IdNewSocket(FIPVersion, ASocketType, AProtocol);
  int type = 0;
  try {
    type = IdGetSockOpt(fd, SOL_SOCKET, SO_TYPE);
    // Keep the socket in line with the flag the binding already carries.
    if (FBroadcastEnabled) IdSetSockOpt(fd, SOL_SOCKET, SO_BROADCAST, 1);
  } catch (...) {
    IdCloseSocket(fd);
    throw;
  }
  FSocketType = type;
  FHandle.store(fd, std::memory_order_release);
}

bool TIdSocketHandle::TryBindTo(uint16_t APort) {
  std::string ip = FIP;
  if (!ip.empty() && !IsIPAddress(ip, FIPVersion)) {
    try {
      ip = ResolveHost(ip, FIPVersion);
    } catch (const Exception&) {
      return false;
    }
  }
  return IdTryBind(Handle(), ip, APort, FIPVersion);
}

void TIdSocketHandle::Bind() {
  SetSockOpt(SOL_SOCKET, SO_REUSEADDR, FReuseSocket == rsTrue ? 1 : 0);
  if (FPort == 0 && FClientPortMin != 0 && FClientPortMax != 0) {
    if (FClientPortMin > FClientPortMax)
      throw EIdInvalidPortRange(Format(RSInvalidPortRange, FClientPortMin, FClientPortMax));
    for (int port = FClientPortMax; port >= FClientPortMin; --port) {
      if (TryBindTo(static_cast<uint16_t>(port))) {
        UpdateBindingLocal();
        return;
      }
    }
    throw EIdCanNotBindPortInRange(Format(RSCannotBindRange, FClientPortMin, FClientPortMax));
  }
  if (!TryBindTo(FPort)) throw EIdCouldNotBindSocket(RSCouldNotBindSocket);
  UpdateBindingLocal();
}

void TIdSocketHandle::CloseSocket() {
  TlynLock lock(FConnectionHandle);
  TIdStackSocketHandle fd;
  {
    // Waits for sends that already hold the descriptor; later ones find it gone.
    std::unique_lock<std::shared_mutex> guard(FSendGuard);
    fd = FHandle.exchange(Id_INVALID_SOCKET, std::memory_order_acq_rel);
  }
  if (fd == Id_INVALID_SOCKET) return;
  FSocketType = 0;
  IdCloseSocket(fd);
}

bool TIdSocketHandle::Select(int ATimeout) {
  const TIdStackSocketHandle fd = Handle();
  if (fd == Id_INVALID_SOCKET) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
  return IdWaitReadable(fd, ATimeout) == wrReadable;
}

int TIdSocketHandle::RecvFrom(TlynBytes& ABuffer, std::string& VIP, uint16_t& VPort,
                              TIdIPVersion& VIPVersion) {
  const TIdStackSocketHandle fd = Handle();
  if (fd == Id_INVALID_SOCKET) RaiseSocketError(EBADF);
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
  if (!AContext.FSpace || AContext.FCapacity < ACapacity) {
    AContext.FSpace.reset(new uint8_t[std::max<size_t>(count * (ACapacity + cSlotGap), 1)]);
    AContext.FCapacity = ACapacity;
  }
  const size_t stride = AContext.FCapacity + cSlotGap;
  for (size_t i = 0; i < count; ++i) {
    AContext.FIov[i] = {AContext.FSpace.get() + i * stride, ACapacity};
    msghdr& header = AContext.FMessages[i].msg_hdr;
    header = msghdr{};
    header.msg_name = &AContext.FSenders[i];
    header.msg_namelen = sizeof(sockaddr_storage);
    header.msg_iov = &AContext.FIov[i];
    header.msg_iovlen = 1;
    AContext.FMessages[i].msg_len = 0;
  }
  AContext.FCount = 0;
  int n;
  do {
    // MSG_TRUNC: a datagram that did not fit is flagged and reported with its real length
    // instead of being handed on cut short.
    n = ::recvmmsg(fd, AContext.FMessages.data(), static_cast<unsigned>(count),
                   MSG_DONTWAIT | MSG_TRUNC, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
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
  try {
    if (message.msg_hdr.msg_namelen == 0) {
      sender.Len = 0;
    } else {
      const sockaddr_storage& received = AContext.FSenders[AIndex];
      // FPeerIP still holds the text of FPeerAddr (when its length is not 0), which a sender of
      // the same address keeps.
      SockAddrToText(received, FPeerAddr, FPeerIP, FPeerPort, family);
      // Copied whole, at a fixed size the compiler writes inline.
      sender.Addr = received;
      sender.Len = std::min<socklen_t>(message.msg_hdr.msg_namelen, sizeof sender.Addr);
      FPeerAddr = sender;
    }
    if ((message.msg_hdr.msg_flags & MSG_TRUNC) || message.msg_len > AContext.FIov[AIndex].iov_len)
      RaiseSocketError(EMSGSIZE);
  } catch (...) {
    sender.Len = 0;
    FPeerAddr.Len = 0;
    AContext.FData.clear();
    throw;
  }
  const uint8_t* data = static_cast<const uint8_t*>(AContext.FIov[AIndex].iov_base);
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
  std::shared_lock<std::shared_mutex> guard(FSendGuard);
  const TIdStackSocketHandle fd = Handle();
  if (fd == Id_INVALID_SOCKET) RaiseSocketError(EBADF);
  return static_cast<int>(IdSendTo(fd, AData, ACount, AIP, APort, AIPVersion));
}

int TIdSocketHandle::SendTo(const TIdSockAddr& AAddr, const uint8_t* AData, size_t ACount) {
  std::shared_lock<std::shared_mutex> guard(FSendGuard);
  const TIdStackSocketHandle fd = Handle();
  if (fd == Id_INVALID_SOCKET) RaiseSocketError(EBADF);
  return static_cast<int>(IdSendTo(fd, AData, ACount, AAddr));
}

void TIdSocketHandle::SetPeer(const std::string& AIP, uint16_t APort, TIdIPVersion AIPVersion) {
  FPeerIP = AIP;
  FPeerPort = APort;
  FPeerAddr.Len = 0;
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
  IdGetSockName(Handle(), FIP, FPort, family);
  if (family != FIPVersion) FIPVersion = family;
}

void TIdSocketHandle::Reset(bool AResetLocal) {
  CloseSocket();
  if (AResetLocal) {
    FIP.clear();
    FPort = 0;
  }
  FPeerIP.clear();
  FPeerPort = 0;
  FPeerAddr.Len = 0;
  FIPVersion = Id_IPv4;
}

void TIdSocketHandle::SetBroadcastEnabled(bool AValue) {
  if (AValue == FBroadcastEnabled) return;
  if (HandleAllocated()) SetSockOpt(SOL_SOCKET, SO_BROADCAST, AValue ? 1 : 0);
  FBroadcastEnabled = AValue;
}

void TIdSocketHandle::SetIPVersion(TIdIPVersion AValue) {
  if (AValue == FIPVersion) return;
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
  Items(Index); // range check
  CheckNotInUse();
  FItems.erase(FItems.begin() + Index);
}

void TIdSocketHandles::Clear() {
  if (FItems.empty()) return;
  CheckNotInUse();
  while (!FItems.empty())
    FItems.pop_back();
}

TIdSocketHandle* TIdSocketHandles::BindingByHandle(TIdStackSocketHandle AHandle) const {
  for (auto it = FItems.rbegin(); it != FItems.rend(); ++it)
    if ((*it)->Handle() == AHandle) return it->get();
  return nullptr;
}

void TIdSocketHandles::Assign(const TPersistent* Source) {
  const auto* src = dynamic_cast<const TIdSocketHandles*>(Source);
  if (!src) AssignError(Source);
  if (src == this) return;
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
  return FDsgnActive || (FBinding && FBinding->HandleAllocated());
}

void TIdUDPBase::SetActive(bool AValue) {
  if (Active() == AValue) return;
  if (IsDesigning() || IsLoading()) {
    FDsgnActive = AValue;
  } else if (AValue) {
    Binding();
  } else {
    ReleaseBindings();
  }
}

TIdSocketHandle* TIdUDPBase::Binding() {
  if (!FBinding) FBinding = std::make_unique<TIdSocketHandle>();
  if (!FBinding->HandleAllocated()) {
    FBinding->SetIPVersion(FIPVersion);
    FBinding->AllocateSocket(Id_SOCK_DGRAM);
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
  if (wait == IdTimeoutDefault) wait = FReceiveTimeout == 0 ? IdTimeoutInfinite : FReceiveTimeout;
  TIdSocketHandle* binding = Binding();
  if (binding->Readable(wait)) return binding->RecvFrom(ABuffer, VPeerIP, VPeerPort, VIPVersion);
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
