/*
 * Implements the peer that reads its state from an attached binding. Disconnecting raises
 * OnBeforeDisconnect before closing the binding's socket. The sent-byte total is kept atomically.
 * The address getters copy a value from the binding into the peer's own field only while that
 * field is unset.
 */
#include "lynUDP_Classes_Kelp.h"

namespace lyn {

TlynUDPSocket_Kelp::~TlynUDPSocket_Kelp() {
  FSocket = nullptr;
}

void TlynUDPSocket_Kelp::FireBeforeDisconnect() {
  if (OnBeforeDisconnect) OnBeforeDisconnect(this);
}

void TlynUDPSocket_Kelp::DisconnectPeer() {
  FireBeforeDisconnect();
  if (FSocket) {
    SetDisconnected(true);
    FSocket->CloseSocket();
  }
}

int64_t TlynUDPSocket_Kelp::AddSentBytes(const TlynBytes& aBytes) {
  // fetch_add returns the old total, so the size is added again: 100 already sent plus 20 gives
  // 120.
  return FSendBytes.fetch_add(static_cast<int64_t>(aBytes.size())) +
         static_cast<int64_t>(aBytes.size());
}

// Peers are always created on the heap as non-const objects, so filling a field on first read
// is a write to a modifiable object.

std::string TlynUDPSocket_Kelp::GetIP() const {
  // Fills only when neither text nor a remote endpoint is set; the base getter then produces the
  // result.
  if (FIP.empty() && FRemote.Empty() && FSocket) Self()->FIP = FSocket->PeerIP();
  return TlynUDPSocket::GetIP();
}

std::string TlynUDPSocket_Kelp::GetLocalIP() const {
  if (FLocalIP.empty() && FLocal.Empty() && FSocket) Self()->FLocalIP = FSocket->IP();
  return TlynUDPSocket::GetLocalIP();
}

int32_t TlynUDPSocket_Kelp::GetLocalPort() const {
  if (FLocalPort == 0 && FSocket) Self()->FLocalPort = FSocket->Port();
  return FLocalPort;
}

int32_t TlynUDPSocket_Kelp::GetPort() const {
  if (FPort == 0 && FSocket) Self()->FPort = FSocket->PeerPort();
  return FPort;
}

TwsIPVersion TlynUDPSocket_Kelp::GetIPVersion() const {
  // Only upgrades ipV4 to ipV6; a stored ipV6 is never rechecked.
  if (FIPVersion == ipV4 && FSocket && FSocket->IPVersion() == Id_IPv6) Self()->FIPVersion = ipV6;
  return FIPVersion;
}

} // namespace lyn
