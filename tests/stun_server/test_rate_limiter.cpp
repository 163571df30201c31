// The limit on error answers per source address: token buckets in a table of fixed size.
#include "lynSTUN_RateLimiter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace lyn;

namespace {

TlynBytes V4(uint32_t aAddress) {
  return {static_cast<uint8_t>(aAddress >> 24), static_cast<uint8_t>(aAddress >> 16),
          static_cast<uint8_t>(aAddress >> 8), static_cast<uint8_t>(aAddress)};
}

// How many of aTries answers at aTick the source gets.
int Allowed(TlynSTUNRateLimiter& aLimiter, const TlynBytes& aSource, uint32_t aPerSecond,
            uint64_t aTick, int aTries) {
  int allowed = 0;
  for (int i = 0; i < aTries; ++i)
    if (aLimiter.AllowAt(aSource, aPerSecond, aTick)) ++allowed;
  return allowed;
}

} // namespace

TEST(RateLimiterTest, BurstThenRefillAtTheRate) {
  TlynSTUNRateLimiter limiter(64);
  const TlynBytes source = V4(0xC6120001);
  struct Step {
    uint64_t tick;
    int tries;
    int allowed;
  } steps[] = {
      {1000, 50, 10}, // the burst
      {1000, 5, 0},   // nothing left
      {1050, 5, 0},   // half an answer refilled
      {1100, 5, 1},   // one answer refilled after 100 ms
      {1600, 50, 5},  // 500 ms: five
      {9000, 50, 10}, // a long pause refills up to the burst, not beyond
  };
  for (const Step& step : steps)
    EXPECT_EQ(Allowed(limiter, source, 10, step.tick, step.tries), step.allowed) << step.tick;
}

TEST(RateLimiterTest, SourcesAreLimitedApartAndZeroIsOff) {
  TlynSTUNRateLimiter limiter(64);
  EXPECT_EQ(Allowed(limiter, V4(0xC6120001), 3, 5000, 10), 3);
  EXPECT_EQ(Allowed(limiter, V4(0xC6120002), 3, 5000, 10), 3);
  TlynBytes v6(16, 0x20);
  EXPECT_EQ(Allowed(limiter, v6, 3, 5000, 10), 3);
  v6[15] = 1; // differs in the last byte only
  EXPECT_EQ(Allowed(limiter, v6, 3, 5000, 10), 3);
  EXPECT_EQ(Allowed(limiter, V4(0xC6120001), 0, 5000, 10), 10);
  EXPECT_EQ(Allowed(limiter, {}, 3, 5000, 10), 10); // no address: nothing to key by
}

TEST(RateLimiterTest, FloodOfNewSourcesDoesNotFreeALimitedOne) {
  // The smallest table (four places) against 100,000 other addresses, each seen once: the
  // limited source's empty bucket is the last thing evicted, and the table does not grow.
  TlynSTUNRateLimiter limiter(4);
  EXPECT_EQ(limiter.Sources(), 4u);
  const TlynBytes victim = V4(0xC6120063);
  EXPECT_EQ(Allowed(limiter, victim, 5, 1000, 20), 5);
  for (uint32_t i = 0; i < 100000; ++i)
    limiter.AllowAt(V4(0xC6130000 + i), 5, 1000);
  EXPECT_EQ(Allowed(limiter, victim, 5, 1000, 20), 0);
  EXPECT_EQ(limiter.Sources(), 4u);
}

TEST(RateLimiterTest, ConcurrentSourcesKeepExactBudgets) {
  // Threads of several listeners asking for the same and for their own sources at one tick.
  TlynSTUNRateLimiter limiter(1024);
  constexpr int cThreads = 4;
  std::atomic<int> shared{0};
  std::vector<int> own(cThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < cThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        if (limiter.AllowAt(V4(0xC6120001), 50, 7000)) ++shared;
        if (limiter.AllowAt(V4(0xC6120100 + static_cast<uint32_t>(t)), 50, 7000)) ++own[t];
      }
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(shared.load(), 50);
  for (int t = 0; t < cThreads; ++t)
    EXPECT_EQ(own[t], 50) << t;
}
