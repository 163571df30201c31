// An endpoint as a value: family, address bytes in network order and port. Transports keep
// addresses in this form from the socket to the answer; text exists only at the edges (options,
// logs, events), made by the one address text module.
#pragma once

#include "lynBase_Types.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lyn {

class TlynEndpoint {
public:
  TlynEndpoint() = default;

  TIdIPVersion Family() const { return FFamily; }
  // 4 address bytes for IPv4, 16 for IPv6; 0 for an endpoint that holds none (default).
  size_t AddressLength() const { return FLength; }
  const uint8_t* Address() const { return FBytes; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t aValue) { FPort = aValue; }
  bool Empty() const { return FLength == 0; }

  // From 4 or 16 address bytes; false (endpoint unchanged) for any other count.
  bool Set(const uint8_t* aBytes, size_t aCount, uint16_t aPort);
  // From an IPv4 or IPv6 socket address; false for any other family. An IPv4 address mapped
  // into IPv6 (::ffff:a.b.c.d) stays IPv6: it is what the client's socket sees.
  bool FromSockAddr(const sockaddr_storage& aAddr);
  // Writes the socket address; returns its length (0 for an empty endpoint).
  socklen_t ToSockAddr(sockaddr_storage& aAddr) const;
  // From an address literal of either family and a port; false for anything else.
  bool Parse(const std::string& aIP, uint16_t aPort);

  // The address as the address text module writes it ("192.0.2.1", "2001:DB8:0:0:0:0:0:1").
  std::string IPText() const;
  // "192.0.2.1:3478" or "[2001:DB8:0:0:0:0:0:1]:3478".
  std::string Text() const;

  bool SameAddress(const TlynEndpoint& aOther) const;
  bool operator==(const TlynEndpoint& aOther) const {
    return SameAddress(aOther) && FPort == aOther.FPort;
  }

private:
  TIdIPVersion FFamily = Id_IPv4;
  uint8_t FLength = 0;
  uint16_t FPort = 0;
  uint8_t FBytes[16] = {};
};

// What a log may show of aEndpoint under aPolicy. laFull: the endpoint itself. laMasked: the
// first 24 bits of an IPv4 address, the first 48 of an IPv6 one, the rest and the port zero; an
// IPv4 address mapped into IPv6 keeps its mapped form and is cut as the IPv4 address it carries
// (its /48 would be the mapping prefix and nothing else). laNone, and an empty endpoint: an
// empty endpoint.
TlynEndpoint MaskedEndpoint(const TlynEndpoint& aEndpoint, TlynLogAddresses aPolicy);
// The placeholder logs write for an address they do not show.
inline constexpr const char* cHiddenAddressText = "[hidden]";
// The endpoint's text as a log writes it under aPolicy: Text() of MaskedEndpoint, and
// cHiddenAddressText for laNone or an empty endpoint.
std::string LogEndpointText(const TlynEndpoint& aEndpoint, TlynLogAddresses aPolicy);

// An address prefix ("192.0.2.0/24", "2001:db8::/32", a bare address is a full-length prefix).
class TlynCIDR {
public:
  // False (prefix unchanged) for a text that is no such prefix.
  bool Parse(const std::string& aText);
  // Whether aEndpoint's address lies inside; an IPv4 prefix also holds the IPv4 addresses
  // mapped into IPv6, as a dual-stack socket reports them.
  bool Contains(const TlynEndpoint& aEndpoint) const;
  std::string Text() const;

private:
  TIdIPVersion FFamily = Id_IPv4;
  uint8_t FBytes[16] = {};
  uint8_t FPrefix = 0;
};

// Reads "CIDR[,CIDR...]"; false with aError naming the part that is no prefix.
bool ParseCIDRList(const std::string& aText, std::vector<TlynCIDR>& aList, std::string& aError);

} // namespace lyn
