// Enumerations shared by every layer: where events are raised, address families, transports.
#pragma once

#include <cstdint>

namespace lyn {

// Where a component raises its events: at once in the thread that has the event, posted to the
// main thread without waiting (handlers get copies), or run on the main thread while the
// caller waits.
enum TwsNotifyEvent : uint8_t { neNoSync, neAsynchronous, neSynchronous };

// Address family: of bindings, endpoints and the UDP server's IPVersion, and of peers and the
// alternate server.
enum TIdIPVersion : uint8_t { Id_IPv4, Id_IPv6 };

// The component side's name of the same family, kept for the public API (peers' IPVersion,
// AlternateServer.Family): one type, so no conversion lies between a socket and a peer.
using TwsIPVersion = TIdIPVersion;
inline constexpr TwsIPVersion ipV4 = Id_IPv4;
inline constexpr TwsIPVersion ipV6 = Id_IPv6;

// Transport kind of a connection object; UDP peers carry trpUDP.
enum TwsTransport : uint8_t {
  trpUndefined,
  trpRFC6455,
  trpHixie76,
  trpFlash,
  trpSSE,
  trpTCP,
  trpHTTP,
  trpRFC8441,
  trpHTTP2,
  trpUDP,
  trpQUIC,
  trpTLS // STUN over TLS over TCP
};

// The name logs and messages give a transport a request came on ("UDP", "TCP"); empty for the
// kinds no server of this library receives on.
inline const char* TransportName(TwsTransport aTransport) {
  switch (aTransport) {
  case trpUDP:
    return "UDP";
  case trpTCP:
    return "TCP";
  case trpTLS:
    return "TLS";
  default:
    return "";
  }
}

// Whether a request on aTransport came on a connection (plain or TLS) rather than as a datagram.
inline bool IsStreamTransport(TwsTransport aTransport) {
  return aTransport == trpTCP || aTransport == trpTLS;
}

// How logs show a client's address: as it is; cut to its network (the /24 of IPv4, the /48 of
// IPv6, no port); or not at all.
enum TlynLogAddresses : uint8_t { laFull, laMasked, laNone };

} // namespace lyn
