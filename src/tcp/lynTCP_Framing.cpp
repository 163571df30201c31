/*
 * Frames a stream into messages and reads PROXY protocol headers. NextFrame checks the 20-byte
 * message header and gives the full length. ReadProxyHeader picks v1 or v2 by its signature and
 * treats a prefix of a signature as needing more bytes. TlynStreamReader drives both: it reads a
 * header first when one is expected, then messages. It buffers only an unfinished header or
 * message, and hands a message that arrived whole straight from the caller's bytes.
 */
#include "lynTCP_Framing.h"

#include <cstring>
#include <string>

namespace lyn {

TlynFrameResult NextFrame(const uint8_t* aData, size_t aSize, size_t aMaxMessage, size_t& aLength) {
  // A single byte can already show that the top two bits are not zero, so the stream fails at
  // once.
  if (aSize >= 1 && (aData[0] & 0xC0) != 0) return frInvalid;
  if (aSize < 4) return frNeedMore;
  // Bytes 2 and 3 give the body length, big-endian: 00 08 means a 28-byte message.
  const size_t body = (static_cast<size_t>(aData[2]) << 8) | aData[3];
  // If aMaxMessage is below 20, every message is invalid.
  if (body % 4 != 0 || cTCPFrameHeaderSize + body > aMaxMessage) return frInvalid;
  aLength = cTCPFrameHeaderSize + body;
  return aSize >= aLength ? frMessage : frNeedMore;
}

namespace {

constexpr uint8_t cV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                      0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr char cV1Signature[] = "PROXY ";

// A decimal port without sign or leading zero, 0-65535.
bool ReadPort(const std::string& aText, uint16_t& aPort) {
  // Refuses an empty text, more than five digits, and leading zeros such as "080"; a lone "0"
  // passes.
  if (aText.empty() || aText.size() > 5 || (aText.size() > 1 && aText[0] == '0')) return false;
  unsigned value = 0;
  for (char c : aText) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Five digits can still reach 99999, so 65536 and above are refused here.
  if (value > 65535) return false;
  aPort = static_cast<uint16_t>(value);
  return true;
}

TlynProxyResult ReadV1(const uint8_t* aData, size_t aSize, TlynProxyHeader& aHeader,
                       size_t& aConsumed) {
  // A v1 line never runs past 107 bytes, CRLF included.
  const size_t limit = aSize < cProxyV1MaxSize ? aSize : cProxyV1MaxSize;
  size_t end = 0;
  // If no CRLF is found, end stops at limit − 1, so the last byte is not checked by the loop
  // below.
  while (end + 1 < limit && !(aData[end] == '\r' && aData[end + 1] == '\n'))
    ++end;
  // The line is printable ASCII: a bare line feed, or any other byte, makes it invalid as soon
  // as it is there, however the line arrives.
  for (size_t i = 0; i < end; ++i)
    if (aData[i] != '\r' && (aData[i] < 0x20 || aData[i] > 0x7E)) return prInvalid;
  // No CRLF within the limit: the unchecked last byte is tested, then the result is more input if
  // fewer than 107 bytes have come, else invalid.
  if (end + 1 >= limit) {
    if (limit > 0 && aData[limit - 1] != '\r' &&
        (aData[limit - 1] < 0x20 || aData[limit - 1] > 0x7E))
      return prInvalid;
    return aSize < cProxyV1MaxSize ? prNeedMore : prInvalid;
  }
  const std::string line(reinterpret_cast<const char*>(aData), end);
  // Exactly one space between the words.
  std::string words[6];
  size_t count = 0;
  size_t start = 0;
  while (count < 6) {
    const size_t space = line.find(' ', start);
    words[count++] = line.substr(start, space - start);
    if (space == std::string::npos) break;
    start = space + 1;
    // A space after the sixth word means a seventh word, which is refused.
    if (count == 6) return prInvalid;
  }
  if (words[0] != "PROXY") return prInvalid;
  TlynProxyHeader header;
  if (words[1] == "UNKNOWN") {
    // Whatever follows is ignored.
  } else {
    if (count != 6 || (words[1] != "TCP4" && words[1] != "TCP6")) return prInvalid;
    const bool v6 = words[1] == "TCP6";
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    if (!ReadPort(words[4], sourcePort) || !ReadPort(words[5], destinationPort)) return prInvalid;
    if (!header.Source.Parse(words[2], sourcePort) ||
        !header.Destination.Parse(words[3], destinationPort))
      return prInvalid;
    // The protocol word must match the address family: TCP4 needs 4-byte addresses on both sides.
    const size_t size = v6 ? 16 : 4;
    if (header.Source.AddressLength() != size || header.Destination.AddressLength() != size)
      return prInvalid;
    header.Local = false;
  }
  aHeader = header;
  // Adds 2 for the CRLF.
  aConsumed = end + 2;
  return prHeader;
}

TlynProxyResult ReadV2(const uint8_t* aData, size_t aSize, TlynProxyHeader& aHeader,
                       size_t& aConsumed) {
  // The fixed part is 16 bytes: the 12-byte signature, version and command, family, and a 2-byte
  // length.
  if (aSize < 16) return prNeedMore;
  const uint8_t versionCommand = aData[12];
  if ((versionCommand >> 4) != 2) return prInvalid;
  const uint8_t command = versionCommand & 0x0F;
  // Command 0 is LOCAL and 1 is PROXY; any other command is refused.
  if (command > 1) return prInvalid;
  const uint8_t family = aData[13];
  const size_t length = (static_cast<size_t>(aData[14]) << 8) | aData[15];
  // The whole header is capped at 1040 bytes.
  if (16 + length > cProxyV2MaxSize) return prInvalid;
  size_t addresses = 0;
  switch (family) {
  case 0x00: // unspecified
    break;
  case 0x11: // TCP over IPv4
    addresses = 12;
    break;
  case 0x21: // TCP over IPv6
    addresses = 36;
    break;
  default:
    // Datagrams and local sockets do not carry a STUN stream over TCP.
    if (command == 1) return prInvalid;
    break;
  }
  // The length must cover the addresses. Any bytes beyond them are skipped through aConsumed.
  if (length < addresses) return prInvalid;
  if (aSize < 16 + length) return prNeedMore;
  TlynProxyHeader header;
  if (command == 1 && addresses != 0) {
    const uint8_t* at = aData + 16;
    const size_t size = addresses == 12 ? 4 : 16;
    // The two ports follow both addresses: for IPv4 they sit at offsets 8 and 10 of the address
    // block.
    const uint16_t sourcePort = static_cast<uint16_t>((at[2 * size] << 8) | at[2 * size + 1]);
    const uint16_t destinationPort =
        static_cast<uint16_t>((at[2 * size + 2] << 8) | at[2 * size + 3]);
    header.Source.Set(at, size, sourcePort);
    header.Destination.Set(at + size, size, destinationPort);
    header.Local = false;
  } else if (command == 1 && family != 0x00) {
    return prInvalid;
  }
  // LOCAL, or an unspecified family, leaves Local true with empty endpoints.
  aHeader = header;
  aConsumed = 16 + length;
  return prHeader;
}

} // namespace

TlynProxyResult ReadProxyHeader(const uint8_t* aData, size_t aSize, TlynProxyHeader& aHeader,
                                size_t& aConsumed) {
  if (aSize == 0) return prNeedMore;
  // Only the bytes that have arrived are compared, so a partial signature asks for more.
  const size_t v2 = aSize < sizeof cV2Signature ? aSize : sizeof cV2Signature;
  if (std::memcmp(aData, cV2Signature, v2) == 0)
    return v2 < sizeof cV2Signature ? prNeedMore : ReadV2(aData, aSize, aHeader, aConsumed);
  const size_t v1 = aSize < sizeof cV1Signature - 1 ? aSize : sizeof cV1Signature - 1;
  if (std::memcmp(aData, cV1Signature, v1) == 0)
    return v1 < sizeof cV1Signature - 1 ? prNeedMore : ReadV1(aData, aSize, aHeader, aConsumed);
  return prInvalid;
}

TlynStreamReader::TStep TlynStreamReader::NextHeader(const uint8_t*& aData, size_t& aSize) {
  // The header is short: it is read from the kept bytes, with as much of the input as it may
  // need, and only what it used is taken from the input.
  const size_t kept = FBuffer.size();
  // Never more than the largest header is buffered.
  const size_t room = cProxyV2MaxSize > kept ? cProxyV2MaxSize - kept : 0;
  const size_t take = aSize < room ? aSize : room;
  FBuffer.insert(FBuffer.end(), aData, aData + take);
  size_t consumed = 0;
  switch (ReadProxyHeader(FBuffer.data(), FBuffer.size(), FProxyHeader, consumed)) {
  // Every byte taken is now in the buffer, so the input moves past all of them.
  case prNeedMore:
    aData += take;
    aSize -= take;
    return rsNeedMore;
  case prInvalid:
    return rsProxyInvalid;
  case prHeader:
    break;
  }
  // A header complete within the kept bytes would have been read when they came.
  if (consumed <= kept) return rsProxyInvalid;
  // Only the part of the header that came from this input is taken from it; the rest stays for
  // messages. With 10 bytes kept and a 28-byte header, 18 input bytes are used.
  aData += consumed - kept;
  aSize -= consumed - kept;
  // Swapping with an empty vector releases the capacity, so an idle reader holds no memory.
  TlynBytes().swap(FBuffer);
  FAwaitingProxy = false;
  return rsProxyHeader;
}

TlynStreamReader::TStep TlynStreamReader::Next(const uint8_t*& aData, size_t& aSize,
                                               size_t aMaxMessage) {
  FMessage = nullptr;
  FMessageSize = 0;
  // The buffer is freed only on the next call, because Message() pointed into it until then.
  if (FDeliveredFromBuffer) {
    TlynBytes().swap(FBuffer);
    FDeliveredFromBuffer = false;
  }
  if (FAwaitingProxy) return NextHeader(aData, aSize);

  size_t length = 0;
  if (!FBuffer.empty()) {
    // Only what the started message still needs joins it.
    while (true) {
      const TlynFrameResult result = NextFrame(FBuffer.data(), FBuffer.size(), aMaxMessage, length);
      if (result == frInvalid) return rsNotSTUN;
      if (result == frMessage) break;
      if (aSize == 0) return rsNeedMore;
      // Room for the whole message at once, not twice what arrived so far.
      if (FBuffer.size() >= 4 && FBuffer.capacity() < length) FBuffer.reserve(length);
      // First completes the 4 bytes that give the length, then takes exactly up to the length.
      // With 2 kept and 100 arriving for a 28-byte message, 2 are taken, then 24, and 74 stay in
      // the input.
      const size_t want = FBuffer.size() < 4 ? 4 - FBuffer.size() : length - FBuffer.size();
      const size_t take = want < aSize ? want : aSize;
      FBuffer.insert(FBuffer.end(), aData, aData + take);
      aData += take;
      aSize -= take;
    }
    FMessage = FBuffer.data();
    FMessageSize = length;
    FDeliveredFromBuffer = true;
    return rsMessage;
  }
  if (aSize == 0) return rsNeedMore;
  switch (NextFrame(aData, aSize, aMaxMessage, length)) {
  case frInvalid:
    return rsNotSTUN;
  case frNeedMore:
    // Once the length is known, room for the whole message is reserved before the partial bytes
    // are copied.
    if (aSize >= 4) FBuffer.reserve(length);
    FBuffer.assign(aData, aData + aSize);
    aData += aSize;
    aSize = 0;
    return rsNeedMore;
  case frMessage:
    break;
  }
  // A whole message in the input is handed out in place, without copying. It stays valid only
  // while the caller's bytes do.
  FMessage = aData;
  FMessageSize = length;
  aData += length;
  aSize -= length;
  return rsMessage;
}

} // namespace lyn
