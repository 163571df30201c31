// The socket stack beneath the UDP transport: socket addresses (their texts come from
// lynIdAddressText, which this header brings along), name resolution, the query whether an
// address family is offered, thin wrappers of the operating system's datagram socket calls that
// raise the socket layer's errors, and the wake-up event a waiting listener polls beside its
// socket.
#pragma once

#include "lynBase_Types.h"
#include "lynIdAddressText.h"
#include "lynIdExceptions.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace lyn {

using TIdStackSocketHandle = int;
inline constexpr TIdStackSocketHandle Id_INVALID_SOCKET = -1;
inline constexpr int Id_SOCK_DGRAM = SOCK_DGRAM;
inline constexpr int Id_SOCK_STREAM = SOCK_STREAM;

// Waits are in milliseconds; -1 asks for the configured default (the caller resolves it) and
// -2 waits without limit.
inline constexpr int IdTimeoutDefault = -1;
inline constexpr int IdTimeoutInfinite = -2;

// The wildcard addresses as the stack writes them.
inline constexpr const char* IdIPv4Any = "0.0.0.0";
inline constexpr const char* IdIPv6Any = "0:0:0:0:0:0:0:0";

// AF_INET or AF_INET6.
int IdAddressFamily(TIdIPVersion AIPVersion);

// A socket address together with its length.
struct TIdSockAddr {
  sockaddr_storage Addr{};
  socklen_t Len = 0;
};

// Builds a socket address from a literal of the family and a port; an empty AIP gives the
// family's wildcard. False when AIP is not a literal of that family.
bool MakeSockAddr(const std::string& AIP, uint16_t APort, TIdIPVersion AIPVersion,
                  TIdSockAddr& VAddr);

// Builds a socket address from 4 (IPv4) or 16 (IPv6) address bytes in network order and a port;
// false for any other count.
bool MakeSockAddr(const uint8_t* ABytes, size_t ACount, uint16_t APort, TIdSockAddr& VAddr);

// The address of a socket address in network order: 4 bytes for IPv4, 16 for IPv6, none (0) for
// any other family.
size_t SockAddrBytes(const TIdSockAddr& AAddr, uint8_t (&VBytes)[16]);

// Reads port and family out of an IPv4 or IPv6 socket address, without its text; raises
// EAFNOSUPPORT for another family.
void SockAddrPort(const sockaddr_storage& AAddr, uint16_t& VPort, TIdIPVersion& VIPVersion);

// Reads address text, port and family out of a socket address. VIP keeps its storage, so a
// caller that reuses the string does not allocate for every datagram.
void SockAddrToText(const sockaddr_storage& AAddr, std::string& VIP, uint16_t& VPort,
                    TIdIPVersion& VIPVersion);

// As SockAddrToText, for a VIP that holds the text of APrevious (of length > 0): the text is
// formatted again only when the address differs, since a busy sender's datagrams all carry the
// same one.
void SockAddrToText(const sockaddr_storage& AAddr, const TIdSockAddr& APrevious, std::string& VIP,
                    uint16_t& VPort, TIdIPVersion& VIPVersion);

// ---- Names and families --------------------------------------------------------------------
// An address literal of the family is returned unchanged; "LOCALHOST" in any letter case is
// "127.0.0.1" or "::1"; any other name is looked up for the family (EIdResolveError when the
// lookup fails).
std::string ResolveHost(const std::string& AHost, TIdIPVersion AIPVersion);

// Whether the system offers datagram sockets of the family.
bool IsIPVersionSupported(TIdIPVersion AIPVersion);

// ---- Socket calls (each raises the socket layer's error on failure) ------------------------
// A new socket of the family, closed on exec. IPv6 sockets are IPv6-only, so IPv4 and IPv6
// wildcard sockets can share a port.
TIdStackSocketHandle IdNewSocket(TIdIPVersion AIPVersion, int ASocketType, int AProtocol);
// Shuts the send direction and closes; never raises (closing twice is the caller's guard).
void IdCloseSocket(TIdStackSocketHandle AHandle);
void IdSetSockOpt(TIdStackSocketHandle AHandle, int ALevel, int AOptName, int AOptVal);
int IdGetSockOpt(TIdStackSocketHandle AHandle, int ALevel, int AOptName);
// Binds to a literal of the family (empty = wildcard); false with errno set when it fails.
bool IdTryBind(TIdStackSocketHandle AHandle, const std::string& AIP, uint16_t APort,
               TIdIPVersion AIPVersion);
void IdGetSockName(TIdStackSocketHandle AHandle, std::string& VIP, uint16_t& VPort,
                   TIdIPVersion& VIPVersion);

// Outcome of a readiness wait.
enum TIdWaitResult : uint8_t { wrTimeout, wrReadable, wrWoken };

// Waits up to AMSec (-2: without limit) until AHandle is readable or, when AWakeHandle is
// valid, until that handle is readable (checked first, so a wake-up wins over data).
TIdWaitResult IdWaitReadable(TIdStackSocketHandle AHandle, int AMSec,
                             int AWakeHandle = Id_INVALID_SOCKET);

// Receives one datagram into ABuffer[0..ALength). A datagram longer than ALength is consumed
// and reported as "Message too long" instead of being returned cut short. With ANonBlocking an
// empty queue returns -1; otherwise the call waits for a datagram.
ssize_t IdRecvFrom(TIdStackSocketHandle AHandle, void* ABuffer, size_t ALength, bool ANonBlocking,
                   std::string& VIP, uint16_t& VPort, TIdIPVersion& VIPVersion);

// Sends ABuffer[0..ALength) as one datagram to AIP:APort (a literal, or a name that is
// resolved for the family). EIdPackageSizeTooBig when the datagram is too large for the
// transport, EIdNotAllBytesSent when fewer bytes left than given.
size_t IdSendTo(TIdStackSocketHandle AHandle, const void* ABuffer, size_t ALength,
                const std::string& AIP, uint16_t APort, TIdIPVersion AIPVersion);
// The same to an address already built (MakeSockAddr), with the same errors.
size_t IdSendTo(TIdStackSocketHandle AHandle, const void* ABuffer, size_t ALength,
                const TIdSockAddr& AAddr);

// A level-triggered wake-up signal that waiting threads poll beside their sockets: once
// signalled it stays readable until Reset.
class TIdWakeEvent {
public:
  TIdWakeEvent();
  ~TIdWakeEvent();
  TIdWakeEvent(const TIdWakeEvent&) = delete;
  TIdWakeEvent& operator=(const TIdWakeEvent&) = delete;

  int Handle() const { return FHandle; }
  void Signal();
  void Reset();

private:
  int FHandle = Id_INVALID_SOCKET;
};

} // namespace lyn
