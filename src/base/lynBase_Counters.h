// Event counters that many threads add to without taking a lock, read as one sum.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace lyn {

namespace detail {
// The last few counter sets the current thread added to, with its block of each: a listener
// thread adds to its UDP server's and its STUN server's set for every datagram.
struct TCounterCacheEntry {
  uint64_t Id;
  std::atomic<uint64_t>* Values;
};
inline constexpr size_t cCounterCacheEntries = 4;
inline thread_local TCounterCacheEntry tCounterCache[cCounterCacheEntries];
} // namespace detail

// A fixed number of 64-bit counters. Each thread that adds gets a block of its own, found
// through a small per-thread cache, and is the only writer of that block, so an addition is a
// plain load and store without a locked instruction. Snapshot sums the blocks of every thread
// under the registry's lock; a block outlives its thread (its counts stay in the sums) and is
// handed to the next thread that needs one.
//
// Add and Snapshot may be called from any thread at any time; a snapshot taken while others add
// sees each counter at some value it has had or will have, never a torn one.
class TlynThreadCounters {
public:
  explicit TlynThreadCounters(size_t aCount);
  TlynThreadCounters(const TlynThreadCounters&) = delete;
  TlynThreadCounters& operator=(const TlynThreadCounters&) = delete;
  ~TlynThreadCounters();

  size_t Count() const { return FCount; }
  // Adds aValue to counter aIndex (below Count; others are ignored).
  void Add(size_t aIndex, uint64_t aValue = 1) {
    if (aIndex >= FCount) return;
    std::atomic<uint64_t>* values = nullptr;
    for (const detail::TCounterCacheEntry& entry : detail::tCounterCache)
      if (entry.Id == FId) {
        values = entry.Values;
        break;
      }
    if (!values) values = AttachThread();
    std::atomic<uint64_t>& value = values[aIndex];
    value.store(value.load(std::memory_order_relaxed) + aValue, std::memory_order_relaxed);
  }
  // The sum of every thread's counts, one value per counter.
  std::vector<uint64_t> Snapshot() const;

  struct TBlock;

private:
  // Finds or makes the current thread's block and puts it into the thread's cache.
  std::atomic<uint64_t>* AttachThread();

  const size_t FCount;
  // Never reused, so a thread's cache cannot mistake a new object at the same address for this.
  const uint64_t FId;
  mutable std::mutex FLock;
  std::vector<std::shared_ptr<TBlock>> FBlocks;
};

} // namespace lyn
