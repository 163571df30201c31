/*
 * Tests TlynIdThread, a worker that runs RunOnce in passes between hook calls, either once per
 * Start or in a loop, and that stops by terminating or suspending. TProbeThread logs each hook
 * under a mutex, records the OS thread name on its first step and runs a step supplied by the
 * test. The tests poll its Steps counter and Log through WaitUntil. They cover starting suspended,
 * stop modes, error handling, the main thread serving Synchronize calls while it waits, owned
 * data, and threads that free themselves.
 */
#include "lynBase_MainThread.h"
#include "lynBase_Threads.h"
#include "lynTest_Wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <pthread.h>
#include <stdexcept>

using namespace lyn;
using namespace lyn::test;
using namespace std::chrono_literals;

namespace {
LYN_DECLARE_EXCEPTION(ESampleError, Exception);

// A worker that logs its hooks and runs a step supplied by the test.
class TProbeThread : public TlynIdThread {
public:
  using TStep = std::function<void(TProbeThread*)>;
  TProbeThread(bool ACreateSuspended, bool ALoop, TStep aStep, const std::string& AName = "")
      : TlynIdThread(ACreateSuspended, ALoop, AName), FStep(std::move(aStep)) {
    AfterConstruction();
  }
  // EndThread is called here because, once the base destructor runs, calls to the overridden hooks
  // no longer reach this class and its members are already destroyed.
  ~TProbeThread() override { EndThread(); }

  std::vector<std::string> Log() const {
    std::lock_guard<std::mutex> lock(FLogMutex);
    return FLog;
  }
  int Steps() const { return FSteps.load(); }
  std::string OSName() const {
    std::lock_guard<std::mutex> lock(FLogMutex);
    return FOSName;
  }
  std::atomic<bool> Tolerate{false};

protected:
  // fetch_add returns 0 only for the first step, so the OS name is read once; it holds at most 15
  // characters plus the terminator, which the 16-byte buffer fits.
  void RunOnce() override {
    TlynIdThread::RunOnce();
    if (FSteps.fetch_add(1) == 0) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::lock_guard<std::mutex> lock(FLogMutex);
      FOSName = name;
    }
    Add("Run");
    if (FStep) FStep(this);
  }
  void BeforeLoop() override { Add("BeforeLoop"); }
  void BeforePass() override { Add("BeforePass"); }
  void AfterPass() override { Add("AfterPass"); }
  void AfterLoop() override { Add("AfterLoop"); }
  void NotifyStopped() override {
    Add("Stopped");
    TlynIdThread::NotifyStopped();
  }
  // The test sets Tolerate to decide whether a run error lets the thread keep going.
  bool TolerateRunError(const Exception&) override { return Tolerate.load(); }

private:
  void Add(const std::string& aEntry) {
    std::lock_guard<std::mutex> lock(FLogMutex);
    // A "Run" right after another "Run" is dropped, so the log of a looping thread does not depend
    // on how many steps it took.
    if (FLog.empty() || FLog.back() != aEntry || aEntry != "Run") FLog.push_back(aEntry);
  }
  TStep FStep;
  mutable std::mutex FLogMutex;
  std::vector<std::string> FLog; // consecutive "Run" entries are logged once
  std::string FOSName;
  std::atomic<int> FSteps{0};
};

// A data object that reports its destruction.
class TTrackedData : public TObject {
public:
  explicit TTrackedData(std::atomic<int>* aFreed) : FFreed(aFreed) {}
  ~TTrackedData() override { ++*FFreed; }

private:
  std::atomic<int>* FFreed;
};

// The 1 ms pause gives looping threads roughly one step per millisecond, which StopModes relies
// on.
void Idle(TProbeThread*) {
  std::this_thread::sleep_for(1ms);
}
} // namespace

TEST(IdThread, CreatedSuspendedWaitsForStartCreatedRunningDoesNot) {
  TProbeThread suspended(true, true, Idle, "A very long thread name");
  TProbeThread running(false, true, Idle);
  ASSERT_TRUE(WaitUntil([&] { return running.Steps() > 0; }));
  EXPECT_EQ(suspended.Steps(), 0);
  EXPECT_TRUE(suspended.Stopped());
  EXPECT_TRUE(suspended.Suspended());
  // No thread id exists before the first step has run.
  EXPECT_EQ(suspended.ThreadId(), 0u);
  EXPECT_FALSE(suspended.IsCurrentThread()); // before the first step: false for everyone

  suspended.Start();
  ASSERT_TRUE(WaitUntil([&] { return suspended.Steps() > 0; }));
  EXPECT_FALSE(suspended.Stopped());
  EXPECT_NE(suspended.ThreadId(), 0u);
  EXPECT_FALSE(suspended.IsCurrentThread());
  // The OS name is cut to 15 characters; an unnamed thread gets a default name, cut the same way.
  EXPECT_EQ(suspended.OSName(), "A very long thr");
  EXPECT_EQ(running.OSName(), "IdThread (unkno");

  suspended.TerminateAndWaitFor();
  EXPECT_TRUE(suspended.Finished());
  EXPECT_EQ(suspended.Log().back(), "AfterLoop");
}

// Without a loop each Start runs one pass and suspends again; BeforeLoop and AfterLoop come once,
// and each pass ends with Stopped.
TEST(IdThread, WithoutLoopRunsOncePerStart) {
  TProbeThread thread(true, false, nullptr);
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.Suspended(); }));
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return thread.Steps() == 2 && thread.Suspended(); }));
  thread.TerminateAndWaitFor();
  EXPECT_EQ(thread.Steps(), 2);
  EXPECT_EQ(thread.Log(),
            (std::vector<std::string>{"BeforeLoop", "BeforePass", "Run", "AfterPass", "Stopped",
                                      "BeforePass", "Run", "AfterPass", "Stopped", "AfterLoop"}));
}

TEST(IdThread, StopModes) {
  std::atomic<int> stoppedEvents{0};
  TProbeThread held(false, true, Idle);
  // In smSuspend mode Stop only suspends: the thread is not terminated, OnStopped fires and Start
  // resumes stepping.
  held.SetStopMode(smSuspend);
  held.OnStopped = [&](TIdThread* AThread) {
    EXPECT_EQ(AThread, &held);
    ++stoppedEvents;
  };
  ASSERT_TRUE(WaitUntil([&] { return held.Steps() > 0; }));
  held.Stop();
  ASSERT_TRUE(WaitUntil([&] { return held.Suspended(); }));
  EXPECT_FALSE(held.Terminated());
  EXPECT_GE(stoppedEvents.load(), 1);
  const int steps = held.Steps();
  std::this_thread::sleep_for(30ms); // about thirty steps of a thread that was not held
  EXPECT_EQ(held.Steps(), steps);    // held: no further steps
  held.Start();
  ASSERT_TRUE(WaitUntil([&] { return held.Steps() > steps; }));

  TProbeThread ended(false, true, Idle);
  // The default mode terminates, and a later Start does not bring the thread back.
  ended.Stop(); // smTerminate
  EXPECT_TRUE(ended.Terminated());
  ended.WaitFor();
  ended.Start(); // a terminated thread stays stopped
  EXPECT_TRUE(ended.Stopped());
  EXPECT_TRUE(ended.Finished());
}

TEST(IdThread, ErrorsEndTheThreadUnlessTolerated) {
  struct TCase {
    const char* Name;
    std::function<void()> Raise;
    bool Tolerate;
    const char* Message;
    const char* ClassName;
    bool Event;
  };
  // A lyn exception reaches OnException on the thread itself; a std error ends the thread with its
  // message and class recorded but no event; a tolerated error is neither reported nor recorded
  // and the thread goes on.
  const TCase cases[] = {
      {"family", [] { throw ESampleError("boom"); }, false, "boom", "ESampleError", true},
      {"foreign", [] { throw std::runtime_error("odd"); }, false, "odd", "runtime_error", false},
      {"tolerated", [] { throw ESampleError("again"); }, true, "", "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::atomic<int> events{0};
    std::atomic<bool> eventOnThread{false};
    TProbeThread thread(true, true, [&](TProbeThread* aSelf) {
      // Steps is counted before the step runs, so the first three steps see 1 to 3 and throw.
      if (aSelf->Steps() <= 3) c.Raise();
      std::this_thread::sleep_for(1ms);
    });
    thread.Tolerate = c.Tolerate;
    thread.OnException = [&](TIdThread* AThread, const Exception& E) {
      // IsCurrentThread belongs to TlynIdThread, so the event's thread is cast back to reach it.
      eventOnThread = static_cast<TlynIdThread*>(AThread)->IsCurrentThread();
      EXPECT_EQ(E.Message(), c.Message);
      ++events;
    };
    thread.Start();
    if (c.Tolerate) {
      ASSERT_TRUE(WaitUntil([&] { return thread.Steps() > 5; }));
      EXPECT_FALSE(thread.Terminated());
      thread.TerminateAndWaitFor();
    } else {
      ASSERT_TRUE(WaitUntil([&] { return thread.Finished(); }));
      EXPECT_TRUE(thread.Terminated());
      // An untolerated error ends the loop in the first step; AfterPass and AfterLoop still run
      // but Stopped does not.
      EXPECT_EQ(thread.Steps(), 1);
      const auto log = thread.Log();
      EXPECT_EQ(log, (std::vector<std::string>{"BeforeLoop", "BeforePass", "Run", "AfterPass",
                                               "AfterLoop"}));
    }
    EXPECT_EQ(thread.TerminatingException(), c.Message);
    EXPECT_EQ(thread.TerminatingExceptionClass(), c.ClassName);
    EXPECT_EQ(events.load(), c.Event ? 1 : 0);
    EXPECT_EQ(eventOnThread.load(), c.Event);
  }
}

TEST(IdThread, MainThreadWaitingForAWorkerServesItsSynchronizeCalls) {
  std::atomic<int> onMain{0};
  auto step = [&](TProbeThread* aSelf) {
    // Each step blocks in Synchronize until the main thread runs the call.
    aSelf->Synchronize([&] { onMain += IsMainThread() ? 1 : 0; });
  };
  TProbeThread waited(false, true, step);
  ASSERT_TRUE(WaitUntil([&] { return onMain.load() > 2; }));
  waited.TerminateAndWaitFor(); // would deadlock if the wait did not serve the queue
  EXPECT_TRUE(waited.Finished());

  // Destroying it while it sits in Synchronize: the pending call is dropped, nobody hangs.
  auto destroyed = std::make_unique<TProbeThread>(false, true, step);
  ASSERT_TRUE(WaitUntil([&] { return destroyed->Steps() > 1; }));
  destroyed.reset();
  SUCCEED();
}

TEST(IdThread, QueuedCallsOfADestroyedThreadDoNothing) {
  std::atomic<int> ran{0};
  std::atomic<bool> posted{false};
  auto thread = std::make_unique<TProbeThread>(false, true, [&](TProbeThread* aSelf) {
    // exchange lets only the first step post a call.
    if (!posted.exchange(true)) aSelf->Queue([&] { ++ran; });
    std::this_thread::sleep_for(1ms);
  });
  while (!posted)
    std::this_thread::yield(); // not serving the queue meanwhile
  thread.reset();
  // The thread was destroyed before the main thread served its queued call, which therefore runs
  // as nothing.
  ProcessMainThreadQueue();
  EXPECT_EQ(ran.load(), 0);
}

TEST(IdThread, TerminatedBeforeItEverRanEndsWithoutHooks) {
  TProbeThread thread(true, true, Idle);
  thread.Terminate();
  thread.WaitFor(); // must not hang on a thread that was never started
  EXPECT_TRUE(thread.Finished());
  // A thread terminated before any Start runs no hook at all.
  EXPECT_TRUE(thread.Log().empty());
}

TEST(IdThread, OwnedDataIsFreedAfterEachPass) {
  std::atomic<int> freed{0};
  TProbeThread thread(true, false, nullptr);
  thread.SetData(new TTrackedData(&freed));
  thread.Start();
  // A single pass without a loop frees the owned data afterwards and clears Data.
  ASSERT_TRUE(WaitUntil([&] { return freed.load() == 1; }));
  EXPECT_EQ(thread.Data(), nullptr);
  thread.SetData(new TTrackedData(&freed)); // still attached when the thread goes
  thread.TerminateAndWaitFor();
  EXPECT_EQ(freed.load(), 1);
  EXPECT_TRUE(thread.HasOption(itoDataOwner));
}

TEST(IdThread, WaitingOnItselfIsRefused) {
  std::atomic<int> refusals{0};
  TProbeThread thread(false, true, [&](TProbeThread* aSelf) {
    try {
      // Waiting on its own thread throws EInvalidOperation; the Terminate that follows lets the
      // main thread's WaitFor return.
      aSelf->WaitFor();
    } catch (const EInvalidOperation&) {
      ++refusals;
    }
    aSelf->Terminate();
  });
  thread.WaitFor();
  EXPECT_EQ(refusals.load(), 1);
}

TEST(IdThread, FreeOnTerminateThreadsCannotBeWaitedForAndFreeThemselves) {
  // LiveThreadCount is process-wide, so the test compares against the count at its start.
  const int before = TIdThread::LiveThreadCount();
  auto* thread = new TProbeThread(false, true, Idle);
  EXPECT_EQ(TIdThread::LiveThreadCount(), before + 1);
  thread->SetFreeOnTerminate(true);
  try {
    // A free-on-terminate thread refuses TerminateAndWaitFor; after Terminate it frees itself,
    // which brings the live count back down.
    thread->TerminateAndWaitFor();
    FAIL() << "no error";
  } catch (const EIdThreadTerminateAndWaitFor& E) {
    EXPECT_EQ(E.Message(), "Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
  }
  thread->Terminate();
  EXPECT_TRUE(WaitUntil([&] { return TIdThread::LiveThreadCount() == before; }));

  // Set on a thread that has already ended: it goes at once.
  auto* ended = new TProbeThread(false, true, Idle);
  ended->Terminate();
  ended->WaitFor();
  // The thread has already ended, so setting FreeOnTerminate frees it at once.
  ended->SetFreeOnTerminate(true);
  EXPECT_TRUE(WaitUntil([&] { return TIdThread::LiveThreadCount() == before; }));
}
