// Byte-order and CRC-32 helpers of the STUN codec.
#pragma once

#include "lynBase_Helpers.h"

#include <cstdint>
#include <string>

namespace lyn {

inline constexpr uint32_t cSTUN_MagicCookie = 0x2112A442;
inline constexpr uint32_t cSTUN_FingerprintXor = 0x5354554E; // "STUN"
inline constexpr size_t cSTUN_HeaderSize = 20;
inline constexpr size_t cSTUN_TransactionIdSize = 12;

// ---- Byte order ----------------------------------------------------------------------------

// Big-endian reads; 0 when fewer than 2 (4) bytes remain at Pos, or Pos is negative.
uint16_t BytesToWord(TlynByteView Bytes, int64_t Pos);
uint32_t BytesToCardinal(TlynByteView Bytes, int64_t Pos);
// Big-endian appends.
void AppendBytes(TlynBytes& Dest, TlynByteView Source);
// Inline: every attribute of every answer is written through them.
inline void AppendWord(TlynBytes& Dest, uint16_t Value) {
  Dest.push_back(static_cast<uint8_t>(Value >> 8));
  Dest.push_back(static_cast<uint8_t>(Value));
}
inline void AppendCardinal(TlynBytes& Dest, uint32_t Value) {
  Dest.push_back(static_cast<uint8_t>(Value >> 24));
  Dest.push_back(static_cast<uint8_t>(Value >> 16));
  Dest.push_back(static_cast<uint8_t>(Value >> 8));
  Dest.push_back(static_cast<uint8_t>(Value));
}
// Big-endian store of a word at Pos (which must lie inside Dest).
void PutWord(TlynBytes& Dest, size_t Pos, uint16_t Value);
constexpr uint16_t SwapWord(uint16_t Value) {
  return static_cast<uint16_t>((Value >> 8) | (Value << 8));
}
constexpr uint32_t SwapCardinal(uint32_t Value) {
  return (Value >> 24) | ((Value >> 8) & 0xFF00u) | ((Value << 8) & 0xFF0000u) | (Value << 24);
}

// ---- CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320) ----------------------------------

// Builds the shared table if no thread has built it yet. Every CRC call does this by itself;
// calling it at start-up only moves the one-time cost.
void InitCRC32Table();
uint32_t UpdateCRC32(uint32_t Crc, TlynByteView Bytes);
// The standard CRC-32 ("123456789" gives 0xCBF43926).
uint32_t GetCRC32(TlynByteView Bytes);

} // namespace lyn
