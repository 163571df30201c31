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

// The reflection budget: answer bytes per second to one destination, and to its prefix.
TEST(ReflectionBudgetTest, BytesPerDestinationAndPerPrefix) {
  TlynSTUNReflectionBudget budget(1024);
  const uint64_t tick = 5000;
  // 1000 bytes a second to one address: 31 answers of 32 bytes, the 32nd is past it.
  int sent = 0;
  for (int i = 0; i < 100; ++i)
    if (budget.AllowAt(V4(0xC6120001), 32, 1000, 0, tick)) ++sent;
  EXPECT_EQ(sent, 31);
  // Half a second later half the budget is back.
  sent = 0;
  for (int i = 0; i < 100; ++i)
    if (budget.AllowAt(V4(0xC6120001), 32, 1000, 0, tick + 500)) ++sent;
  EXPECT_EQ(sent, 15);
  // An answer larger than the whole budget never leaves.
  EXPECT_FALSE(budget.AllowAt(V4(0xC6120002), 1001, 1000, 0, tick));

  // Forged sources spread over one /24: each address stays within its own budget, the prefix
  // budget holds them all to 2000 bytes.
  TlynSTUNReflectionBudget spread(1024);
  size_t bytes = 0;
  for (uint32_t host = 0; host < 256; ++host)
    for (int i = 0; i < 10; ++i)
      if (spread.AllowAt(V4(0xC6130000 | host), 32, 1000, 2000, tick)) bytes += 32;
  EXPECT_LE(bytes, 2000u);
  EXPECT_GE(bytes, 2000u - 32);
  // Another /24 has a budget of its own.
  EXPECT_TRUE(spread.AllowAt(V4(0xC6130100), 32, 1000, 2000, tick));
}

TEST(ReflectionBudgetTest, MappedIPv6CountsAsItsIPv4Address) {
  TlynSTUNReflectionBudget budget(64);
  TlynBytes mapped(16, 0);
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 198, mapped[13] = 18, mapped[14] = 0, mapped[15] = 9;
  EXPECT_TRUE(budget.AllowAt(V4(0xC6120009), 600, 1000, 0, 1000));
  EXPECT_FALSE(budget.AllowAt(mapped, 600, 1000, 0, 1000));
}

// A flood of answers to 100,000 forged destinations neither grows the table nor frees the
// victim that is being limited.
TEST(ReflectionBudgetTest, FloodOfDestinationsKeepsTheVictimLimited) {
  TlynSTUNReflectionBudget budget(4096);
  const TlynBytes victim = V4(0xC6120001);
  uint64_t tick = 1000;
  while (budget.AllowAt(victim, 32, 1000, 0, tick)) {
  }
  for (uint32_t i = 0; i < 100000; ++i) {
    budget.AllowAt(V4(0xC6200000 + i), 32, 1000, 0, tick);
    // The victim keeps asking, as a flood aimed at it would.
    if (i % 1000 == 0) {
      EXPECT_FALSE(budget.AllowAt(victim, 32, 1000, 0, tick)) << i;
    }
  }
}
