// A limit per address (or address prefix) on what a server sends, with a table of fixed size:
// answers per second to one source, or answer bytes per second to one destination.
#pragma once

#include "lynBase_Helpers.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lyn {

// Sources a limiter keeps by default: about 0.6 MB of table.
inline constexpr uint32_t cSTUNRateLimiterSources = 16384;
// Destinations (and prefixes) the reflection budgets keep by default: about 2.6 MB each.
inline constexpr uint32_t cSTUNRateLimiterDestinations = 65536;

// The lock of a few places of a limiter's table. Every answer takes one or two of them for a
// few dozen instructions, so a system mutex (its call and its atomic read-modify-write twice)
// cost more than the work it guarded; a holder is never preempted for long there, and a waiter
// gives up its core after a short spin.
class TlynSTUNTableLock {
public:
  void lock() noexcept {
    for (unsigned spins = 0; FHeld.exchange(true, std::memory_order_acquire);)
      while (FHeld.load(std::memory_order_relaxed))
        if (++spins % 64 == 0) std::this_thread::yield();
  }
  void unlock() noexcept { FHeld.store(false, std::memory_order_release); }

private:
  std::atomic<bool> FHeld{false};
};

// A token bucket per key (an address or a prefix of one): a key may take aPerSecond units
// (answers, bytes) at once and then aPerSecond a second. The table has a fixed number of places,
// allocated when the limiter is made, so a flood from forged sources cannot grow it: each address
// has four places it can take, chosen by a keyed hash (the key is random per limiter, so senders
// cannot pick addresses that share places). A new address takes a free place or evicts the one
// among its four that has the most tokens left, the oldest first on a tie: an entry whose bucket is
// full carries no state, and a source that is being limited has an empty bucket, so it is evicted
// last.
//
// Safe for concurrent use: the places are guarded by a fixed set of locks.
class TlynSTUNRateLimiter {
public:
  explicit TlynSTUNRateLimiter(uint32_t aSources = cSTUNRateLimiterSources);
  TlynSTUNRateLimiter(const TlynSTUNRateLimiter&) = delete;
  TlynSTUNRateLimiter& operator=(const TlynSTUNRateLimiter&) = delete;

  // True, with aCost units taken, when aAddress (an address or prefix of 1 to 16 bytes; keys of
  // different lengths never meet) may have aCost more units at aPerSecond; false past the
  // limit, with nothing taken. aPerSecond 0 allows everything.
  bool Allow(TlynByteView aAddress, uint32_t aPerSecond, uint32_t aCost = 1) {
    return AllowAt(aAddress, aPerSecond, GetTickCount64(), aCost);
  }
  // The same at a given monotonic millisecond tick.
  bool AllowAt(TlynByteView aAddress, uint32_t aPerSecond, uint64_t aNowTick, uint32_t aCost = 1);

  // The number of places (a multiple of four, at least four).
  uint32_t Sources() const { return static_cast<uint32_t>(FSets * cWays); }

private:
  struct TEntry {
    uint8_t Key[16];     // zero-filled past Length
    uint8_t Length = 0;  // 0: free
    uint64_t Tick = 0;   // when Tokens was last brought up to date
    uint64_t Tokens = 0; // in thousandths of a unit
  };
  static constexpr size_t cWays = 4;
  static constexpr size_t cLocks = 64;

  // Of a key's bytes zero-filled to 16, and its length.
  uint64_t Hash(const uint64_t (&aParts)[2], size_t aLength) const;

  // Zeroed by the system (an all-zero entry is a free place): a page of the table becomes
  // resident only when an address first lands in it, so a lightly used table costs little.
  struct TFree {
    void operator()(TEntry* aEntries) const { std::free(aEntries); }
  };
  std::unique_ptr<TEntry[], TFree> FEntries;
  size_t FSets;
  uint64_t FSeed;
  // One cache line each, so that threads on different places do not share one.
  struct alignas(64) TLock : TlynSTUNTableLock {};
  std::array<TLock, cLocks> FLocks;
};

// The reflection budget: answer bytes per second to one destination address and to all the
// addresses of its prefix (/24 of IPv4, /48 of IPv6; an IPv4-mapped IPv6 address counts as its
// IPv4 address). Two limiters of the kind above, one keyed by addresses, one by prefixes, so a
// flood of forged sources that spreads over a victim's network meets the prefix budget.
class TlynSTUNReflectionBudget {
public:
  explicit TlynSTUNReflectionBudget(uint32_t aDestinations = cSTUNRateLimiterDestinations)
      : FAddresses(aDestinations), FPrefixes(aDestinations) {}

  // True, with aBytes taken from both budgets, when an answer of aBytes to aAddress (4 or 16
  // bytes) stays within aPerAddress and aPerPrefix bytes per second (0: no limit).
  bool Allow(TlynByteView aAddress, size_t aBytes, uint32_t aPerAddress, uint32_t aPerPrefix) {
    return AllowAt(aAddress, aBytes, aPerAddress, aPerPrefix, GetTickCount64());
  }
  bool AllowAt(TlynByteView aAddress, size_t aBytes, uint32_t aPerAddress, uint32_t aPerPrefix,
               uint64_t aNowTick);

private:
  TlynSTUNRateLimiter FAddresses;
  TlynSTUNRateLimiter FPrefixes;
};

} // namespace lyn
