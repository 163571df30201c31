/*
 * Tests a queue of calls that worker threads hand to the main thread. QueueToMainThread posts a
 * call and returns, while SynchronizeWithMainThread blocks until its call has run.
 * ProcessMainThreadQueue runs one round on the main thread and returns how many calls it ran.
 * Tokens tie calls to an owner, so the calls of an invalidated owner do nothing. Errors leave
 * ProcessMainThreadQueue, go to a set handler, or reach the synchronizing worker; the fixture
 * resets the process-wide hook and handler and drains the queue after each test so nothing carries
 * over.
 */
#include "lynBase_MainThread.h"
#include "lynTest_Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace lyn;
using namespace lyn::test;

namespace {
// Derived from EConvertError so a synchronized error can be caught by its base yet still report
// its own class name.
LYN_DECLARE_EXCEPTION(ESampleError, EConvertError);

class MainThreadQueue : public ::testing::Test {
protected:
  // The hook and handler are cleared before draining, so leftover calls cannot reach lambdas that
  // captured locals of the finished test; the loop repeats because one round runs only the calls
  // queued when it began.
  void TearDown() override {
    SetMainThreadWakeup(nullptr);
    SetMainThreadExceptionHandler(nullptr);
    while (MainThreadQueueCount() > 0)
      ProcessMainThreadQueue();
  }
};
} // namespace

TEST_F(MainThreadQueue, MainThreadIsTheInitialThread) {
  EXPECT_TRUE(IsMainThread());
  bool onWorker = true;
  std::thread([&] { onWorker = IsMainThread(); }).join();
  EXPECT_FALSE(onWorker);
}

TEST_F(MainThreadQueue, RunsPostedCallsInOrderOnTheCallingThread) {
  std::vector<int> order;
  std::vector<bool> onMain;
  // The worker is joined before anything is served, so all five calls wait in the queue at once.
  std::thread([&] {
    for (int i = 0; i < 5; ++i)
      QueueToMainThread([&, i] {
        order.push_back(i);
        onMain.push_back(IsMainThread());
      });
  }).join();
  EXPECT_TRUE(order.empty()); // nothing runs before the main thread serves the queue
  // One round runs all five in posting order on the main thread and returns 5; a round on an empty
  // queue returns 0.
  EXPECT_EQ(ProcessMainThreadQueue(), 5);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(onMain, std::vector<bool>(5, true));
  EXPECT_EQ(ProcessMainThreadQueue(), 0);
}

TEST_F(MainThreadQueue, CallsPostedDuringARoundWaitForTheNext) {
  std::vector<std::string> log;
  std::thread([&] {
    QueueToMainThread([&] {
      log.push_back("first");
      // The inner worker is joined inside the first call, so "late" is queued while the round is
      // still running, yet it is left for the second round.
      std::thread([&] { QueueToMainThread([&] { log.push_back("late"); }); }).join();
    });
  }).join();
  EXPECT_EQ(ProcessMainThreadQueue(), 1);
  EXPECT_EQ(log, std::vector<std::string>{"first"});
  EXPECT_EQ(ProcessMainThreadQueue(), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"first", "late"}));
}

// On the main thread both routines run at once, so nothing is queued, a synchronous error leaves
// the call directly, and an invalidated token makes the call do nothing.
TEST_F(MainThreadQueue, OnTheMainThreadBothRoutinesRunAtOnce) {
  int ran = 0;
  QueueToMainThread([&] { ++ran; });
  SynchronizeWithMainThread([&] { ++ran; });
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(MainThreadQueueCount(), 0);
  EXPECT_THROW(SynchronizeWithMainThread([] { throw ESampleError("x"); }), ESampleError);
  TlynMainThreadToken token;
  token.Invalidate();
  QueueToMainThread(token, [&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST_F(MainThreadQueue, InvalidatedTokenTurnsQueuedCallsIntoNothing) {
  int ran = 0;
  // Held in a unique_ptr so the token can be destroyed while its call is still queued.
  auto token = std::make_unique<TlynMainThreadToken>();
  std::thread([&] {
    QueueToMainThread(*token, [&] { ++ran; });
    QueueToMainThread([&] { ran += 10; });
  }).join();
  token.reset(); // the owner is destroyed before its call runs
  // Both queued calls count as run, but only the one without a token changed ran: 0 + 10.
  EXPECT_EQ(ProcessMainThreadQueue(), 2);
  EXPECT_EQ(ran, 10);

  // A worker waiting synchronously on a call whose owner died is released normally.
  TlynMainThreadToken second;
  second.Invalidate();
  bool returned = false;
  // Synchronizing on an invalidated token neither runs the routine nor leaves the worker hanging,
  // so OnWaitingWorker returns with returned set.
  OnWaitingWorker([&] {
    SynchronizeWithMainThread(second, [&] { ++ran; });
    returned = true;
  });
  EXPECT_TRUE(returned);
  EXPECT_EQ(ran, 10);
}

// The call sets finished only after the worker has gone to sleep inside Invalidate, so
// finishedSeenByInvalidate is true only if Invalidate blocked until the running call returned.
TEST_F(MainThreadQueue, InvalidateFromAnotherThreadWaitsForTheRunningCall) {
  TlynMainThreadToken token;
  std::atomic<bool> started{false}, finished{false}, finishedSeenByInvalidate{false};
  std::atomic<pid_t> workerId{0};
  std::thread worker([&] {
    workerId = test::ThreadId();
    QueueToMainThread(token, [&] {
      started = true;
      // The call ends only once the invalidation waits for it.
      test::WaitUntilAsleep(workerId);
      finished = true;
    });
    // Invalidate must come while the call is running on the main thread, not before it started.
    while (!started)
      std::this_thread::yield();
    token.Invalidate();
    finishedSeenByInvalidate = finished.load();
  });
  while (ProcessMainThreadQueue() == 0)
    std::this_thread::yield();
  worker.join();
  EXPECT_TRUE(finishedSeenByInvalidate.load());
  EXPECT_FALSE(token.IsValid());
}

TEST_F(MainThreadQueue, SynchronizeRaisesTheErrorAgainWithItsType) {
  std::string className, message;
  bool foreignKept = false;
  int ran = 0;
  // The first error is caught by its base type yet keeps its class name and message, a std
  // exception comes back as itself, and a later call still runs normally.
  OnWaitingWorker([&] {
    try {
      SynchronizeWithMainThread([] { throw ESampleError("bad value"); });
    } catch (const EConvertError& E) {
      className = E.ClassName();
      message = E.Message();
    }
    try {
      SynchronizeWithMainThread([] { throw std::runtime_error("foreign"); });
    } catch (const std::runtime_error& E) {
      foreignKept = std::string(E.what()) == "foreign";
    }
    SynchronizeWithMainThread([&] { ++ran; });
  });
  EXPECT_EQ(className, "ESampleError");
  EXPECT_EQ(message, "bad value");
  EXPECT_TRUE(foreignKept);
  EXPECT_EQ(ran, 1);
}

// The hook runs once per post on the posting worker, hence two false entries; after it is cleared
// the third post is still queued but calls no hook.
TEST_F(MainThreadQueue, WakeHookIsCalledOnThePostingThreadForEveryPost) {
  std::mutex m;
  std::vector<bool> hookOnMain;
  SetMainThreadWakeup([&] {
    // The hook runs on posting threads, so the shared vector is guarded.
    std::lock_guard<std::mutex> lock(m);
    hookOnMain.push_back(IsMainThread());
  });
  std::thread([] {
    QueueToMainThread([] {});
    QueueToMainThread([] {});
  }).join();
  SetMainThreadWakeup(nullptr);
  std::thread([] { QueueToMainThread([] {}); }).join();
  EXPECT_EQ(hookOnMain, (std::vector<bool>{false, false}));
  EXPECT_EQ(ProcessMainThreadQueue(), 3);
}

TEST_F(MainThreadQueue, QueuedErrorsPropagateOrGoToTheHandler) {
  std::vector<std::string> log;
  auto post = [&] {
    std::thread([&] {
      QueueToMainThread([&] { log.push_back("a"); });
      QueueToMainThread([] { throw ESampleError("queued"); });
      QueueToMainThread([&] { log.push_back("c"); });
    }).join();
  };
  post();
  // Without a handler the error leaves the round after "a" ran; the failing call is gone and "c"
  // stays queued.
  EXPECT_THROW(ProcessMainThreadQueue(), ESampleError);
  EXPECT_EQ(log, std::vector<std::string>{"a"});
  EXPECT_EQ(MainThreadQueueCount(), 1); // the rest waits, in order
  EXPECT_EQ(ProcessMainThreadQueue(), 1);
  EXPECT_EQ(log, (std::vector<std::string>{"a", "c"}));

  std::vector<std::string> handled;
  // With a handler set, the error goes to it and the round goes on, so all three calls count as
  // run.
  SetMainThreadExceptionHandler([&](std::exception_ptr aError) {
    try {
      std::rethrow_exception(aError);
    } catch (const Exception& E) {
      handled.push_back(E.ClassName() + ":" + E.Message());
    }
  });
  post();
  EXPECT_EQ(ProcessMainThreadQueue(), 3);
  EXPECT_EQ(handled, std::vector<std::string>{"ESampleError:queued"});
  EXPECT_EQ(log, (std::vector<std::string>{"a", "c", "a", "c"}));
}

TEST_F(MainThreadQueue, WaitingMainThreadServesAWorkerThatSynchronizes) {
  // The worker needs the main thread three times before it can finish; the main thread only
  // waits for it. Without serving the queue while waiting this would never end.
  int calls = 0;
  OnWaitingWorker([&] {
    for (int i = 0; i < 3; ++i)
      SynchronizeWithMainThread([&] { ++calls; });
  });
  EXPECT_EQ(calls, 3);

  // Errors of queued calls run during a wait do not escape the wait.
  OnWaitingWorker([] {
    QueueToMainThread([] { throw ESampleError("dropped"); });
    SynchronizeWithMainThread([] {}); // runs after the failing call
  });
  // The failing call already ran during the wait, so nothing queued is left to throw here.
  EXPECT_NO_THROW(ProcessMainThreadQueue());
}
