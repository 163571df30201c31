#include "lynBase_MainThread.h"
#include "lynBase_Threads.h"
#include "lynTest_ManualClock.h"
#include "lynTest_Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace lyn;
using namespace lyn::test;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {
LYN_DECLARE_EXCEPTION(ESampleError, Exception);

class Timer : public ::testing::Test {
protected:
  void SetUp() override { FBaseline = TIdThread::LiveThreadCount(); }
  void TearDown() override {
    // Every timer of the test is gone, also those that freed themselves.
    EXPECT_TRUE(WaitUntil([&] { return TIdThread::LiveThreadCount() == FBaseline; }));
    while (MainThreadQueueCount() > 0)
      ProcessMainThreadQueue();
  }
  int FBaseline = 0;
};
} // namespace

// The countdown runs on the timer's clock: no firing while less than Interval has passed since
// the pass began, one firing once it has, and the next pass counts from there. The clock stands
// still unless the test moves it, so every step of the timer sees exactly the time set here.
TEST_F(Timer, FiresOnceIntervalHasPassedOnItsClock) {
  for (const int32_t interval : {250, 10}) {
    SCOPED_TRACE(interval);
    TManualClock clock;
    std::atomic<int> firings{0};
    TlynTimer timer(clock.Function());
    timer.SetInterval(interval);
    timer.OnTimer = [&](TObject* Sender) {
      EXPECT_EQ(Sender, &timer);
      ++firings;
    };
    timer.SetEnabled(true);
    for (int pass = 1; pass <= 2; ++pass) {
      SCOPED_TRACE(pass);
      // The pass has read its start (the first one at construction, later ones right after
      // the firing before them) before the clock moves.
      ASSERT_TRUE(clock.WaitForReads(1));
      clock.Advance(static_cast<uint64_t>(interval) - 1);
      ASSERT_TRUE(clock.WaitForReads()); // the second read comes after any firing of the first
      EXPECT_EQ(firings.load(), pass - 1) << "fired before Interval had passed";
      clock.Advance(1);
      ASSERT_TRUE(WaitUntil([&] { return firings.load() >= pass; }));
    }
    timer.SetEnabled(false);
    timer.WaitFor();
  }
}

TEST_F(Timer, AZeroIntervalFiresOnEveryPassWithoutTimePassing) {
  TManualClock clock;
  std::atomic<int> firings{0};
  TlynTimer timer(clock.Function());
  timer.SetInterval(0);
  timer.OnTimer = [&](TObject*) { ++firings; };
  timer.SetEnabled(true);
  EXPECT_TRUE(WaitUntil([&] { return firings.load() > 200; }));
  timer.SetEnabled(false);
  timer.WaitFor();
}

TEST_F(Timer, AnIntervalSetAfterConstructionAppliesToTheRunningCountdown) {
  TManualClock clock;
  std::atomic<int> firings{0};
  TlynTimer timer(clock.Function()); // already counting down the default 60000 ms
  timer.OnTimer = [&](TObject*) { ++firings; };
  ASSERT_TRUE(clock.WaitForReads());
  timer.SetInterval(100);
  clock.Advance(100);
  EXPECT_TRUE(WaitUntil([&] { return firings > 0; }, 3000ms));
}

TEST_F(Timer, DisablingStopsForGoodWithoutFiring) {
  TManualClock clock;
  std::atomic<int> firings{0};
  TlynTimer timer(clock.Function());
  timer.OnTimer = [&](TObject*) { ++firings; };
  timer.SetEnabled(true);
  ASSERT_TRUE(clock.WaitForReads()); // inside the 60000 ms countdown
  const auto disabled = TClock::now();
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Enabled());
  timer.WaitFor();
  EXPECT_LT(TClock::now() - disabled, 1000ms); // ends within about one step
  timer.SetInterval(0);
  timer.SetEnabled(true); // a terminated timer stays silent
  EXPECT_TRUE(timer.Enabled());
  clock.Advance(60000);
  ServeFor(200ms);
  EXPECT_EQ(firings.load(), 0);
  EXPECT_TRUE(timer.Finished());
}

TEST_F(Timer, ErrorsOfOnTimerAreRoutedByMode) {
  struct TCase {
    TwsNotifyEvent Mode;
    bool WithHandler;
    bool HandlerOnMain;      // where OnException runs
    bool EscapesOnMainQueue; // the error surfaces from ProcessMainThreadQueue
  };
  const TCase cases[] = {
      {neNoSync, true, false, false},      {neNoSync, false, false, false},
      {neSynchronous, true, true, false},  {neSynchronous, false, false, false},
      {neAsynchronous, true, true, false}, {neAsynchronous, false, false, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << int(c.Mode) << " handler " << c.WithHandler);
    std::atomic<int> firings{0}, reported{0}, escaped{0};
    std::atomic<bool> handlerOnMain{false}, executingInHandler{false};
    TlynTimer timer;
    timer.SetNotifyEvents(c.Mode);
    timer.SetInterval(0);
    timer.OnTimer = [&](TObject*) {
      ++firings;
      throw ESampleError("tick failed");
    };
    if (c.WithHandler)
      timer.OnException = [&](TObject* Sender, const Exception& E) {
        EXPECT_EQ(Sender, &timer);
        EXPECT_EQ(E.ClassName(), "ESampleError");
        EXPECT_EQ(E.Message(), "tick failed");
        handlerOnMain = IsMainThread();
        executingInHandler = timer.IsExecuting();
        ++reported;
      };
    const auto deadline = TClock::now() + 5000ms;
    while (firings < 3 && TClock::now() < deadline) {
      try {
        ProcessMainThreadQueue();
      } catch (const ESampleError&) {
        ++escaped;
      }
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_GE(firings.load(), 3);
    timer.SetEnabled(false);
    timer.WaitFor();
    EXPECT_FALSE(timer.IsExecuting());
    EXPECT_EQ(timer.TerminatingException(), ""); // the timer kept firing
    EXPECT_EQ(reported > 0, c.WithHandler);
    if (c.WithHandler) {
      EXPECT_EQ(handlerOnMain.load(), c.HandlerOnMain);
      EXPECT_TRUE(executingInHandler.load());
    }
    EXPECT_EQ(escaped > 0, c.EscapesOnMainQueue);
  }
}

TEST_F(Timer, AFailingErrorHandlerEndsTheTimerThread) {
  std::atomic<int> reported{0};
  TlynTimer timer;
  timer.SetInterval(0);
  timer.OnTimer = [](TObject*) { throw ESampleError("tick"); };
  timer.OnException = [&](TObject*, const Exception&) {
    ++reported;
    throw ESampleError("handler");
  };
  ASSERT_TRUE(WaitUntil([&] { return timer.Finished(); }));
  EXPECT_EQ(reported.load(), 2); // from DoOnTimer, then once more from the pass
  EXPECT_EQ(timer.TerminatingException(), "handler");
  EXPECT_EQ(timer.TerminatingExceptionClass(), "ESampleError");
}

TEST_F(Timer, FreeThreadSafelyFromTheTimersOwnHandlers) {
  // The timer frees itself from inside OnTimer, on whichever thread the mode runs it; the call
  // returns at once and the object goes after the handler is done.
  for (TwsNotifyEvent mode : {neNoSync, neSynchronous, neAsynchronous}) {
    SCOPED_TRACE(int(mode));
    std::atomic<int> firings{0};
    std::atomic<bool> freed{false}, stillExecuting{false};
    auto* timer = new TlynTimer;
    TlynTimer* self = timer; // the handler's own reference; `timer` is the owner's variable
    timer->SetNotifyEvents(mode);
    timer->SetInterval(10);
    timer->OnTimer = [&](TObject*) {
      if (++firings > 1) return;
      const auto start = TClock::now();
      FreeThreadSafely(timer);
      EXPECT_LT(TClock::now() - start, 500ms);
      EXPECT_EQ(timer, nullptr);
      stillExecuting = self->IsExecuting(); // not freed under our feet
      freed = true;
    };
    ASSERT_TRUE(WaitUntil([&] { return freed.load(); }));
    EXPECT_TRUE(stillExecuting.load());
    EXPECT_TRUE(WaitUntil([&] { return TIdThread::LiveThreadCount() == FBaseline; }));
    const int atEnd = firings.load();
    ServeFor(150ms); // a queued firing of the freed timer must do nothing
    EXPECT_EQ(firings.load(), atEnd);
  }
}

TEST_F(Timer, FreeThreadSafelyByTheOwnerWhileTheTimerWaitsForTheMainThread) {
  // The timer thread sits in a synchronous firing that the main thread has not run yet; the
  // owner frees it from the main thread. The pending firing is dropped and nobody deadlocks.
  std::atomic<int> firings{0};
  auto* timer = new TlynTimer;
  timer->SetNotifyEvents(neSynchronous);
  timer->SetInterval(0);
  timer->OnTimer = [&](TObject*) { ++firings; };
  ASSERT_TRUE(WaitUntil([] { return MainThreadQueueCount() > 0; }));
  const int before = firings.load();
  FreeThreadSafely(timer);
  EXPECT_EQ(timer, nullptr);
  EXPECT_EQ(firings.load(), before);

  std::unique_ptr<TlynTimer> owned(new TlynTimer);
  FreeThreadSafely(owned);
  EXPECT_EQ(owned, nullptr);
}
