// A remote peer for tests on real sockets: a UDP socket bound to an ephemeral loopback port,
// made with the library's own socket handle.
#pragma once

#include "lynBase_MainThread.h"
#include "lynIdUDPBase.h"

#include <chrono>
#include <string>

namespace lyn {

struct TLoopbackPeer {
  explicit TLoopbackPeer(const std::string& aIP = "127.0.0.1", TIdIPVersion aVersion = Id_IPv4) {
    Socket.SetIPVersion(aVersion);
    Socket.SetIP(aIP);
    Socket.AllocateSocket();
    Socket.Bind();
  }
  uint16_t Port() const { return Socket.Port(); }
  // To the binding's address, or to aIP at the binding's port.
  void Send(const TIdSocketHandle* aTo, const TlynBytes& aData, const std::string& aIP = "") {
    Socket.SendTo(aIP.empty() ? aTo->IP() : aIP, aTo->Port(), aData, Socket.IPVersion());
  }
  void Send(const std::string& aIP, uint16_t aPort, const TlynBytes& aData) {
    Socket.SendTo(aIP, aPort, aData, Socket.IPVersion());
  }
  // The next datagram with its source, or false after aWaitMs.
  bool Receive(TlynBytes& aData, std::string& aIP, uint16_t& aPort, int aWaitMs = 1000) {
    if (!Socket.Readable(aWaitMs)) return false;
    Read(aData, aIP, aPort);
    return true;
  }
  // The same while the main thread's queue is served (for servers whose events are queued to
  // it), false after aLimit.
  bool ReceiveServing(TlynBytes& aData, std::string& aIP, uint16_t& aPort,
                      std::chrono::milliseconds aLimit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + aLimit;
    while (std::chrono::steady_clock::now() < deadline) {
      ProcessMainThreadQueue();
      if (!Socket.Readable(10)) continue;
      Read(aData, aIP, aPort);
      return true;
    }
    return false;
  }
  TIdSocketHandle Socket;

private:
  void Read(TlynBytes& aData, std::string& aIP, uint16_t& aPort) {
    aData.assign(8192, 0);
    TIdIPVersion family;
    aData.resize(static_cast<size_t>(Socket.RecvFrom(aData, aIP, aPort, family)));
  }
};

} // namespace lyn
