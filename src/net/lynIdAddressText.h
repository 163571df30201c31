// Address texts, the one place where the system reads and writes IPv4 and IPv6 addresses as
// text: the socket layer for bindings and peers, the codec for the address attributes.
//
// Written: IPv4 as dotted decimal; IPv6 as eight colon-separated upper-case hexadecimal groups
// without leading zeros and without "::" shortening ("2001:DB8:0:0:0:0:0:1").
// Read: IPv4 as four decimal parts of 0-255 without leading zeros, as inet_pton reads it; IPv6
// in the full form or any standard shortened one ("::1", "2001:db8::1", "::ffff:192.0.2.1"),
// either letter case. Nothing else counts, a NUL inside the text included.
#pragma once

#include "lynBase_Types.h"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace lyn {

// Room for the longest text the writers produce ("FFFF:...:FFFF" has 39 characters).
inline constexpr size_t cIdAddressTextSize = 40;

// Writes the address into VText (not NUL-terminated); returns the text length.
size_t FormatIPv4(const uint8_t (&ABytes)[4], char (&VText)[cIdAddressTextSize]);
size_t FormatIPv6(const uint8_t (&ABytes)[16], char (&VText)[cIdAddressTextSize]);

// The address bytes (network order) as text.
std::string IPv4BytesToText(const uint8_t (&ABytes)[4]);
std::string IPv6BytesToText(const uint8_t (&ABytes)[16]);
std::string IPv4ToText(const in_addr& AAddr);
std::string IPv6ToText(const in6_addr& AAddr);

// Reads a literal of the family into its bytes in network order; false (VBytes unspecified)
// when AText is no such literal.
bool TextToIPv4(const std::string& AText, uint8_t (&VBytes)[4]);
bool TextToIPv6(const std::string& AText, uint8_t (&VBytes)[16]);

// True when AText is an address literal of the family.
bool IsIPv4(const std::string& AText);
bool IsIPv6(const std::string& AText);
bool IsIPAddress(const std::string& AText, TIdIPVersion AIPVersion);

// A literal of the family rewritten in the written form ("::1" -> "0:0:0:0:0:0:0:1"); empty
// when AText is not a literal of that family.
std::string NormalizeIP(const std::string& AText, TIdIPVersion AIPVersion);

} // namespace lyn
