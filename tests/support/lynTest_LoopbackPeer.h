// A remote peer for tests on real sockets: a UDP socket bound to an ephemeral loopback port.
#pragma once

#include "lynIdUDPBase.h"

#include <string>

namespace lyn {

struct TLoopbackPeer {
  explicit TLoopbackPeer(const std::string& aIP = "127.0.0.1", TIdIPVersion aVersion = Id_IPv4) {
    Socket.SetIPVersion(aVersion);
    Socket.SetIP(aIP);
    Socket.AllocateSocket();
    Socket.Bind();
  }
  // To the binding's address, or to aIP at the binding's port.
  void Send(const TIdSocketHandle* aTo, const TlynBytes& aData, const std::string& aIP = "") {
    Socket.SendTo(aIP.empty() ? aTo->IP() : aIP, aTo->Port(), aData, Socket.IPVersion());
  }
  // The next datagram with its source, or false after a second.
  bool Receive(TlynBytes& aData, std::string& aIP, uint16_t& aPort) {
    if (!Socket.Readable(1000)) return false;
    aData.assign(8192, 0);
    TIdIPVersion family;
    aData.resize(static_cast<size_t>(Socket.RecvFrom(aData, aIP, aPort, family)));
    return true;
  }
  TIdSocketHandle Socket;
};

} // namespace lyn
