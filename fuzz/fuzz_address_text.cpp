// Address texts both ways, checked against the C library's inet_pton and inet_ntop, and through
// the two places that use them: the socket layer (bindings, peers) and the codec's address
// attributes. The first input byte picks what the rest is:
//   even: a text, read as IPv4 and as IPv6;
//   odd:  raw address bytes (4 or 16, padded with zeros), written as text.
// Beyond "no crash, no undefined behaviour":
// - a text is a literal exactly when inet_pton reads all of it, and stands for the same bytes;
// - a written text is inet_ntop's for IPv4, eight upper-case groups without leading zeros for
//   IPv6, and reads back to the same bytes;
// - socket addresses and address attributes take the same bytes from a text, refuse the same
//   texts, and the XOR coding of the attribute (cookie, then transaction ID) reads back.
#include "lynIdStack.h"
#include "lynSTUN_Classes.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace lyn;

namespace {

void Check(bool aCondition) {
  if (!aCondition) std::abort();
}

// inet_pton on the whole text: a NUL inside ends its reading, so such a text is no literal.
template <size_t N> bool ReferenceRead(const std::string& aText, uint8_t (&VBytes)[N]) {
  return aText.find('\0') == std::string::npos &&
         inet_pton(N == 4 ? AF_INET : AF_INET6, aText.c_str(), VBytes) == 1;
}

// The IPv6 written form, by printf.
std::string ReferenceIPv6Text(const uint8_t (&aBytes)[16]) {
  char text[64];
  std::snprintf(text, sizeof text, "%X:%X:%X:%X:%X:%X:%X:%X", aBytes[0] << 8 | aBytes[1],
                aBytes[2] << 8 | aBytes[3], aBytes[4] << 8 | aBytes[5], aBytes[6] << 8 | aBytes[7],
                aBytes[8] << 8 | aBytes[9], aBytes[10] << 8 | aBytes[11],
                aBytes[12] << 8 | aBytes[13], aBytes[14] << 8 | aBytes[15]);
  return text;
}

template <size_t N> void CheckWritten(const uint8_t (&aBytes)[N]) {
  static_assert(N == 4 || N == 16);
  constexpr TIdIPVersion family = N == 4 ? Id_IPv4 : Id_IPv6;
  std::string text;
  if constexpr (N == 4) {
    text = IPv4BytesToText(aBytes);
    char reference[INET_ADDRSTRLEN];
    Check(inet_ntop(AF_INET, aBytes, reference, sizeof reference) != nullptr);
    Check(text == reference);
  } else {
    text = IPv6BytesToText(aBytes);
    Check(text == ReferenceIPv6Text(aBytes));
  }
  uint8_t back[N];
  Check(ReferenceRead(text, back) && std::memcmp(back, aBytes, N) == 0);
  Check(NormalizeIP(text, family) == text);

  // The socket layer writes a sender's address the same way.
  TIdSockAddr sockAddr;
  Check(MakeSockAddr(aBytes, N, 3478, sockAddr));
  std::string sender;
  uint16_t port = 0;
  TIdIPVersion version = family == Id_IPv4 ? Id_IPv6 : Id_IPv4;
  SockAddrToText(sockAddr.Addr, sender, port, version);
  Check(sender == text && port == 3478 && version == family);
}

template <size_t N> void CheckText(const std::string& aText, TlynByteView aTransactionId) {
  constexpr TIdIPVersion family = N == 4 ? Id_IPv4 : Id_IPv6;
  uint8_t reference[N] = {};
  uint8_t bytes[N] = {};
  const bool literal = ReferenceRead(aText, reference);
  bool read;
  if constexpr (N == 4)
    read = TextToIPv4(aText, bytes);
  else
    read = TextToIPv6(aText, bytes);
  Check(read == literal);
  Check(IsIPAddress(aText, family) == literal);
  const std::string normal = NormalizeIP(aText, family);
  Check(normal.empty() == !literal);
  if (literal) {
    Check(std::memcmp(bytes, reference, N) == 0);
    CheckWritten(bytes);
  }

  // The socket layer; an empty text is the wildcard.
  TIdSockAddr sockAddr;
  const bool built = MakeSockAddr(aText, 0, family, sockAddr);
  if (!aText.empty()) Check(built == literal);
  uint8_t socketBytes[16];
  if (literal) Check(SockAddrBytes(sockAddr, socketBytes) == N);

  // The codec: a plain address attribute writes the socket layer's bytes, an XOR one the same
  // bytes masked, and both raise for a text that is no literal.
  TlynSTUN_Attribute_MAPPED_ADDRESS plain;
  plain.SetFamily(N == 4 ? 1 : 2);
  plain.SetAddress(aText);
  TlynSTUN_Attribute_XOR_MAPPED_ADDRESS xored;
  xored.SetFamily(plain.Family());
  xored.SetAddress(aText);
  xored.SetTransactionId(aTransactionId);
  TlynBytes plainFrame;
  TlynBytes xoredFrame;
  bool written = true;
  try {
    plainFrame = plain.Write();
    xoredFrame = xored.Write();
  } catch (const EConvertError&) {
    written = false;
  }
  Check(written == literal);
  if (!literal) return;
  Check(plainFrame.size() == 8 + N && xoredFrame.size() == 8 + N);
  Check(std::memcmp(plainFrame.data() + 8, socketBytes, N) == 0);
  uint8_t mask[16] = {};
  for (int i = 0; i < 4; ++i)
    mask[i] = static_cast<uint8_t>(cSTUN_MagicCookie >> (24 - 8 * i));
  for (size_t i = 0; i < aTransactionId.size() && i < 12; ++i)
    mask[4 + i] = aTransactionId[i];
  for (size_t i = 0; i < N; ++i)
    Check((xoredFrame[8 + i] ^ mask[i]) == plainFrame[8 + i]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  const uint8_t mode = Data[0];
  const uint8_t* rest = Data + 1;
  const size_t restSize = Size - 1;

  if (mode % 2 == 0) {
    // A transaction ID from the mode byte, so the IPv6 XOR is exercised with varied masks.
    const uint8_t transactionId[12] = {mode, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    const size_t idLength = (mode / 2) % 13; // short IDs count as zero-padded
    const std::string text(reinterpret_cast<const char*>(rest), restSize);
    CheckText<4>(text, TlynByteView(transactionId, idLength));
    CheckText<16>(text, TlynByteView(transactionId, idLength));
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
