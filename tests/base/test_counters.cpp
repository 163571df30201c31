// Counters added to by many threads without a lock and read as one sum.
#include "lynBase_Counters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace lyn;

TEST(ThreadCountersTest, SumsEveryThreadIncludingEndedOnes) {
  constexpr int cThreads = 6;
  constexpr uint64_t cAdds = 20000;
  TlynThreadCounters counters(3);
  std::atomic<bool> stop{false};
  // A reader takes snapshots meanwhile: each counter only ever grows.
  std::thread reader([&] {
    uint64_t last = 0;
    while (!stop.load()) {
      const uint64_t now = counters.Snapshot()[0];
      EXPECT_GE(now, last);
      last = now;
    }
  });
  for (int round = 0; round < 2; ++round) {
    // The second round's threads take over the blocks the first round's threads left behind.
    std::vector<std::thread> threads;
    for (int t = 0; t < cThreads; ++t)
      threads.emplace_back([&, t] {
        for (uint64_t i = 0; i < cAdds; ++i) {
          counters.Add(0);
          counters.Add(1, static_cast<uint64_t>(t));
        }
        counters.Add(7); // beyond Count: ignored
      });
    for (auto& thread : threads)
      thread.join();
  }
  stop = true;
  reader.join();
  const std::vector<uint64_t> sums = counters.Snapshot();
  ASSERT_EQ(sums.size(), 3u);
  EXPECT_EQ(sums[0], 2 * cThreads * cAdds);
  EXPECT_EQ(sums[1], 2 * cAdds * (0 + 1 + 2 + 3 + 4 + 5));
  EXPECT_EQ(sums[2], 0u);
}

TEST(ThreadCountersTest, ManySetsOnOneThreadKeepTheirOwnCounts) {
  // More sets than the per-thread cache holds, used in turn, and sets that go away and are
  // replaced by new ones (possibly at the same address).
  std::vector<std::unique_ptr<TlynThreadCounters>> sets;
  for (int i = 0; i < 9; ++i)
    sets.push_back(std::make_unique<TlynThreadCounters>(1));
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < sets.size(); ++i)
      sets[i]->Add(0, i + 1);
  for (size_t i = 0; i < sets.size(); ++i)
    EXPECT_EQ(sets[i]->Snapshot()[0], 3 * (i + 1)) << i;
  sets[4].reset();
  sets[4] = std::make_unique<TlynThreadCounters>(1);
  sets[4]->Add(0);
  EXPECT_EQ(sets[4]->Snapshot()[0], 1u);
}
