#include "lynBase_MainThread.h"
#include "lynBase_Threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <vector>

using namespace lyn;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

namespace {
LYN_DECLARE_EXCEPTION(ESampleError, Exception);

// Polls aDone, serving the main thread's queue, for up to aLimit.
bool Eventually(const std::function<bool()>& aDone, std::chrono::milliseconds aLimit = 5000ms) {
  const auto deadline = TClock::now() + aLimit;
  while (!aDone()) {
    if (TClock::now() > deadline) return false;
    ProcessMainThreadQueue();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Serves the main thread's queue for aFor.
void ServeFor(std::chrono::milliseconds aFor) {
  Eventually([] { return false; }, aFor);
}

class Timer : public ::testing::Test {
protected:
  void SetUp() override { FBaseline = TIdThread::LiveThreadCount(); }
  void TearDown() override {
    // Every timer of the test is gone, also those that freed themselves.
    EXPECT_TRUE(Eventually([&] { return TIdThread::LiveThreadCount() == FBaseline; }));
    while (MainThreadQueueCount() > 0)
      ProcessMainThreadQueue();
  }
  int FBaseline = 0;
};
} // namespace

TEST_F(Timer, CadenceFollowsTheHundredMillisecondSteps) {
  struct TCase {
    int32_t Interval;
    int Firings;
    std::chrono::milliseconds MinGap, MaxGap;
  };
  // Bounds are deliberately loose: the lower ones show the rounding up to 100 ms steps, the
  // upper ones only that the timer is not stuck in a longer countdown.
  const TCase cases[] = {{250, 3, 290ms, 2000ms}, {10, 3, 95ms, 1500ms}, {0, 200, 0ms, 1000ms}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Interval);
    std::mutex m;
    std::vector<TClock::time_point> stamps;
    TlynTimer timer;
    timer.SetInterval(c.Interval);
    timer.OnTimer = [&](TObject* Sender) {
      EXPECT_EQ(Sender, &timer);
      std::lock_guard<std::mutex> lock(m);
      stamps.push_back(TClock::now());
    };
    timer.SetEnabled(true);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(m);
      return static_cast<int>(stamps.size()) > c.Firings;
    }));
    timer.SetEnabled(false);
    timer.WaitFor();
    for (size_t i = 2; i < stamps.size(); ++i) {  // from the second gap: the first countdown
      const auto gap = stamps[i] - stamps[i - 1]; // may have begun under the default Interval
      EXPECT_GE(gap, c.MinGap);
      EXPECT_LE(gap, c.MaxGap);
    }
  }
}

TEST_F(Timer, AnIntervalSetAfterConstructionAppliesToTheRunningCountdown) {
  std::atomic<int> firings{0};
  TlynTimer timer; // already counting down the default 60000 ms
  timer.OnTimer = [&](TObject*) { ++firings; };
  std::this_thread::sleep_for(150ms);
  timer.SetInterval(100);
  EXPECT_TRUE(Eventually([&] { return firings > 0; }, 3000ms));
}

TEST_F(Timer, DisablingStopsForGoodWithoutFiring) {
  std::atomic<int> firings{0};
  TlynTimer timer;
  timer.OnTimer = [&](TObject*) { ++firings; };
  timer.SetEnabled(true);
  std::this_thread::sleep_for(150ms); // inside the 60000 ms countdown
  const auto disabled = TClock::now();
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Enabled());
  timer.WaitFor();
  EXPECT_LT(TClock::now() - disabled, 1000ms); // ends within about one step
  timer.SetInterval(0);
  timer.SetEnabled(true); // a terminated timer stays silent
  EXPECT_TRUE(timer.Enabled());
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
  ASSERT_TRUE(Eventually([&] { return timer.Finished(); }));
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
    ASSERT_TRUE(Eventually([&] { return freed.load(); }));
    EXPECT_TRUE(stillExecuting.load());
    EXPECT_TRUE(Eventually([&] { return TIdThread::LiveThreadCount() == FBaseline; }));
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
  ASSERT_TRUE(Eventually([] { return MainThreadQueueCount() > 0; }));
  const int before = firings.load();
  FreeThreadSafely(timer);
  EXPECT_EQ(timer, nullptr);
  EXPECT_EQ(firings.load(), before);

  std::unique_ptr<TlynTimer> owned(new TlynTimer);
  FreeThreadSafely(owned);
  EXPECT_EQ(owned, nullptr);
}
