// General helpers shared by every layer: UTF-8 and raw byte texts, the hashes and HMACs of the
// STUN integrity checks, random identifiers, Base64, the millisecond tick and local date-time.
#pragma once

#include "lynBase_Runtime.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>

namespace lyn {

// Read-only view of bytes; a TlynBytes converts to it without a copy.
using TlynByteView = std::span<const uint8_t>;

// ---- Texts ---------------------------------------------------------------------------------

// Strings hold UTF-8, so these are byte-for-byte copies.
TlynBytes StringToUTF8Bytes(const std::string& Text);
std::string UTF8BytesToString(TlynByteView Bytes);
// The characters of a UTF-8 text: its bytes that do not continue a character.
size_t UTF8CharacterCount(const std::string& Text);
// Count bytes from Start, clipped to the bytes there are.
std::string GetUTF8Text(TlynByteView Bytes, size_t Start, size_t Count);
// One character per byte, of the same code (0-255).
std::string BytesToRawString(TlynByteView Bytes);

// ---- Hashes --------------------------------------------------------------------------------

inline constexpr size_t cMD5Size = 16;
inline constexpr size_t cSHA1Size = 20;
inline constexpr size_t cSHA256Size = 32;

TlynBytes GetMD5(TlynByteView Data);
TlynBytes GetSHA256(TlynByteView Data);

// HMAC (RFC 2104). An empty key is replaced by random bytes of the hash size, so an empty
// password or key can never produce a value that verifies. Keys longer than the hash's block
// are hashed first.
TlynBytes GetHMACSHA1(TlynByteView Data, TlynByteView Key);
// Computed with libcrypto; when libcrypto cannot serve SHA-256, with the built-in SHA-256
// instead (which uses an empty key as it is). Never fails for want of libcrypto.
TlynBytes GetHMACSHA256(TlynByteView Data, TlynByteView Key);

// The same HMACs over the concatenation of Parts, written to Out, without joining the parts
// into one buffer first (the codec checks a message with a rewritten length field this way).
using TlynByteParts = std::initializer_list<TlynByteView>;
void ComputeHMACSHA1(TlynByteView Key, TlynByteParts Parts, uint8_t (&Out)[cSHA1Size]);
void ComputeHMACSHA256(TlynByteView Key, TlynByteParts Parts, uint8_t (&Out)[cSHA256Size]);

// Makes GetHMACSHA256 / ComputeHMACSHA256 skip libcrypto and use the built-in SHA-256, for
// every thread, until switched off again. For tests and for systems whose libcrypto lacks it.
void SetForceBuiltInSHA256(bool aForce);
bool ForceBuiltInSHA256();

// Equality of two byte ranges in time that depends only on their lengths.
bool ConstantTimeEquals(TlynByteView A, TlynByteView B);

// ---- Random identifiers, Base64 ------------------------------------------------------------

// A fresh random version-4 UUID as 32 upper-case hexadecimal digits, without braces or hyphens.
std::string NewGuidText();
// Fills Buffer from the cryptographic random source; raises Exception when it cannot.
void RandomBytes(uint8_t* Buffer, size_t Count);

// Base64 (RFC 2045 alphabet, with padding, no line breaks) of the text's bytes. Texts are UTF-8
// and so is the platform's code page, so UseUTF8 does not change the bytes encoded.
std::string EncodeBase64(const std::string& Text, bool UseUTF8 = true);
std::string EncodeBase64Bytes(TlynByteView Bytes);

// ---- Time ----------------------------------------------------------------------------------

// Monotonic milliseconds since an arbitrary start; never goes back.
uint64_t GetTickCount64();
// Milliseconds from aOldTick to aNewTick, modulo 2^64 (correct across a wrap of the counter).
uint64_t GetTickDiff64(uint64_t aOldTick, uint64_t aNewTick);

// The local wall-clock date and time, with milliseconds.
TDateTime NowDateTime();
// "YYYY-MM-DD HH:MM:SS.mmm", the value read as local date and time.
std::string FormatDateTimeISO(TDateTime aValue);
// Conversions between TDateTime and the calendar (local, no time zone work).
TDateTime EncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMinute, int aSecond,
                         int aMillisecond);
void DecodeDateTime(TDateTime aValue, int& aYear, int& aMonth, int& aDay, int& aHour, int& aMinute,
                    int& aSecond, int& aMillisecond);
// Length of one day and one second in TDateTime units.
inline constexpr TDateTime cOneSecond = 1.0 / 86400.0;
inline constexpr TDateTime cOneMillisecond = 1.0 / 86400000.0;

} // namespace lyn
