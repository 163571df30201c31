/*
 * Holds an IP endpoint as network-order address bytes, a length of 4 or 16 and a host-order port,
 * and converts it to and from socket addresses and address text. Set is the single place that
 * fills the bytes; Parse, FromSockAddr, MaskedEndpoint and TlynCIDR::Text all go through it.
 * TlynCIDR keeps a parsed prefix and tests endpoints against it bit by bit, counting IPv4
 * addresses mapped into IPv6 as IPv4.
 */
#include "lynEndpoint.h"

#include "lynIdAddressText.h"

#include <netinet/in.h>

#include <cstring>

namespace lyn {

namespace {

// The first 12 bytes of an IPv4 address mapped into IPv6 (::ffff:0:0/96); the IPv4 address fills
// the last 4 bytes.
constexpr uint8_t cMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Accepts one to three decimal digits, no leading zero, value at most aMax: "0" passes, while
// "032" and, for an IPv4 maximum of 32, "33" fail. aValue changes only on success.
bool ReadPrefixLength(const std::string& aText, unsigned aMax, uint8_t& aValue) {
  if (aText.empty() || aText.size() > 3) return false;
  unsigned value = 0;
  for (char c : aText) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (aText.size() > 1 && aText[0] == '0') return false;
  if (value > aMax) return false;
  aValue = static_cast<uint8_t>(value);
  return true;
}

// Compares the first aBits bits: whole bytes with memcmp, then the top bits of the next byte. For
// aBits 20, two bytes are compared, then byte 2 under mask 0xF0; a prefix of 0 matches any
// address.
bool PrefixMatches(const uint8_t* aPrefix, const uint8_t* aAddress, unsigned aBits) {
  const unsigned whole = aBits / 8;
  if (std::memcmp(aPrefix, aAddress, whole) != 0) return false;
  const unsigned rest = aBits % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (aPrefix[whole] & mask) == (aAddress[whole] & mask);
}

} // namespace

bool TlynEndpoint::Set(const uint8_t* aBytes, size_t aCount, uint16_t aPort) {
  if (aCount != 4 && aCount != 16) return false;
  // Zeroing first keeps the unused tail of an IPv4 endpoint at zero.
  std::memset(FBytes, 0, sizeof FBytes);
  std::memcpy(FBytes, aBytes, aCount);
  FLength = static_cast<uint8_t>(aCount);
  FFamily = aCount == 16 ? Id_IPv6 : Id_IPv4;
  FPort = aPort;
  return true;
}

bool TlynEndpoint::FromSockAddr(const sockaddr_storage& aAddr) {
  if (aAddr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&aAddr);
    // The port is turned into host order; the address bytes stay in network order.
    return Set(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4, ntohs(in->sin_port));
  }
  if (aAddr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&aAddr);
    return Set(reinterpret_cast<const uint8_t*>(&in6->sin6_addr), 16, ntohs(in6->sin6_port));
  }
  return false;
}

socklen_t TlynEndpoint::ToSockAddr(sockaddr_storage& aAddr) const {
  // Zeroing leaves the IPv6 flow info and scope id at zero.
  std::memset(&aAddr, 0, sizeof aAddr);
  if (FLength == 4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&aAddr);
    in->sin_family = AF_INET;
    in->sin_port = htons(FPort);
    std::memcpy(&in->sin_addr, FBytes, 4);
    return sizeof(sockaddr_in);
  }
  if (FLength == 16) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&aAddr);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(FPort);
    std::memcpy(&in6->sin6_addr, FBytes, 16);
    return sizeof(sockaddr_in6);
  }
  return 0;
}

bool TlynEndpoint::Parse(const std::string& aIP, uint16_t aPort) {
  uint8_t v4[4];
  // IPv4 is tried first, so dotted text gives a 4-byte endpoint, while any IPv6 literal, the
  // mapped form included, gives a 16-byte one.
  if (TextToIPv4(aIP, v4)) return Set(v4, 4, aPort);
  uint8_t v6[16];
  if (TextToIPv6(aIP, v6)) return Set(v6, 16, aPort);
  return false;
}

std::string TlynEndpoint::IPText() const {
  if (FLength == 4) {
    uint8_t v4[4];
    std::memcpy(v4, FBytes, 4);
    return IPv4BytesToText(v4);
  }
  if (FLength == 16) return IPv6BytesToText(FBytes);
  return std::string();
}

std::string TlynEndpoint::Text() const {
  // Brackets keep the IPv6 address's colons apart from the port separator.
  if (FLength == 16) return "[" + IPText() + "]:" + std::to_string(FPort);
  return IPText() + ":" + std::to_string(FPort);
}

bool TlynEndpoint::SameAddress(const TlynEndpoint& aOther) const {
  // Only the held bytes are compared, so an IPv4 address and its mapped IPv6 form differ, and two
  // empty endpoints are equal.
  return FLength == aOther.FLength && std::memcmp(FBytes, aOther.FBytes, FLength) == 0;
}

TlynEndpoint MaskedEndpoint(const TlynEndpoint& aEndpoint, TlynLogAddresses aPolicy) {
  if (aPolicy == laFull) return aEndpoint;
  TlynEndpoint masked;
  // Any policy other than laFull and laMasked, and an empty input, yield the default empty
  // endpoint.
  if (aPolicy != laMasked || aEndpoint.Empty()) return masked;
  uint8_t bytes[16] = {};
  const size_t length = aEndpoint.AddressLength();
  const bool mapped =
      length == 16 && std::memcmp(aEndpoint.Address(), cMappedPrefix, sizeof cMappedPrefix) == 0;
  // Bytes kept: the /24 of IPv4 (also inside the mapped form), the /48 of IPv6.
  const size_t kept = length == 4 ? 3 : mapped ? sizeof cMappedPrefix + 3 : 6;
  std::memcpy(bytes, aEndpoint.Address(), kept);
  masked.Set(bytes, length, 0);
  return masked;
}

std::string LogEndpointText(const TlynEndpoint& aEndpoint, TlynLogAddresses aPolicy) {
  const TlynEndpoint shown = MaskedEndpoint(aEndpoint, aPolicy);
  return shown.Empty() ? cHiddenAddressText : shown.Text();
}

bool TlynCIDR::Parse(const std::string& aText) {
  const size_t slash = aText.find('/');
  // Without a slash, find returns npos and the whole text is the address, giving a full-length
  // prefix of 32 or 128.
  const std::string address = aText.substr(0, slash);
  TlynEndpoint endpoint;
  if (!endpoint.Parse(address, 0)) return false;
  const unsigned max = endpoint.AddressLength() * 8;
  uint8_t prefix = static_cast<uint8_t>(max);
  if (slash != std::string::npos && !ReadPrefixLength(aText.substr(slash + 1), max, prefix))
    return false;
  // The address is stored as given, host bits included; Contains looks only at the first FPrefix
  // bits.
  std::memset(FBytes, 0, sizeof FBytes);
  std::memcpy(FBytes, endpoint.Address(), endpoint.AddressLength());
  FFamily = endpoint.Family();
  FPrefix = prefix;
  return true;
}

bool TlynCIDR::Contains(const TlynEndpoint& aEndpoint) const {
  if (aEndpoint.Empty()) return false;
  const uint8_t* address = aEndpoint.Address();
  // An IPv4 prefix matches a 4-byte endpoint directly, or a 16-byte one only when it starts with
  // the mapped prefix, and then only its last 4 bytes are tested.
  if (FFamily == Id_IPv4) {
    if (aEndpoint.AddressLength() == 16) {
      if (std::memcmp(address, cMappedPrefix, sizeof cMappedPrefix) != 0) return false;
      address += sizeof cMappedPrefix;
    }
    return PrefixMatches(FBytes, address, FPrefix);
  }
  // An IPv6 prefix never matches a 4-byte endpoint.
  return aEndpoint.AddressLength() == 16 && PrefixMatches(FBytes, address, FPrefix);
}

std::string TlynCIDR::Text() const {
  TlynEndpoint endpoint;
  // Rebuilt as an endpoint with port 0 so the address text module writes the address.
  endpoint.Set(FBytes, FFamily == Id_IPv6 ? 16 : 4, 0);
  return endpoint.IPText() + "/" + std::to_string(FPrefix);
}

// Splits at each comma with no trimming, so an empty text or a trailing comma yields an empty part
// that fails. aList is replaced only when every part parses; on failure it keeps its old contents.
bool ParseCIDRList(const std::string& aText, std::vector<TlynCIDR>& aList, std::string& aError) {
  std::vector<TlynCIDR> list;
  size_t start = 0;
  while (true) {
    const size_t comma = aText.find(',', start);
    const std::string part = aText.substr(start, comma - start);
    TlynCIDR cidr;
    if (!cidr.Parse(part)) {
      aError = "'" + part + "' is no address or address/prefix";
      return false;
    }
    list.push_back(cidr);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  aList = std::move(list);
  return true;
}

} // namespace lyn
