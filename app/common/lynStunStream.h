// What the client programs share about STUN over a byte stream (TCP): where one message ends,
// the server's socket address, and a connection opened with a deadline. Messages follow each
// other on the stream, each as long as its header says.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace lyn {

// The length of the whole message (header included) that starts aData, when aSize bytes of it
// are there; 0 while more bytes are needed; cStreamNotStun when the bytes cannot start a STUN
// message: the first two bits are not zero, or the length is not a multiple of 4 or would make
// the message longer than aMaxMessage.
inline constexpr long cStreamNotStun = -1;
long StunFrameLength(const uint8_t* aData, size_t aSize, size_t aMaxMessage);

// An IPv4 or IPv6 address literal and a port as a socket address; false for anything else.
bool MakeSocketAddress(const std::string& aIP, uint16_t aPort, sockaddr_storage& aAddress,
                       socklen_t& aLength);

// Opens a TCP connection to aAddress within aTimeoutMs. Returns the connected socket (blocking,
// TCP_NODELAY on), or -1 with the reason in aError ("connection refused", "timed out", ...).
int ConnectStream(const sockaddr_storage& aAddress, socklen_t aLength, int aTimeoutMs,
                  std::string& aError);

// The text of a socket error for people: "connection refused", "connection reset by the
// server", "timed out", otherwise strerror's.
std::string StreamErrorText(int aErrno);

} // namespace lyn
