// The retransmission engine: items are resent with a time-out that doubles each time, dropped
// without an event after MaxRetries, and stop as soon as the owner deletes them.
#include "lynBase_Helpers.h"
#include "lynSocket_Classes.h"
#include "lynTest_Assign.h"
#include "lynTest_Wait.h"
#include "lynUDP_Retransmissions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace lyn;
using namespace lyn::test;

namespace {

using Clock = std::chrono::steady_clock;

// Records each OnRetry with its time and the item's time-out at that moment.
struct RetryLog {
  struct Entry {
    Clock::time_point At;
    TlynBytes Bytes;
    int32_t RTO;
  };
  std::mutex Lock;
  std::vector<Entry> Entries;

  size_t Count() {
    std::lock_guard<std::mutex> lock(Lock);
    return Entries.size();
  }
};

TlynUDPRetransmissionItem* NewItem(const std::string& aID, const TlynBytes& aBytes,
                                   int32_t aMaxRetries = 7) {
  auto* item = new TlynUDPRetransmissionItem();
  item->SetID(aID);
  item->SetBytes(aBytes);
  item->SetMaxRetries(aMaxRetries);
  return item;
}

long Millis(Clock::duration aDuration) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(aDuration).count());
}

} // namespace

TEST(TlynUDPRetransmissions, ResendsWithDoublingTimeOutThenDropsTheItem) {
  TlynUDPRetransmissions engine;
  engine.SetRTO(100);
  RetryLog log;
  engine.OnRetry = [&](TObject* Sender, const TlynBytes& Bytes) {
    EXPECT_EQ(Sender, &engine);
    // The scan holds the queue, so the item can be looked at from the handler.
    auto* item = static_cast<TlynUDPRetransmissionItem*>(engine.Queue()->GetItem("A"));
    std::lock_guard<std::mutex> lock(log.Lock);
    log.Entries.push_back({Clock::now(), Bytes, item ? item->RTO() : -1});
  };
  const auto added = Clock::now();
  engine.AddItem(NewItem("A", {1, 2, 3}, 4));
  engine.SetEnabled(true);
  EXPECT_TRUE(engine.Enabled());

  // Four due scans: three resends, then the item goes without an event.
  ASSERT_TRUE(PollUntil([&] { return engine.Count() == 0; }, std::chrono::seconds(10)));
  std::lock_guard<std::mutex> lock(log.Lock);
  ASSERT_EQ(log.Entries.size(), 3u);
  const int32_t expectedRTO[] = {200, 400, 800};
  // Each resend comes no earlier than the time-out before it allows (timer steps are 100 ms,
  // so only lower bounds are exact).
  long earliest = 100;
  auto previous = added;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log.Entries[i].Bytes, (TlynBytes{1, 2, 3}));
    EXPECT_EQ(log.Entries[i].RTO, expectedRTO[i]);
    EXPECT_GE(Millis(log.Entries[i].At - previous), earliest - 15);
    previous = log.Entries[i].At;
    earliest = expectedRTO[i];
  }
}

TEST(TlynUDPRetransmissions, DeleteItemStopsTheResends) {
  TlynUDPRetransmissions engine;
  engine.SetRTO(50);
  RetryLog log;
  engine.OnRetry = [&](TObject*, const TlynBytes& Bytes) {
    std::lock_guard<std::mutex> lock(log.Lock);
    log.Entries.push_back({Clock::now(), Bytes, 0});
  };
  engine.AddItem(NewItem("keep", {1}));
  engine.AddItem(NewItem("gone", {2}));
  engine.SetEnabled(true);
  ASSERT_TRUE(PollUntil([&] { return log.Count() >= 2; }, std::chrono::seconds(5)));

  EXPECT_TRUE(engine.DeleteItem("gone"));
  EXPECT_FALSE(engine.DeleteItem("gone"));
  EXPECT_FALSE(engine.DeleteItem("never added"));
  const size_t before = log.Count();
  ASSERT_TRUE(PollUntil([&] { return log.Count() >= before + 1; }, std::chrono::seconds(5)));
  std::lock_guard<std::mutex> lock(log.Lock);
  for (size_t i = before; i < log.Entries.size(); ++i)
    EXPECT_EQ(log.Entries[i].Bytes, TlynBytes{1}) << "a deleted item was resent";
}

TEST(TlynUDPRetransmissions, AddItemTakesTheEngineTimeOut) {
  TlynUDPRetransmissions engine;
  engine.SetRTO(750);
  auto* item = NewItem("x", {9}, 3);
  const TDateTime before = NowDateTime();
  engine.AddItem(item);
  EXPECT_EQ(item->RTO(), 750);
  EXPECT_EQ(item->MaxRetries(), 3); // the item keeps its own
  EXPECT_EQ(item->Retries(), 0);
  EXPECT_NEAR((item->NextRetry() - before) / cOneMillisecond, 750.0, 50.0);
  EXPECT_EQ(engine.Count(), 1);
  // Not enabled: nothing scans, nothing is dropped.
  EXPECT_FALSE(engine.Enabled());
}

TEST(TlynUDPRetransmissions, HandlerErrorsReachOnExceptionAndTheScanGoesOn) {
  TlynUDPRetransmissions engine;
  engine.SetRTO(20);
  std::atomic<int> retries{0};
  std::atomic<int> errors{0};
  engine.OnRetry = [&](TObject*, const TlynBytes&) {
    ++retries;
    throw EIdException("send failed");
  };
  engine.OnException = [&](TObject* Sender, const Exception& E) {
    EXPECT_EQ(Sender, &engine);
    EXPECT_EQ(E.Message(), "send failed");
    ++errors;
  };
  engine.AddItem(NewItem("a", {1}));
  engine.SetEnabled(true);
  ASSERT_TRUE(PollUntil([&] { return errors.load() >= 2; }, std::chrono::seconds(5)));
  EXPECT_GE(retries.load(), 2);
}

TEST(TlynUDPRetransmissions, DisableThenEnableStartsAgain) {
  TlynUDPRetransmissions engine;
  engine.SetRTO(20);
  std::atomic<int> retries{0};
  engine.OnRetry = [&](TObject*, const TlynBytes&) { ++retries; };
  engine.AddItem(NewItem("a", {1}, 1000));
  engine.SetEnabled(true);
  ASSERT_TRUE(PollUntil([&] { return retries.load() >= 1; }, std::chrono::seconds(5)));
  engine.SetEnabled(false);
  EXPECT_FALSE(engine.Enabled());
  const int stopped = retries.load();
  // Fifteen RTOs of 20 ms: time in which a running engine would retry again.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(retries.load(), stopped);
  EXPECT_EQ(engine.Count(), 1); // the item waits meanwhile
  engine.SetEnabled(true);
  EXPECT_TRUE(PollUntil([&] { return retries.load() > stopped; }, std::chrono::seconds(5)));
}

TEST(TlynUDPRetransmission_Options, AssignCopiesTheThreeValues) {
  TlynUDPRetransmissionClient_Options source;
  source.SetEnabled(true);
  source.SetMaxRetries(3);
  source.SetRTO(120);
  TlynUDPRetransmission_Options target;
  target.Assign(&source);
  EXPECT_TRUE(target.Enabled());
  EXPECT_EQ(target.MaxRetries(), 3);
  EXPECT_EQ(target.RTO(), 120);

  TlynSocketHeartBeat_Options other;
  EXPECT_EQ(AssignError(target, &other), "Cannot assign a TlynSocketHeartBeat_Options to a "
                                         "TlynUDPRetransmission_Options");
}
