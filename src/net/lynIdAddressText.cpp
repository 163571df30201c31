#include "lynIdAddressText.h"

#include <arpa/inet.h>

#include <cstring>

namespace lyn {

// Formatted by hand: the sender of every received datagram goes through here, and printf's
// format machinery costs more than the rest of reading the datagram.
size_t FormatIPv4(const uint8_t (&ABytes)[4], char (&VText)[cIdAddressTextSize]) {
  char* p = VText;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    const unsigned v = ABytes[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return static_cast<size_t>(p - VText);
}

size_t FormatIPv6(const uint8_t (&ABytes)[16], char (&VText)[cIdAddressTextSize]) {
  static constexpr char cHex[] = "0123456789ABCDEF";
  char* p = VText;
  for (int g = 0; g < 8; ++g) {
    if (g > 0) *p++ = ':';
    const unsigned v = (unsigned(ABytes[2 * g]) << 8) | ABytes[2 * g + 1];
    // Upper-case digits without leading zeros; a zero group is "0".
    int shift = 12;
    while (shift > 0 && ((v >> shift) & 0xF) == 0)
      shift -= 4;
    for (; shift >= 0; shift -= 4)
      *p++ = cHex[(v >> shift) & 0xF];
  }
  return static_cast<size_t>(p - VText);
}

std::string IPv4BytesToText(const uint8_t (&ABytes)[4]) {
  char text[cIdAddressTextSize];
  return std::string(text, FormatIPv4(ABytes, text));
}

std::string IPv6BytesToText(const uint8_t (&ABytes)[16]) {
  char text[cIdAddressTextSize];
  return std::string(text, FormatIPv6(ABytes, text));
}

std::string IPv4ToText(const in_addr& AAddr) {
  uint8_t b[4];
  std::memcpy(b, &AAddr.s_addr, 4);
  return IPv4BytesToText(b);
}

std::string IPv6ToText(const in6_addr& AAddr) {
  uint8_t b[16];
  std::memcpy(b, AAddr.s6_addr, 16);
  return IPv6BytesToText(b);
}

// Four parts of one to three digits, 0 to 255, without leading zeros, nothing before, between or
// after. Parsed by hand because every answer sent parses its peer's address once or twice.
bool TextToIPv4(const std::string& AText, uint8_t (&VBytes)[4]) {
  int part = 0;
  bool sawDigit = false;
  unsigned value = 0;
  for (const char c : AText) {
    if (c >= '0' && c <= '9') {
      if (sawDigit && value == 0) return false; // a leading zero
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
      sawDigit = true;
    } else if (c == '.' && sawDigit && part < 3) {
      VBytes[part++] = static_cast<uint8_t>(value);
      value = 0;
      sawDigit = false;
    } else {
      return false; // anything else, a NUL included
    }
  }
  if (!sawDigit || part != 3) return false;
  VBytes[3] = static_cast<uint8_t>(value);
  return true;
}

// inet_pton reads up to the first NUL; a text that goes on after one is no literal, or
// "::1\0..." would stand for an address it does not spell.
bool TextToIPv6(const std::string& AText, uint8_t (&VBytes)[16]) {
  return AText.find('\0') == std::string::npos && inet_pton(AF_INET6, AText.c_str(), VBytes) == 1;
}

bool IsIPv4(const std::string& AText) {
  uint8_t b[4];
  return TextToIPv4(AText, b);
}

bool IsIPv6(const std::string& AText) {
  uint8_t b[16];
  return TextToIPv6(AText, b);
}

bool IsIPAddress(const std::string& AText, TIdIPVersion AIPVersion) {
  return AIPVersion == Id_IPv6 ? IsIPv6(AText) : IsIPv4(AText);
}

std::string NormalizeIP(const std::string& AText, TIdIPVersion AIPVersion) {
  if (AIPVersion == Id_IPv6) {
    uint8_t b[16];
    return TextToIPv6(AText, b) ? IPv6BytesToText(b) : std::string();
  }
  uint8_t b[4];
  return TextToIPv4(AText, b) ? IPv4BytesToText(b) : std::string();
}

} // namespace lyn
