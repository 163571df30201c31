// The nonce queue: validity and staleness on a clock the test drives, the purge of expired
// nonces, the cap on live nonces, the index by text, and concurrent use.
#include "lynBase_Helpers.h"
#include "lynSTUN_Server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace lyn {
namespace {

// A queue whose monotonic clock the test sets.
class TClockedQueue : public TlynSTUNNoncesQueue {
public:
  std::atomic<uint64_t> Now{1'000'000};

protected:
  uint64_t GetTick() const override { return Now.load(); }
};

TEST(NoncesTest, ValidUntilExpiryThenStaleOnceThenUnknown) {
  TClockedQueue queue;
  queue.SetStaleNonce(5);
  const std::string nonce = queue.AddNonce("Velmora");
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  auto* item = static_cast<TlynSTUNNonceItem*>(queue.GetItem(nonce));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->Realm(), "Velmora");
  // Expires reports the local date and time, StaleNonce seconds ahead.
  EXPECT_NEAR((item->Expires() - NowDateTime()) / cOneSecond, 5.0, 2.0);

  queue.Now += 4999;
  EXPECT_EQ(queue.GetNonceState(nonce), stnsNonceValid);
  EXPECT_EQ(queue.GetNonceState(nonce), stnsNonceValid);
  queue.Now += 1;
  EXPECT_EQ(queue.GetNonceState(nonce), stnsNonceStaled);
  EXPECT_EQ(queue.Count(), 0);
  EXPECT_EQ(queue.GetNonceState(nonce), stnsNonceUnknown);
  EXPECT_EQ(queue.GetNonceState(""), stnsNonceUnknown);
}

TEST(NoncesTest, LifetimeZeroOrNegativeIsStaleAtFirstUse) {
  for (int32_t staleNonce : {0, -1, -600}) {
    SCOPED_TRACE(staleNonce);
    TClockedQueue queue;
    queue.SetStaleNonce(staleNonce);
    const std::string nonce = queue.AddNonce("r");
    EXPECT_EQ(queue.GetNonceState(nonce), stnsNonceStaled);
  }
}

TEST(NoncesTest, ExpiredNoncesArePurgedWhenIssuingAfterASecond) {
  TClockedQueue queue;
  queue.SetStaleNonce(10);
  std::vector<std::string> early;
  for (int i = 0; i < 50; ++i)
    early.push_back(queue.AddNonce("r"));
  queue.SetStaleNonce(600);
  queue.Now += 500;
  const std::string later = queue.AddNonce("r");
  EXPECT_EQ(queue.Count(), 51);

  // Issuing more than a second after the last purge takes the expired ones out.
  queue.Now += 10'000;
  queue.AddNonce("r");
  EXPECT_EQ(queue.Count(), 2);
  // Purged nonces are unknown, not stale.
  EXPECT_EQ(queue.GetNonceState(early.front()), stnsNonceUnknown);
  EXPECT_EQ(queue.GetNonceState(later), stnsNonceValid);

  // Within a second of that purge nothing is looked at.
  queue.Now += 200;
  const std::string fresh = queue.AddNonce("r");
  EXPECT_EQ(queue.Count(), 3);
  EXPECT_EQ(queue.PurgeExpired(), 0);
  queue.Now += 600'000;
  EXPECT_EQ(queue.PurgeExpired(), 3);
  EXPECT_EQ(queue.GetNonceState(fresh), stnsNonceUnknown);
}

TEST(NoncesTest, TheWallClockPlaysNoPart) {
  // Expiry follows the monotonic tick only: however far the tick stands still, the nonce
  // stays valid, and it expires exactly when the tick passes its deadline.
  TClockedQueue queue;
  queue.SetStaleNonce(1);
  const std::string nonce = queue.AddNonce("r");
  auto* item = static_cast<TlynSTUNNonceItem*>(queue.GetItem(nonce));
  item->SetExpires(0); // a wall-clock date long past
  EXPECT_EQ(queue.GetNonceState(nonce), stnsNonceValid);
  item->SetExpires(1e9);
  queue.Now += 1000;
  EXPECT_EQ(queue.GetNonceState(nonce), stnsNonceStaled);
}

TEST(NoncesTest, FloodIsCappedOldestFirst) {
  TClockedQueue queue;
  queue.SetMaxNonces(100);
  std::vector<std::string> issued;
  for (int i = 0; i < 10'000; ++i) {
    issued.push_back(queue.AddNonce("r"));
    ASSERT_LE(queue.Count(), 100);
  }
  const int kept = queue.Count();
  EXPECT_GE(kept, 90);
  // Exactly the newest are kept, in order, and every older one is unknown.
  for (int i = 0; i < static_cast<int>(issued.size()); ++i) {
    const bool live = i >= static_cast<int>(issued.size()) - kept;
    ASSERT_EQ(queue.GetNonceState(issued[static_cast<size_t>(i)]),
              live ? stnsNonceValid : stnsNonceUnknown)
        << i;
  }
  EXPECT_EQ(queue.GetItem(0)->ID(), issued[issued.size() - static_cast<size_t>(kept)]);

  // Lowering the cap applies at the next nonce; a cap below 1 counts as 1.
  queue.SetMaxNonces(0);
  const std::string last = queue.AddNonce("r");
  EXPECT_EQ(queue.Count(), 1);
  EXPECT_EQ(queue.GetNonceState(last), stnsNonceValid);
}

TEST(NoncesTest, IndexFollowsEveryRouteOut) {
  TClockedQueue queue;
  // Two items with one ID: lookups find the first added, then the second once it has gone.
  auto* first = new TlynSTUNNonceItem();
  first->SetID("X");
  first->SetRealm("first");
  auto* second = new TlynSTUNNonceItem();
  second->SetID("X");
  second->SetRealm("second");
  first->SetExpiresTick(UINT64_MAX);
  second->SetExpiresTick(UINT64_MAX);
  queue.AddItem(first);
  const std::string other = queue.AddNonce("r");
  queue.AddItem(second);
  EXPECT_EQ(queue.GetItem("X"), first);
  EXPECT_TRUE(queue.DeleteItem("X"));
  EXPECT_EQ(queue.GetItem("X"), second);

  // Direct edits of the list keep the index right as well.
  TList* list = queue.LockList();
  list->Delete(list->IndexOf(second));
  queue.UnlockList();
  delete second;
  EXPECT_EQ(queue.GetItem("X"), nullptr);
  EXPECT_EQ(queue.GetNonceState(other), stnsNonceValid);
  queue.Clear();
  EXPECT_EQ(queue.GetNonceState(other), stnsNonceUnknown);

  TlynQueueItemBase foreign;
  EXPECT_THROW(queue.AddItem(&foreign), EArgumentException);
}

TEST(NoncesTest, ConcurrentIssueAndLookup) {
  TlynSTUNNoncesQueue queue;
  queue.SetMaxNonces(500);
  std::atomic<int> valid{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const std::string nonce = queue.AddNonce("r");
        if (queue.GetNonceState(nonce) != stnsNonceUnknown) ++valid;
      }
    });
  for (auto& thread : threads)
    thread.join();
  EXPECT_LE(queue.Count(), 500);
  EXPECT_GT(valid.load(), 0);
}

} // namespace
} // namespace lyn
