// TlynUDPSocket_Kelp: the peer backed by a binding. A client's peer is attached to its own
// binding and reads its addresses from it; the UDP server's peers are not attached to one.
#pragma once

#include "lynBase_Threads.h"
#include "lynIdUDPBase.h"
#include "lynUDP_Classes.h"

#include <cstdint>

namespace lyn {

class TlynUDPSocket_Kelp : public TlynUDPSocket {
public:
  TlynUDPSocket_Kelp() = default;
  // Forgets the binding without closing it.
  ~TlynUDPSocket_Kelp() override;

  TlynUDPSocket* NewInstance() const override { return new TlynUDPSocket_Kelp(); }

  // The attached binding (not owned); nil for the server's peers.
  TIdSocketHandle* Socket() const { return FSocket; }
  void SetSocket(TIdSocketHandle* aValue) { FSocket = aValue; }

  // Raises OnBeforeDisconnect, then, with a binding attached, marks the peer disconnected and
  // closes the binding's socket.
  virtual void DisconnectPeer();
  // Adds the array's length to SendBytes; returns the new total.
  virtual int64_t AddSentBytes(const TlynBytes& aBytes);

  TNotifyEvent OnBeforeDisconnect;
  // For client owners; the server path never raises it.
  TNotifyEvent OnRead;

  TwsIPVersion GetIPVersion() const override;

protected:
  virtual void FireBeforeDisconnect();

  // Each returns the peer's own field, filling it from the attached binding first while the
  // field is still empty (or 0, or ipV4).
  bool GetActive() const override { return FSocket != nullptr; }
  std::string GetIP() const override;
  std::string GetLocalIP() const override;
  int32_t GetLocalPort() const override;
  int32_t GetPort() const override;

  TIdSocketHandle* FSocket = nullptr;

private:
  TlynUDPSocket_Kelp* Self() const { return const_cast<TlynUDPSocket_Kelp*>(this); }
};

} // namespace lyn
