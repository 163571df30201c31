/*
 * Reads and writes big-endian words in byte buffers, and computes the table-driven reflected
 * CRC-32. Out-of-range reads return 0 rather than failing, while PutWord throws. The CRC table is
 * built once, on first use.
 */
#include "lynSTUN_Helpers.h"

#include <array>

namespace lyn {

// ---- Byte order ----------------------------------------------------------------------------

uint16_t BytesToWord(TlynByteView Bytes, int64_t Pos) {
  // The bound is checked in unsigned 64-bit to avoid overflow. A 0 result looks the same as a real
  // zero word.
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
  // at() throws std::out_of_range when Pos+1 lies outside Dest.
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
    // Each entry is its byte shifted through eight rounds of the reflected polynomial.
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
  // Inverting on entry and exit lets calls chain. UpdateCRC32(UpdateCRC32(0, a), b) equals
  // GetCRC32 of a followed by b.
  uint32_t c = ~Crc;
  for (uint8_t b : Bytes)
    c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t GetCRC32(TlynByteView Bytes) {
  return UpdateCRC32(0, Bytes);
}

} // namespace lyn
