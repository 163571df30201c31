// Cutting a byte stream into messages, and reading the PROXY protocol header a load balancer
// puts in front of it. Both work on what has arrived so far and say whether more is needed, so
// a message or header split at any byte reads the same as one that arrives whole.
#pragma once

#include "lynBase_Runtime.h"
#include "lynEndpoint.h"

#include <cstddef>
#include <cstdint>

namespace lyn {

// The fixed header of every message on the stream: 2 bytes type (first two bits zero), 2 bytes
// length of what follows, 16 more bytes.
inline constexpr size_t cTCPFrameHeaderSize = 20;

enum TlynFrameResult : uint8_t {
  frNeedMore, // the bytes so far are the start of a message
  frMessage,  // a whole message of aLength bytes starts the bytes
  frInvalid   // not a message: the stream cannot go on
};

// Looks at the start of aData. A header whose first two bits are not zero, whose length is not
// a multiple of 4, or whose message would exceed aMaxMessage bytes is invalid as soon as the
// bytes that show it are there.
TlynFrameResult NextFrame(const uint8_t* aData, size_t aSize, size_t aMaxMessage, size_t& aLength);

enum TlynProxyResult : uint8_t {
  prNeedMore, // a header may still be arriving
  prHeader,   // a valid header of aConsumed bytes
  prInvalid   // no valid header
};

// What a PROXY header says. Local (v2 LOCAL, v1 UNKNOWN, v2 of an unspecified family): the
// balancer speaks for itself and the connection's own addresses stand.
struct TlynProxyHeader {
  bool Local = true;
  TlynEndpoint Source;
  TlynEndpoint Destination;
};

// The longest header read: v1 is at most 107 bytes; v2 carries its addresses and extensions
// in a length the balancer sets, capped here.
inline constexpr size_t cProxyV1MaxSize = 107;
inline constexpr size_t cProxyV2MaxSize = 16 + 1024;

// Reads a PROXY protocol v1 or v2 header at the start of aData.
TlynProxyResult ReadProxyHeader(const uint8_t* aData, size_t aSize, TlynProxyHeader& aHeader,
                                size_t& aConsumed);

// The receiving side of one stream, fed with whatever each read brought: a PROXY header first
// when one is expected, then messages. Bytes of an unfinished header or message are kept (at
// most a header's or a message's worth); nothing else is copied: a message that arrived whole
// is handed out where it lies. An idle reader keeps no buffer.
class TlynStreamReader {
public:
  enum TStep : uint8_t {
    rsNeedMore,    // every byte given is used; an unfinished header or message is kept
    rsProxyHeader, // ProxyHeader() holds the header just read
    rsMessage,     // Message()/MessageSize() hold a whole message (until the next call)
    rsNotSTUN,     // the bytes are no message: the stream cannot go on
    rsProxyInvalid // the header expected is not there
  };

  explicit TlynStreamReader(bool aExpectProxy = false) : FAwaitingProxy(aExpectProxy) {}

  // Takes the next step through aData (aSize bytes not looked at yet), moving both past what it
  // used. Call it until it needs more; a failure is final.
  TStep Next(const uint8_t*& aData, size_t& aSize, size_t aMaxMessage);

  bool AwaitingProxy() const { return FAwaitingProxy; }
  // A header or message has begun and not finished.
  bool Partial() const { return !FBuffer.empty(); }
  const TlynProxyHeader& ProxyHeader() const { return FProxyHeader; }
  const uint8_t* Message() const { return FMessage; }
  size_t MessageSize() const { return FMessageSize; }
  // Bytes kept now (of an unfinished header or message).
  size_t Kept() const { return FBuffer.size(); }

private:
  TStep NextHeader(const uint8_t*& aData, size_t& aSize);

  bool FAwaitingProxy;
  bool FDeliveredFromBuffer = false; // the last message was the buffer's: free it next time
  TlynBytes FBuffer;
  TlynProxyHeader FProxyHeader;
  const uint8_t* FMessage = nullptr;
  size_t FMessageSize = 0;
};

} // namespace lyn
