// A limit on the answers one source address may get per second, with a table of fixed size.
#pragma once

#include "lynBase_Helpers.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

namespace lyn {

// Sources a limiter keeps by default: about 0.6 MB of table.
inline constexpr uint32_t cSTUNRateLimiterSources = 16384;

// A token bucket per source address: a source may take aPerSecond answers at once and then
// aPerSecond a second. The table has a fixed number of places, allocated when the limiter is
// made, so a flood from forged sources cannot grow it: each address has four places it can
// take, chosen by a keyed hash (the key is random per limiter, so senders cannot pick addresses
// that share places). A new address takes a free place or evicts the one among its four that
// has the most tokens left, the oldest first on a tie: an entry whose bucket is full carries no
// state, and a source that is being limited has an empty bucket, so it is evicted last.
//
// Safe for concurrent use: the places are guarded by a fixed set of locks.
class TlynSTUNRateLimiter {
public:
  explicit TlynSTUNRateLimiter(uint32_t aSources = cSTUNRateLimiterSources);
  TlynSTUNRateLimiter(const TlynSTUNRateLimiter&) = delete;
  TlynSTUNRateLimiter& operator=(const TlynSTUNRateLimiter&) = delete;

  // True, with one token taken, when aAddress (4 or 16 bytes; at most 16 are used) may have one
  // more answer at aPerSecond; false past the limit. aPerSecond 0 allows everything.
  bool Allow(TlynByteView aAddress, uint32_t aPerSecond) {
    return AllowAt(aAddress, aPerSecond, GetTickCount64());
  }
  // The same at a given monotonic millisecond tick.
  bool AllowAt(TlynByteView aAddress, uint32_t aPerSecond, uint64_t aNowTick);

  // The number of places (a multiple of four, at least four).
  uint32_t Sources() const { return static_cast<uint32_t>(FEntries.size()); }

private:
  struct TEntry {
    uint8_t Key[16];
    uint8_t Length = 0;  // 0: free
    uint64_t Tick = 0;   // when Tokens was last brought up to date
    uint64_t Tokens = 0; // in thousandths of an answer
  };
  static constexpr size_t cWays = 4;
  static constexpr size_t cLocks = 64;

  uint64_t Hash(TlynByteView aAddress) const;

  std::vector<TEntry> FEntries;
  size_t FSets;
  uint64_t FSeed;
  std::array<std::mutex, cLocks> FLocks;
};

} // namespace lyn
