#include "lynSTUN_RateLimiter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <random>

namespace lyn {

namespace {

uint64_t Mix(uint64_t aValue) {
  aValue ^= aValue >> 30;
  aValue *= 0xBF58476D1CE4E5B9ULL;
  aValue ^= aValue >> 27;
  aValue *= 0x94D049BB133111EBULL;
  return aValue ^ (aValue >> 31);
}

// Tokens of an entry brought up to aNow: aPerSecond thousandths per millisecond, up to a full
// bucket (aPerSecond units).
uint64_t RefilledTokens(uint64_t aTokens, uint64_t aTick, uint64_t aNow, uint32_t aPerSecond) {
  const uint64_t full = static_cast<uint64_t>(aPerSecond) * 1000;
  const uint64_t elapsed = GetTickDiff64(aTick, aNow);
  // A full second refills any bucket; checked first so the product cannot overflow.
  if (elapsed >= 1000) return full;
  return std::min(full, aTokens + elapsed * aPerSecond);
}

} // namespace

TlynSTUNRateLimiter::TlynSTUNRateLimiter(uint32_t aSources) {
  FSets = std::max<size_t>(1, (static_cast<size_t>(aSources) + cWays - 1) / cWays);
  FEntries.reset(static_cast<TEntry*>(std::calloc(FSets * cWays, sizeof(TEntry))));
  if (!FEntries) throw std::bad_alloc();
  std::random_device random;
  FSeed = (static_cast<uint64_t>(random()) << 32) ^ random();
}

// The key's bytes, zero-filled to 16. The lengths every answer meets (an IPv4 address, its
// prefix, an IPv6 address and its prefix) are copied by a constant size, which the compiler
// turns into a move or two instead of a call.
static void KeyParts(TlynByteView aAddress, size_t aLength, uint64_t (&aParts)[2]) {
  aParts[0] = aParts[1] = 0;
  switch (aLength) {
  case 3:
    std::memcpy(aParts, aAddress.data(), 3);
    break;
  case 4:
    std::memcpy(aParts, aAddress.data(), 4);
    break;
  case 6:
    std::memcpy(aParts, aAddress.data(), 6);
    break;
  case 16:
    std::memcpy(aParts, aAddress.data(), 16);
    break;
  default:
    std::memcpy(aParts, aAddress.data(), aLength);
  }
}

uint64_t TlynSTUNRateLimiter::Hash(const uint64_t (&aParts)[2], size_t aLength) const {
  return Mix(Mix(aParts[0] ^ FSeed) ^ aParts[1] ^ (static_cast<uint64_t>(aLength) << 56));
}

bool TlynSTUNRateLimiter::AllowAt(TlynByteView aAddress, uint32_t aPerSecond, uint64_t aNowTick,
                                  uint32_t aCost) {
  const size_t length = std::min<size_t>(aAddress.size(), 16);
  // Without an address there is nothing to key the bucket by.
  if (aPerSecond == 0 || length == 0) return true;
  const uint64_t cost = static_cast<uint64_t>(aCost) * 1000;
  const uint64_t full = static_cast<uint64_t>(aPerSecond) * 1000;
  uint64_t key[2];
  KeyParts(aAddress, length, key);
  const size_t set = Hash(key, length) % FSets;
  TEntry* ways = &FEntries[set * cWays];
  std::lock_guard<TlynSTUNTableLock> lock(FLocks[set % cLocks]);

  TEntry* entry = nullptr;
  for (size_t i = 0; i < cWays; ++i)
    if (ways[i].Length == length && std::memcmp(ways[i].Key, key, sizeof key) == 0) {
      entry = &ways[i];
      break;
    }
  if (entry) {
    entry->Tokens = RefilledTokens(entry->Tokens, entry->Tick, aNowTick, aPerSecond);
    entry->Tick = aNowTick;
    if (entry->Tokens < cost) return false;
    entry->Tokens -= cost;
    return true;
  }

  TEntry* victim = &ways[0];
  uint64_t victimTokens = 0;
  for (size_t i = 0; i < cWays; ++i) {
    TEntry& way = ways[i];
    if (way.Length == 0) {
      victim = &way;
      break;
    }
    const uint64_t tokens = RefilledTokens(way.Tokens, way.Tick, aNowTick, aPerSecond);
    if (i == 0 || tokens > victimTokens ||
        (tokens == victimTokens &&
         GetTickDiff64(way.Tick, aNowTick) > GetTickDiff64(victim->Tick, aNowTick))) {
      victim = &way;
      victimTokens = tokens;
    }
  }
  std::memcpy(victim->Key, key, sizeof key);
  victim->Length = static_cast<uint8_t>(length);
  victim->Tick = aNowTick;
  // A first use larger than the whole bucket is refused like any later one.
  const bool allowed = cost <= full;
  victim->Tokens = allowed ? full - cost : full;
  return allowed;
}

bool TlynSTUNReflectionBudget::AllowAt(TlynByteView aAddress, size_t aBytes, uint32_t aPerAddress,
                                       uint32_t aPerPrefix, uint64_t aNowTick) {
  static constexpr uint8_t cMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (aAddress.size() == 16 && std::memcmp(aAddress.data(), cMapped, 12) == 0)
    aAddress = aAddress.subspan(12);
  const uint32_t bytes = static_cast<uint32_t>(std::min<size_t>(aBytes, UINT32_MAX));
  if (!FAddresses.AllowAt(aAddress, aPerAddress, aNowTick, bytes)) return false;
  // The prefix keys have lengths no address has (3 and 6 bytes), so they never meet one.
  const size_t prefix = aAddress.size() == 4 ? 3 : aAddress.size() == 16 ? 6 : aAddress.size();
  return FPrefixes.AllowAt(aAddress.first(prefix), aPerPrefix, aNowTick, bytes);
}

} // namespace lyn
