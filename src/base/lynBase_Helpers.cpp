/*
 * Byte and text conversions, hashing, HMAC, random identifiers, Base64 and time helpers used by
 * the rest of the library. MD5 and SHA-1 go through libcrypto's EVP interface, with digests
 * fetched once per process. SHA-256 also has a built-in implementation, which a process-wide
 * switch can force and which takes over when libcrypto cannot serve. The HMAC template runs over
 * either hash type through the same Reset, Update and Final calls. TDateTime values count days as
 * the integer part and the time of day as the fraction, and are converted through day counts from
 * the Unix epoch.
 */
#include "lynBase_Helpers.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>

namespace lyn {

// ---- Texts ---------------------------------------------------------------------------------

size_t UTF8CharacterCount(const std::string& Text) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so a two-byte character
  // counts once; invalid sequences are not detected.
  size_t count = 0;
  for (char c : Text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  return count;
}

TlynBytes StringToUTF8Bytes(const std::string& Text) {
  return TlynBytes(reinterpret_cast<const uint8_t*>(Text.data()),
                   reinterpret_cast<const uint8_t*>(Text.data()) + Text.size());
}

std::string UTF8BytesToString(TlynByteView Bytes) {
  return std::string(reinterpret_cast<const char*>(Bytes.data()), Bytes.size());
}

std::string GetUTF8Text(TlynByteView Bytes, size_t Start, size_t Count) {
  // Start and Count are in bytes. A Start past the end gives an empty text, and Count is clamped:
  // for 10 bytes, Start 8 and Count 5 yield 2 bytes, which may cut a multi-byte character.
  if (Start >= Bytes.size()) return std::string();
  Count = std::min(Count, Bytes.size() - Start);
  return std::string(reinterpret_cast<const char*>(Bytes.data() + Start), Count);
}

std::string BytesToRawString(TlynByteView Bytes) {
  return UTF8BytesToString(Bytes);
}

// ---- Built-in SHA-256 (FIPS 180-4) ----------------------------------------------------------

namespace {

// Update buffers partial input in FBlock and FFill, and Transform folds each full 64-byte block
// into FState; Final pads the message and writes the digest.
class TSHA256 {
public:
  static constexpr size_t BlockSize = 64;
  TSHA256() { Reset(); }
  void Reset() {
    static constexpr uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(FState, init, sizeof(FState));
    FLength = 0;
    FFill = 0;
  }
  void Update(const uint8_t* aData, size_t aCount) {
    if (aCount == 0) return; // an empty view may carry a null pointer
    FLength += aCount;
    // Bytes left over from an earlier call are topped up to a whole block first; if this call
    // cannot fill the block, nothing is compressed yet.
    if (FFill > 0) {
      const size_t take = std::min(aCount, BlockSize - FFill);
      std::memcpy(FBlock + FFill, aData, take);
      FFill += take;
      aData += take;
      aCount -= take;
      if (FFill < BlockSize) return;
      Transform(FBlock);
      FFill = 0;
    }
    while (aCount >= BlockSize) {
      Transform(aData);
      aData += BlockSize;
      aCount -= BlockSize;
    }
    // The remainder, fewer than 64 bytes, waits in FBlock for the next Update or Final.
    std::memcpy(FBlock, aData, aCount);
    FFill = aCount;
  }
  void Final(uint8_t* aOut) {
    // The length is taken before padding, because the Update calls below add the padding to
    // FLength.
    const uint64_t bits = FLength * 8;
    static constexpr uint8_t pad[BlockSize] = {0x80};
    // Padding stops 8 bytes short of a block boundary, leaving room for the length. With FFill 60
    // it is 60 bytes, reaching 120, and the length completes the second block. With FFill 55 it is
    // the single 0x80 byte.
    const size_t padCount = (FFill < 56) ? 56 - FFill : 120 - FFill;
    Update(pad, padCount);
    uint8_t len[8];
    // The bit count is appended big-endian, most significant byte first.
    for (int i = 0; i < 8; ++i)
      len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    Update(len, 8);
    for (int i = 0; i < 8; ++i) {
      aOut[4 * i] = static_cast<uint8_t>(FState[i] >> 24);
      aOut[4 * i + 1] = static_cast<uint8_t>(FState[i] >> 16);
      aOut[4 * i + 2] = static_cast<uint8_t>(FState[i] >> 8);
      aOut[4 * i + 3] = static_cast<uint8_t>(FState[i]);
    }
  }

private:
  static uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
  // Reads the block as 16 big-endian words, expands them into the 64-word schedule w, runs 64
  // rounds and adds the result into FState.
  void Transform(const uint8_t* aBlock) {
    static constexpr uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
      w[i] = (uint32_t(aBlock[4 * i]) << 24) | (uint32_t(aBlock[4 * i + 1]) << 16) |
             (uint32_t(aBlock[4 * i + 2]) << 8) | uint32_t(aBlock[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = FState[0], b = FState[1], c = FState[2], d = FState[3];
    uint32_t e = FState[4], f = FState[5], g = FState[6], h = FState[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t S1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
      const uint32_t ch = (e & f) ^ (~e & g);
      const uint32_t t1 = h + S1 + ch + k[i] + w[i];
      const uint32_t S0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
      const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const uint32_t t2 = S0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    FState[0] += a;
    FState[1] += b;
    FState[2] += c;
    FState[3] += d;
    FState[4] += e;
    FState[5] += f;
    FState[6] += g;
    FState[7] += h;
  }

  uint32_t FState[8];
  uint64_t FLength;
  uint8_t FBlock[BlockSize];
  size_t FFill;
};

// ---- libcrypto digests ----------------------------------------------------------------------

// Fetched once per process (the fetch is a locked name lookup, far dearer than the hash of a
// datagram); contexts are made per call, so no hashing state is shared between threads.
const EVP_MD* FetchDigest(const char* aName) {
  // A null result is kept as well. TEvpHash turns it into an Exception, and GetSHA256 turns it
  // into the built-in path.
  EVP_MD* md = EVP_MD_fetch(nullptr, aName, nullptr);
  return md; // kept for the life of the process
}

const EVP_MD* DigestSHA1() {
  static const EVP_MD* md = FetchDigest("SHA1");
  return md;
}
const EVP_MD* DigestSHA256() {
  static const EVP_MD* md = FetchDigest("SHA256");
  return md;
}
const EVP_MD* DigestMD5() {
  static const EVP_MD* md = FetchDigest("MD5");
  return md;
}

// A hash context of libcrypto, freed on every path.
class TEvpHash {
public:
  // Throws before allocating when the digest is missing, and again if context allocation fails.
  // Reset must run before the first Update, as every caller here does.
  TEvpHash(const EVP_MD* aMD, const char* aName) : FMD(aMD), FName(aName) {
    if (!FMD) Fail(aName);
    FCtx = EVP_MD_CTX_new();
    if (!FCtx) Fail(aName);
  }
  ~TEvpHash() { EVP_MD_CTX_free(FCtx); }
  TEvpHash(const TEvpHash&) = delete;
  TEvpHash& operator=(const TEvpHash&) = delete;
  static constexpr size_t BlockSize = 64; // SHA-1, SHA-256 and MD5 all use 64-byte blocks
  void Reset() {
    if (EVP_DigestInit_ex(FCtx, FMD, nullptr) != 1) Fail(FName);
  }
  void Update(const uint8_t* aData, size_t aCount) {
    if (aCount > 0 && EVP_DigestUpdate(FCtx, aData, aCount) != 1) Fail(FName);
  }
  void Final(uint8_t* aOut) {
    unsigned int n = 0;
    // Writes the digest's full output to aOut, which callers size with cMD5Size, cSHA1Size or
    // cSHA256Size.
    if (EVP_DigestFinal_ex(FCtx, aOut, &n) != 1) Fail(FName);
  }

private:
  [[noreturn]] static void Fail(const char* aName) {
    throw Exception(Format("%s hashing is not available!", aName));
  }
  const EVP_MD* FMD;
  const char* FName;
  EVP_MD_CTX* FCtx = nullptr;
};

// HMAC (RFC 2104) over any hash with a 64-byte block. THash offers Reset/Update/Final.
template <class THash, size_t HashSize>
void HMAC(THash& aHash, TlynByteView aKey, TlynByteParts aParts, uint8_t* aOut) {
  // Keys longer than a block are hashed first, and the hash is zero-padded to a block; shorter
  // keys are zero-padded as they are.
  constexpr size_t block = THash::BlockSize;
  uint8_t pad[block] = {};
  if (aKey.size() > block) {
    aHash.Reset();
    aHash.Update(aKey.data(), aKey.size());
    aHash.Final(pad);
  } else if (!aKey.empty()) {
    std::memcpy(pad, aKey.data(), aKey.size());
  }
  // The padded key XOR 0x36 forms the inner pad, which is hashed ahead of every part, in order.
  for (uint8_t& b : pad)
    b ^= 0x36;
  aHash.Reset();
  aHash.Update(pad, block);
  for (const TlynByteView& part : aParts)
    aHash.Update(part.data(), part.size());
  uint8_t inner[HashSize];
  aHash.Final(inner);
  // XOR with 0x36 ^ 0x5c removes the inner pad and applies the outer one in place, so the key
  // needs no second copy.
  for (uint8_t& b : pad)
    b ^= 0x36 ^ 0x5c;
  aHash.Reset();
  aHash.Update(pad, block);
  aHash.Update(inner, HashSize);
  aHash.Final(aOut);
  // Wipes the key-derived pad before the frame is left.
  OPENSSL_cleanse(pad, sizeof(pad));
}

// Each call reads the switch once and keeps the path it chose.
std::atomic<bool> GForceBuiltInSHA256{false};

} // namespace

// ---- Hashes --------------------------------------------------------------------------------

TlynBytes GetMD5(TlynByteView Data) {
  // MD5 has no built-in fallback, so a missing digest throws an Exception from TEvpHash.
  TEvpHash hash(DigestMD5(), "MD5");
  hash.Reset();
  hash.Update(Data.data(), Data.size());
  TlynBytes result(cMD5Size);
  hash.Final(result.data());
  return result;
}

TlynBytes GetSHA256(TlynByteView Data) {
  TlynBytes result(cSHA256Size);
  // libcrypto serves unless the switch forces the built-in hash or the SHA256 fetch returned null.
  if (!GForceBuiltInSHA256.load(std::memory_order_relaxed) && DigestSHA256()) {
    TEvpHash hash(DigestSHA256(), "SHA256");
    hash.Reset();
    hash.Update(Data.data(), Data.size());
    hash.Final(result.data());
  } else {
    TSHA256 hash;
    hash.Update(Data.data(), Data.size());
    hash.Final(result.data());
  }
  return result;
}

void ComputeHMACSHA1(TlynByteView Key, TlynByteParts Parts, uint8_t (&Out)[cSHA1Size]) {
  uint8_t randomKey[cSHA1Size];
  // An empty key is replaced by cSHA1Size random bytes, so the result differs from one call to the
  // next.
  if (Key.empty()) {
    RandomBytes(randomKey, sizeof(randomKey));
    Key = TlynByteView(randomKey, sizeof(randomKey));
  }
  TEvpHash hash(DigestSHA1(), "SHA1");
  HMAC<TEvpHash, cSHA1Size>(hash, Key, Parts, Out);
}

void ComputeHMACSHA256(TlynByteView Key, TlynByteParts Parts, uint8_t (&Out)[cSHA256Size]) {
  if (!GForceBuiltInSHA256.load(std::memory_order_relaxed)) {
    // Any Exception thrown in this block, whether from the digest fetch, the random source or
    // libcrypto, ends it; the built-in HMAC below then computes Out.
    try {
      if (!DigestSHA256()) throw Exception("SHA256 hashing is not available!");
      uint8_t randomKey[cSHA256Size];
      TlynByteView key = Key;
      if (key.empty()) {
        RandomBytes(randomKey, sizeof(randomKey));
        key = TlynByteView(randomKey, sizeof(randomKey));
      }
      TEvpHash hash(DigestSHA256(), "SHA256");
      HMAC<TEvpHash, cSHA256Size>(hash, key, Parts, Out);
      return;
    } catch (const Exception&) {
      // libcrypto cannot serve: the built-in SHA-256 takes over below.
    }
  }
  TSHA256 hash;
  HMAC<TSHA256, cSHA256Size>(hash, Key, Parts, Out);
}

TlynBytes GetHMACSHA1(TlynByteView Data, TlynByteView Key) {
  uint8_t out[cSHA1Size];
  ComputeHMACSHA1(Key, {Data}, out);
  return TlynBytes(out, out + cSHA1Size);
}

TlynBytes GetHMACSHA256(TlynByteView Data, TlynByteView Key) {
  uint8_t out[cSHA256Size];
  ComputeHMACSHA256(Key, {Data}, out);
  return TlynBytes(out, out + cSHA256Size);
}

void SetForceBuiltInSHA256(bool aForce) {
  GForceBuiltInSHA256.store(aForce);
}

bool ForceBuiltInSHA256() {
  return GForceBuiltInSHA256.load();
}

bool ConstantTimeEquals(TlynByteView A, TlynByteView B) {
  // Only the contents are compared in constant time. A size difference returns at once, and two
  // empty views are equal without their pointers being touched.
  if (A.size() != B.size()) return false;
  if (A.empty()) return true;
  return CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

// ---- Random identifiers, Base64 ------------------------------------------------------------

void RandomBytes(uint8_t* Buffer, size_t Count) {
  if (Count == 0) return;
  // If libcrypto's generator fails, the call throws instead of returning bytes that are not
  // random.
  if (RAND_bytes(Buffer, static_cast<int>(Count)) != 1)
    throw Exception("The random number generator is not available");
}

std::string NewGuidText() {
  uint8_t b[16];
  RandomBytes(b, sizeof(b));
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40); // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80); // RFC 4122 variant
  static constexpr char hex[] = "0123456789ABCDEF";
  // Produces 32 uppercase hexadecimal digits without hyphens, two per byte, high nibble first.
  std::string result(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    result[2 * i] = hex[b[i] >> 4];
    result[2 * i + 1] = hex[b[i] & 0x0F];
  }
  return result;
}

std::string EncodeBase64Bytes(TlynByteView Bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string result;
  // Four characters per started group of three bytes; for example, 5 bytes give 8.
  result.reserve((Bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= Bytes.size(); i += 3) {
    const uint32_t v = (uint32_t(Bytes[i]) << 16) | (uint32_t(Bytes[i + 1]) << 8) | Bytes[i + 2];
    result += alphabet[(v >> 18) & 63];
    result += alphabet[(v >> 12) & 63];
    result += alphabet[(v >> 6) & 63];
    result += alphabet[v & 63];
  }
  const size_t rest = Bytes.size() - i;
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // "=".
  if (rest > 0) {
    uint32_t v = uint32_t(Bytes[i]) << 16;
    if (rest == 2) v |= uint32_t(Bytes[i + 1]) << 8;
    result += alphabet[(v >> 18) & 63];
    result += alphabet[(v >> 12) & 63];
    result += (rest == 2) ? alphabet[(v >> 6) & 63] : '=';
    result += '=';
  }
  return result;
}

std::string EncodeBase64(const std::string& Text, bool UseUTF8) {
  (void)UseUTF8;
  return EncodeBase64Bytes(
      TlynByteView(reinterpret_cast<const uint8_t*>(Text.data()), Text.size()));
}

// ---- Time ----------------------------------------------------------------------------------

uint64_t GetTickCount64() {
  using namespace std::chrono;
  // Milliseconds of the steady clock, whose epoch is unspecified. Only differences between two
  // readings are meaningful, and they do not move backwards when the wall clock is changed.
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t GetTickDiff64(uint64_t aOldTick, uint64_t aNewTick) {
  return aNewTick - aOldTick;
}

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so February and its leap day end the year; months 1 and 2 belong to
  // the year before.
  y -= m <= 2;
  // Splits years into 400-year eras of 146097 days; for negative years, the division rounds toward
  // minus infinity.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The offset makes the Unix epoch day return 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  // Inverse of DaysFromCivil: moves to the same March-based eras, then recovers the year, the day
  // of the year and the month.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the preceding March-based year, so for them the calendar year
  // is one more.
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

// TDateTime counts days from 1899-12-30.
const int64_t cDateTimeEpochDays = DaysFromCivil(1899, 12, 30);

} // namespace

TDateTime EncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMinute, int aSecond,
                         int aMillisecond) {
  // cDateTimeEpochDays evaluates to -25569, so a TDateTime day number is the Unix day count plus
  // 25569.
  const int64_t days =
      DaysFromCivil(aYear, static_cast<unsigned>(aMonth), static_cast<unsigned>(aDay)) -
      cDateTimeEpochDays;
  // The time of day in milliseconds becomes a fraction of a day. Noon gives 0.5, so noon on the
  // Unix epoch day encodes as 25569.5.
  const int64_t ms =
      ((static_cast<int64_t>(aHour) * 60 + aMinute) * 60 + aSecond) * 1000 + aMillisecond;
  return static_cast<double>(days) + static_cast<double>(ms) / 86400000.0;
}

void DecodeDateTime(TDateTime aValue, int& aYear, int& aMonth, int& aDay, int& aHour, int& aMinute,
                    int& aSecond, int& aMillisecond) {
  // Round to whole milliseconds first, so 23:59:59.9996 becomes the next day's midnight.
  const int64_t totalMs = std::llround(aValue * 86400000.0);
  int64_t days = totalMs / 86400000;
  int64_t ms = totalMs % 86400000;
  // Division truncates toward zero, so a negative remainder moves the value to the previous day.
  // For example, -0.25 gives -21600000 ms, which becomes day -1 at 64800000 ms: 18:00 on the day
  // before the TDateTime epoch.
  if (ms < 0) {
    ms += 86400000;
    days -= 1;
  }
  CivilFromDays(days + cDateTimeEpochDays, aYear, aMonth, aDay);
  aHour = static_cast<int>(ms / 3600000);
  aMinute = static_cast<int>(ms / 60000 % 60);
  aSecond = static_cast<int>(ms / 1000 % 60);
  aMillisecond = static_cast<int>(ms % 1000);
}

TDateTime NowDateTime() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  int milli = static_cast<int>(ms % 1000);
  // Handles clock readings before the Unix epoch, where % gives a negative remainder.
  if (milli < 0) {
    milli += 1000;
    secs -= 1;
  }
  struct tm local {};
  // The result is local wall-clock time, not UTC, so it follows the time zone and daylight saving.
  localtime_r(&secs, &local);
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, milli);
}

std::string FormatDateTimeISO(TDateTime aValue) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(aValue, y, mo, d, h, mi, s, ms);
  // Date and time are joined by a space and include milliseconds; for example, 25569.5 formats as
  // the Unix epoch day at 12:00:00.000.
  return Format("%04d-%02d-%02d %02d:%02d:%02d.%03d", y, mo, d, h, mi, s, ms);
}

} // namespace lyn
