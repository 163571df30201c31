#include "lynSTUN_Helpers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace lyn {

// ---- Byte order ----------------------------------------------------------------------------

uint16_t BytesToWord(TlynByteView Bytes, int64_t Pos) {
  if (Pos < 0 || static_cast<uint64_t>(Pos) + 2 > Bytes.size()) return 0;
  const uint8_t* p = Bytes.data() + Pos;
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t BytesToCardinal(TlynByteView Bytes, int64_t Pos) {
  if (Pos < 0 || static_cast<uint64_t>(Pos) + 4 > Bytes.size()) return 0;
  const uint8_t* p = Bytes.data() + Pos;
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void AppendBytes(TlynBytes& Dest, TlynByteView Source) {
  Dest.insert(Dest.end(), Source.begin(), Source.end());
}

void PutWord(TlynBytes& Dest, size_t Pos, uint16_t Value) {
  Dest.at(Pos) = static_cast<uint8_t>(Value >> 8);
  Dest.at(Pos + 1) = static_cast<uint8_t>(Value);
}

// ---- CRC-32 --------------------------------------------------------------------------------

namespace {

using TCRC32Table = std::array<uint32_t, 256>;

// Built on first use; the language guarantees one initialisation even when several threads
// arrive at once, and every later reader sees the complete table.
const TCRC32Table& CRC32Table() {
  static const TCRC32Table table = [] {
    TCRC32Table t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

} // namespace

void InitCRC32Table() {
  (void)CRC32Table();
}

uint32_t UpdateCRC32(uint32_t Crc, TlynByteView Bytes) {
  const TCRC32Table& table = CRC32Table();
  uint32_t c = ~Crc;
  for (uint8_t b : Bytes)
    c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t GetCRC32(TlynByteView Bytes) {
  return UpdateCRC32(0, Bytes);
}

// ---- Address texts -------------------------------------------------------------------------

namespace {

bool ParseIPv4(const std::string& aText, uint8_t (&aOut)[4]) {
  const char* p = aText.data();
  const char* const end = p + aText.size();
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (p == end || *p != '.') return false;
      ++p;
    }
    const char* const start = p;
    unsigned value = 0;
    while (p != end && *p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<unsigned>(*p - '0');
      if (value > 255) return false;
      ++p;
    }
    if (p == start) return false;
    aOut[part] = static_cast<uint8_t>(value);
  }
  return p == end;
}

bool ParseIPv6(const std::string& aText, uint8_t (&aOut)[16]) {
  // inet_pton accepts the full form in either case and every standard shortened form. It
  // stops at a NUL, so a text that goes on after one is refused here rather than read short.
  return !aText.empty() && aText.size() < INET6_ADDRSTRLEN &&
         aText.find('\0') == std::string::npos && inet_pton(AF_INET6, aText.c_str(), aOut) == 1;
}

} // namespace

void AppendIPv4(TlynBytes& Dest, const std::string& Text, uint32_t Cookie) {
  uint8_t b[4];
  if (!ParseIPv4(Text, b))
    throw EConvertError(Format("'%s' is not a valid IPv4 address", Text.c_str()));
  if (Cookie != 0)
    for (int i = 0; i < 4; ++i)
      b[i] ^= static_cast<uint8_t>(Cookie >> (24 - 8 * i));
  for (const uint8_t x : b)
    Dest.push_back(x);
}

TlynBytes IPv4ToBytes(const std::string& Text, uint32_t Cookie) {
  TlynBytes result;
  result.reserve(4);
  AppendIPv4(result, Text, Cookie);
  return result;
}

void AppendIPv6(TlynBytes& Dest, const std::string& Text, uint32_t Cookie,
                TlynByteView TransactionId) {
  uint8_t b[16];
  if (!ParseIPv6(Text, b))
    throw EConvertError(Format("'%s' is not a valid IPv6 address", Text.c_str()));
  if (Cookie != 0) {
    for (int i = 0; i < 4; ++i)
      b[i] ^= static_cast<uint8_t>(Cookie >> (24 - 8 * i));
    const size_t n = std::min<size_t>(TransactionId.size(), 12);
    for (size_t i = 0; i < n; ++i)
      b[4 + i] ^= TransactionId[i];
  }
  Dest.insert(Dest.end(), b, b + 16);
}

TlynBytes IPv6ToBytes(const std::string& Text, uint32_t Cookie, TlynByteView TransactionId) {
  TlynBytes result;
  result.reserve(16);
  AppendIPv6(result, Text, Cookie, TransactionId);
  return result;
}

std::string IPv4BytesToText(const uint8_t (&Bytes)[4]) {
  char buf[16];
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    const unsigned v = Bytes[i];
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return std::string(buf, p);
}

std::string IPv6BytesToText(const uint8_t (&Bytes)[16]) {
  static constexpr char hex[] = "0123456789ABCDEF";
  char buf[40];
  char* p = buf;
  for (int g = 0; g < 8; ++g) {
    if (g > 0) *p++ = ':';
    const unsigned v = (unsigned(Bytes[2 * g]) << 8) | Bytes[2 * g + 1];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (v >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        *p++ = hex[digit];
        started = true;
      }
    }
  }
  return std::string(buf, p);
}

} // namespace lyn
