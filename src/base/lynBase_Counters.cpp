#include "lynBase_Counters.h"

#include <thread>

namespace lyn {

struct TlynThreadCounters::TBlock {
  explicit TBlock(size_t aCount) : Values(new std::atomic<uint64_t>[aCount]) {
    for (size_t i = 0; i < aCount; ++i)
      Values[i].store(0, std::memory_order_relaxed);
  }
  std::unique_ptr<std::atomic<uint64_t>[]> Values;
  std::thread::id Owner;
  // False once the owning thread has ended: the next thread that attaches takes the block over.
  std::atomic<bool> InUse{true};
};

namespace {

std::atomic<uint64_t> GNextCountersId{1};

// The blocks the current thread owns; released for other threads when it ends.
struct TThreadBlocks {
  std::vector<std::shared_ptr<TlynThreadCounters::TBlock>> Blocks;
  ~TThreadBlocks() {
    for (auto& block : Blocks)
      block->InUse.store(false, std::memory_order_release);
  }
};
thread_local TThreadBlocks tThreadBlocks;

// The cache entry the next attach replaces.
thread_local size_t tCacheNext = 0;

} // namespace

TlynThreadCounters::TlynThreadCounters(size_t aCount)
    : FCount(aCount), FId(GNextCountersId.fetch_add(1)) {}

TlynThreadCounters::~TlynThreadCounters() = default;

std::atomic<uint64_t>* TlynThreadCounters::AttachThread() {
  const std::thread::id self = std::this_thread::get_id();
  std::shared_ptr<TBlock> found;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Dropped from the cache by other counter sets, but attached before.
    for (const auto& block : FBlocks)
      if (block->Owner == self && block->InUse.load(std::memory_order_acquire)) {
        found = block;
        break;
      }
    if (!found) {
      for (const auto& block : FBlocks)
        if (!block->InUse.load(std::memory_order_acquire)) {
          found = block;
          break;
        }
      if (found) {
        found->InUse.store(true, std::memory_order_relaxed);
      } else {
        found = std::make_shared<TBlock>(FCount);
        FBlocks.push_back(found);
      }
      found->Owner = self;
      // Blocks of counter sets already gone are held by this list alone.
      auto& own = tThreadBlocks.Blocks;
      std::erase_if(own, [](const std::shared_ptr<TBlock>& b) { return b.use_count() == 1; });
      own.push_back(found);
    }
  }
  detail::TCounterCacheEntry& entry = detail::tCounterCache[tCacheNext];
  tCacheNext = (tCacheNext + 1) % detail::cCounterCacheEntries;
  entry.Id = FId;
  entry.Values = found->Values.get();
  return entry.Values;
}

std::vector<uint64_t> TlynThreadCounters::Snapshot() const {
  std::vector<uint64_t> sums(FCount, 0);
  std::lock_guard<std::mutex> lock(FLock);
  for (const auto& block : FBlocks)
    for (size_t i = 0; i < FCount; ++i)
      sums[i] += block->Values[i].load(std::memory_order_relaxed);
  return sums;
}

} // namespace lyn
