// Address texts both ways, in the codec (the bytes of STUN address attributes) and in the socket
// layer (the texts bindings and peers carry). The first input byte picks what the rest is:
//   even: a text, parsed as IPv4 and as IPv6 by both layers;
//   odd:  raw address bytes (4 or 16, padded with zeros), written as text by both layers.
// Beyond "no crash, no undefined behaviour":
// - a text one layer accepts gives the same address bytes in the other layer;
// - a text written from bytes is in the socket layer's form, and reads back to the same bytes;
// - the cookie and transaction-ID XOR of the codec is undone by applying it again.
#include "lynIdStack.h"
#include "lynSTUN_Helpers.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace lyn;

namespace {

void Check(bool aCondition) {
  if (!aCondition) std::abort();
}

// The codec's parse, as optional bytes.
bool CodecIPv4(const std::string& aText, TlynBytes& VBytes, uint32_t aCookie = 0) {
  try {
    VBytes = IPv4ToBytes(aText, aCookie);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

bool CodecIPv6(const std::string& aText, TlynBytes& VBytes, uint32_t aCookie = 0,
               TlynByteView aTransactionId = {}) {
  try {
    VBytes = IPv6ToBytes(aText, aCookie, aTransactionId);
    return true;
  } catch (const Exception&) {
    return false;
  }
}

// Both layers read back the bytes they wrote, and the socket layer keeps its own form.
template <size_t N> void CheckWritten(const uint8_t (&aBytes)[N]) {
  static_assert(N == 4 || N == 16);
  constexpr TIdIPVersion family = N == 4 ? Id_IPv4 : Id_IPv6;
  std::string codec;
  TlynBytes back;
  if constexpr (N == 4) {
    codec = IPv4BytesToText(aBytes);
    in_addr addr{};
    std::memcpy(&addr, aBytes, N);
    Check(codec == IPv4ToText(addr));
    Check(CodecIPv4(codec, back) && IsIPv4(codec));
  } else {
    codec = IPv6BytesToText(aBytes);
    in6_addr addr{};
    std::memcpy(&addr, aBytes, N);
    Check(codec == IPv6ToText(addr));
    Check(CodecIPv6(codec, back) && IsIPv6(codec));
  }
  Check(back.size() == N && std::memcmp(back.data(), aBytes, N) == 0);
  Check(NormalizeIP(codec, family) == codec);

  TIdSockAddr sockAddr;
  Check(MakeSockAddr(codec, 3478, family, sockAddr));
  std::string text;
  uint16_t port = 0;
  TIdIPVersion version = family == Id_IPv4 ? Id_IPv6 : Id_IPv4;
  SockAddrToText(sockAddr.Addr, text, port, version);
  Check(text == codec && port == 3478 && version == family);
}

void CheckText(const std::string& aText, uint32_t aCookie, TlynByteView aTransactionId) {
  // IPv4.
  TlynBytes codec4;
  const bool codecV4 = CodecIPv4(aText, codec4);
  const std::string stack4 = NormalizeIP(aText, Id_IPv4);
  Check(IsIPv4(aText) == !stack4.empty());
  Check(IsIPAddress(aText, Id_IPv4) == IsIPv4(aText));
  if (!stack4.empty()) {
    // The socket layer's literals are a subset of the codec's (which also reads leading zeros).
    Check(codecV4);
    uint8_t b[4];
    std::memcpy(b, codec4.data(), 4);
    Check(IPv4BytesToText(b) == stack4);
    TIdSockAddr sockAddr;
    Check(MakeSockAddr(aText, 0, Id_IPv4, sockAddr));
    Check(std::memcmp(&reinterpret_cast<const sockaddr_in*>(&sockAddr.Addr)->sin_addr, b, 4) == 0);
  }
  if (codecV4) {
    Check(codec4.size() == 4);
    uint8_t b[4];
    std::memcpy(b, codec4.data(), 4);
    CheckWritten(b);
    TlynBytes xored;
    Check(CodecIPv4(aText, xored, aCookie));
    for (int i = 0; i < 4; ++i)
      Check((xored[i] ^ static_cast<uint8_t>(aCookie >> (24 - 8 * i))) == codec4[i]);
  }

  // IPv6.
  TlynBytes codec6;
  const bool codecV6 = CodecIPv6(aText, codec6);
  const std::string stack6 = NormalizeIP(aText, Id_IPv6);
  Check(IsIPv6(aText) == !stack6.empty());
  Check(codecV6 == !stack6.empty());
  Check(!(codecV6 && codecV4)); // no text is both
  if (codecV6) {
    Check(codec6.size() == 16);
    uint8_t b[16];
    std::memcpy(b, codec6.data(), 16);
    Check(IPv6BytesToText(b) == stack6);
    CheckWritten(b);
    TIdSockAddr sockAddr;
    Check(MakeSockAddr(aText, 0, Id_IPv6, sockAddr));
    Check(std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&sockAddr.Addr)->sin6_addr, b, 16) ==
          0);
    TlynBytes xored;
    Check(CodecIPv6(aText, xored, aCookie, aTransactionId));
    uint8_t mask[16] = {};
    for (int i = 0; i < 4; ++i)
      mask[i] = static_cast<uint8_t>(aCookie >> (24 - 8 * i));
    for (size_t i = 0; aCookie != 0 && i < aTransactionId.size() && i < 12; ++i)
      mask[4 + i] = aTransactionId[i];
    for (int i = 0; i < 16; ++i)
      Check((xored[i] ^ mask[i]) == codec6[i]);
  }

  // A text that is no literal of the family builds no socket address (an empty one is the
  // wildcard).
  TIdSockAddr unused;
  if (!aText.empty()) {
    Check(MakeSockAddr(aText, 0, Id_IPv4, unused) == !stack4.empty());
    Check(MakeSockAddr(aText, 0, Id_IPv6, unused) == !stack6.empty());
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t mode = Data[0];
  const uint8_t* rest = Data + 1;
  const size_t restSize = Size - 1;

  if (mode % 2 == 0) {
    // A cookie and transaction ID from the mode byte, so the XOR is exercised with varied masks.
    const uint32_t cookie = mode == 0 ? 0 : cSTUN_MagicCookie ^ (uint32_t(mode) * 0x01010101u);
    const uint8_t transactionId[12] = {mode, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const size_t idLength = (mode / 2) % 13; // short IDs count as zero-padded
    CheckText(std::string(reinterpret_cast<const char*>(rest), restSize), cookie,
              TlynByteView(transactionId, idLength));
    return 0;
  }

  uint8_t v4[4] = {};
  uint8_t v6[16] = {};
  std::memcpy(v4, rest, restSize < 4 ? restSize : 4);
  std::memcpy(v6, rest, restSize < 16 ? restSize : 16);
  CheckWritten(v4);
  CheckWritten(v6);
  return 0;
}
