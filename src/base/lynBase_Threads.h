// Worker threads: TIdThread, the looping worker of the socket layer; TlynIdThread, the system's
// worker base that knows its operating-system thread and whether an owner's handler is running
// on it; TlynTimer, a timer with a thread of its own; and FreeThreadSafely, which stops and
// frees such a thread without waiting on itself.
#pragma once

#include "lynBase_Locks.h"
#include "lynBase_MainThread.h"
#include "lynBase_Runtime.h"
#include "lynBase_Types.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace lyn {

using TNotifyEvent = std::function<void(TObject* Sender)>;

// An event slot that an owner may assign while a worker thread raises it. Assigning and reading
// take a small lock; raising copies the handler under it and calls the copy without it, so a
// handler may reassign its own slot.
template <class TEvent> class TlynThreadSafeEvent {
public:
  TlynThreadSafeEvent() = default;
  TlynThreadSafeEvent(const TlynThreadSafeEvent&) = delete;
  TlynThreadSafeEvent& operator=(const TlynThreadSafeEvent&) = delete;

  TlynThreadSafeEvent& operator=(TEvent aHandler) {
    std::lock_guard<std::mutex> lock(FMutex);
    FHandler = std::move(aHandler);
    return *this;
  }
  TlynThreadSafeEvent& operator=(std::nullptr_t) {
    std::lock_guard<std::mutex> lock(FMutex);
    FHandler = nullptr;
    return *this;
  }
  TEvent Get() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return FHandler;
  }
  explicit operator bool() const {
    std::lock_guard<std::mutex> lock(FMutex);
    return static_cast<bool>(FHandler);
  }
  // Raises the event when it holds a target.
  template <class... TArgs> void operator()(TArgs&&... aArgs) const {
    TEvent handler = Get();
    if (handler) handler(std::forward<TArgs>(aArgs)...);
  }

private:
  mutable std::mutex FMutex;
  TEvent FHandler;
};

LYN_DECLARE_EXCEPTION(EIdThreadTerminateAndWaitFor, EIdException);

// What Stop does: end the thread, or hold it until Start.
enum TIdThreadStopMode : uint8_t { smTerminate, smSuspend };
enum TIdThreadOption : uint8_t { itoStopped, itoReqCleanup, itoDataOwner, itoTag };

class TIdThread;
using TIdExceptionThreadEvent =
    std::function<void(TIdThread* AThread, const Exception& AException)>;
using TIdNotifyThreadEvent = std::function<void(TIdThread* AThread)>;

// A worker thread that calls RunOnce again and again (Loop) or once per start.
//
// Life cycle. The constructor creates the operating-system thread and parks it. A thread created
// suspended runs when Start is called. A thread created running is released by the constructor
// of the most derived class, which calls AfterConstruction() as its last step, so the thread
// never sees a half-built object; Start releases it too.
//
// Destruction. The destructor terminates the thread, lets a suspended thread run out and waits
// for it to end (on the main thread, serving posted calls meanwhile). A class that overrides the
// hooks or RunOnce and has members of its own must call EndThread() first thing in its
// destructor, so the thread has ended before those members go. A thread object must not be
// deleted by its own thread except through FreeOnTerminate (see FreeThreadSafely).
class TIdThread : public TObject {
public:
  explicit TIdThread(bool ACreateSuspended = true, bool ALoop = true,
                     const std::string& AName = "");
  TIdThread(const TIdThread&) = delete;
  TIdThread& operator=(const TIdThread&) = delete;
  ~TIdThread() override;

  // When stopped: keeps a terminated thread stopped, releases any other, and resumes it.
  virtual void Start();
  // When running: terminates (StopMode smTerminate) and holds the thread stopped.
  virtual void Stop();
  // Requests the end: the thread leaves its loop at the next check; a suspended thread is
  // woken so that it can end.
  virtual void Terminate();
  // Terminate, Start and WaitFor. EIdThreadTerminateAndWaitFor for a thread that frees itself.
  virtual void TerminateAndWaitFor();
  // Blocks until the thread's loop has ended. On the main thread, posted calls keep running
  // while it waits. EInvalidOperation when called by the thread itself.
  void WaitFor();

  // Runs aMethod on the main thread and waits for it (errors are raised again here); a call
  // still pending when this thread object is destroyed does nothing.
  void Synchronize(TlynThreadMethod aMethod);
  // Posts aMethod to the main thread without waiting; the same guard.
  void Queue(TlynThreadMethod aMethod);
  // The guard of calls posted on this thread's behalf; invalidated by EndThread.
  const TlynMainThreadToken& Token() const { return FToken; }

  // Terminated, or held stopped, or suspended.
  bool Stopped() const;
  bool Terminated() const { return FTerminated.load(); }
  bool Suspended() const { return FSuspended.load(); }
  // The loop has ended (or never began because the thread was terminated first).
  bool Finished() const { return FFinished.load(); }

  bool Loop() const { return FLoop.load(); }
  void SetLoop(bool aValue) { FLoop.store(aValue); }
  // The operating-system thread takes this name (15 characters) when its loop begins;
  // "IdThread (unknown)" when empty.
  std::string Name() const;
  void SetName(const std::string& aValue);
  TIdThreadStopMode StopMode() const { return FStopMode.load(); }
  void SetStopMode(TIdThreadStopMode aValue) { FStopMode.store(aValue); }
  // Attached object; freed after each pass, and with the thread, while itoDataOwner is set
  // (it is from creation).
  TObject* Data() const;
  void SetData(TObject* aValue);
  bool HasOption(TIdThreadOption aOption) const;

  // When set, the thread object deletes itself (on its own thread) once its loop has ended;
  // setting it on a thread that has already ended deletes it at once. Heap objects only; once
  // it is set and the thread is terminated, the object may go at any moment.
  bool FreeOnTerminate() const { return FFreeOnTerminate.load(); }
  void SetFreeOnTerminate(bool aValue);

  // Message and class name of the error that ended the thread; empty while none did.
  std::string TerminatingException() const;
  std::string TerminatingExceptionClass() const;

  // Number of TIdThread objects alive in the process.
  static int LiveThreadCount();

  // Raised on the thread when an error ends it.
  TlynThreadSafeEvent<TIdExceptionThreadEvent> OnException;
  // Raised on the thread each time its loop finds it stopped.
  TlynThreadSafeEvent<TIdNotifyThreadEvent> OnStopped;

protected:
  // Releases a thread created running; the most derived constructor calls it last.
  void AfterConstruction();
  // Ends the thread and waits for it (see the class comment); idempotent. Invalidates Token
  // first, so calls still queued for this thread do nothing.
  void EndThread();
  // Sleeps up to aMilliseconds, less when the thread is terminated meanwhile. False when
  // terminated.
  bool SleepUnlessTerminated(int aMilliseconds);

  virtual void AfterPass() {}
  virtual void AfterLoop() {}
  virtual void BeforeLoop() {}
  virtual void BeforePass() {}
  // Ends a pass: clears itoReqCleanup and frees Data when the thread owns it.
  virtual void CleanupPass();
  // Raises OnException.
  virtual void NotifyThreadError(const Exception& E);
  // Raises OnStopped.
  virtual void NotifyStopped();
  // Whether an error that escaped RunOnce lets the loop go on; False ends the thread.
  virtual bool TolerateRunError(const Exception& E);
  // One step of the thread's work.
  virtual void RunOnce() = 0;

  void SetOption(TIdThreadOption aOption, bool aOn);

  // Guards the option transitions of Start, Stop and Terminate; re-entrant.
  mutable TlynCriticalSection FLock;

private:
  void ThreadProc();
  void Execute();
  void RunStep();
  void Resume();
  // Parks the thread while suspended; false when it was terminated meanwhile.
  bool WaitWhileSuspended(bool aHoldOnlyIfStopped);
  void RecordFailure(const std::string& aMessage, const std::string& aClassName);

  std::mutex FStateMutex; // guards the parking of the thread, with FStateChanged
  std::condition_variable FStateChanged;
  std::atomic<uint32_t> FOptions{0};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FSuspended{true};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FFreeOnTerminate{false};
  std::atomic<bool> FDestroying{false};
  std::atomic<bool> FLoop;
  std::atomic<TIdThreadStopMode> FStopMode{smTerminate};
  const bool FCreateSuspended;
  std::string FName;                      // under FLock
  TObject* FData = nullptr;               // under FLock
  std::string FTerminatingException;      // under FLock
  std::string FTerminatingExceptionClass; // under FLock
  bool FEnded = false;                    // EndThread has run (destructor side only)
  TlynMainThreadToken FToken;
  std::thread FThread;
  std::thread::id FThreadID; // set once by the constructor
};

// The system's worker base: records the operating-system thread that runs its loop and tells
// whether an owner-supplied handler is running on its behalf.
class TlynIdThread : public TIdThread {
public:
  explicit TlynIdThread(bool ACreateSuspended = true, bool ALoop = true,
                        const std::string& AName = "");
  ~TlynIdThread() override;

  // A label the owner gives the thread; stored only.
  std::string DebugName() const;
  void SetDebugName(const std::string& aValue);
  // Identifier of the operating-system thread running the loop; 0 until its first step.
  uint32_t ThreadId() const { return FThreadId.load(); }
  // True on the thread that runs the loop; False for everyone before the first step.
  bool IsCurrentThread() const;
  // True while an owner-supplied handler of this thread runs (on whichever thread).
  bool IsExecuting() const { return FIsExecuting.load(); }

protected:
  // Records the identifier of the calling thread on the first step.
  void RunOnce() override;
  void SetIsExecuting(bool aValue) { FIsExecuting.store(aValue); }

  std::atomic<bool> FIsExecuting{false};

private:
  std::string FDebugName; // under FLock
  std::atomic<uint32_t> FThreadId{0};
};

using TlynTimerOnException = std::function<void(TObject* Sender, const Exception& E)>;
// A monotonic millisecond clock; differences are taken modulo 2^64.
using TlynTickClock = std::function<uint64_t()>;

// A periodic timer on a thread of its own. Each pass counts Interval down in steps of 100 ms and
// then raises OnTimer on the timer thread (neNoSync), posted to the main thread (neAsynchronous)
// or on the main thread while the timer thread waits (neSynchronous). The thread runs from
// construction; Enabled := False ends it for good (a disabled timer is freed and created anew,
// not re-enabled).
//
// Errors of OnTimer go to OnException (on the thread that ran OnTimer) when it is assigned;
// otherwise they are dropped (neNoSync, neSynchronous) or escape on the main thread from
// ProcessMainThreadQueue (neAsynchronous). The timer keeps firing either way.
//
// Interval, NotifyEvents and both handlers may be changed at any time from any thread. The
// countdown compares the time passed since the pass began with the Interval in force at each
// step, so a new Interval (such as one set right after construction) applies within 100 ms.
// The time is read from the clock given at construction, the real monotonic tick
// (GetTickCount64) unless one is given; a test hands in a clock it moves itself.
class TlynTimer : public TlynIdThread {
public:
  explicit TlynTimer(TlynTickClock aClock = {});
  ~TlynTimer() override;

  // Last value written. True calls Start (no effect on a running or a terminated timer), False
  // calls Terminate.
  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool aValue);
  // Milliseconds before each firing; 60000 by default; 0 or less fires on every pass.
  int32_t Interval() const { return FInterval.load(); }
  void SetInterval(int32_t aValue) { FInterval.store(aValue); }
  TwsNotifyEvent NotifyEvents() const { return FNotifyEvents.load(); }
  void SetNotifyEvents(TwsNotifyEvent aValue) { FNotifyEvents.store(aValue); }

  // Receives errors raised by OnTimer; Sender is the timer. (Hides the thread's own
  // OnException, which only reports an error that ended the thread.)
  TlynThreadSafeEvent<TlynTimerOnException> OnException;
  // The periodic event; Sender is the timer.
  TlynThreadSafeEvent<TNotifyEvent> OnTimer;

protected:
  // For descendants: leaves the thread parked; the descendant's constructor calls
  // AfterConstruction() last (and its destructor EndThread() first).
  struct TDeferStart {};
  explicit TlynTimer(TDeferStart, TlynTickClock aClock = {});

  // One countdown and at most one firing; errors go to DoOnException.
  void RunOnce() override;
  // Raises OnTimer with IsExecuting set; routes its error (see the class comment).
  virtual void DoOnTimer();
  // Raises OnException with IsExecuting set, when assigned.
  virtual void DoOnException(const Exception& E);

private:
  uint64_t Tick() const;

  const TlynTickClock FClock; // empty: GetTickCount64
  std::atomic<bool> FEnabled{false};
  std::atomic<int32_t> FInterval{60000};
  std::atomic<TwsNotifyEvent> FNotifyEvents{neNoSync};
};

// Stops and frees a worker thread without ever waiting on itself, and sets aThread to nil.
// - Called by another thread while none of the thread's handlers runs: terminates it (giving a
//   Terminate that acts only later up to about a second to take effect) and frees it, which
//   waits until it has ended (on the main thread, serving posted calls meanwhile).
// - Called by the thread itself (from its own handler), or while one of its handlers runs
//   (for instance on the main thread through SynchronizeWithMainThread): terminates it and lets
//   it free itself when its loop has ended; returns at once.
void FreeThreadSafely(TlynIdThread*& aThread);

template <class T> void FreeThreadSafely(T*& aThread) {
  static_assert(std::is_base_of_v<TlynIdThread, T>, "FreeThreadSafely takes worker threads");
  TlynIdThread* thread = aThread;
  aThread = nullptr;
  FreeThreadSafely(thread);
}

template <class T> void FreeThreadSafely(std::unique_ptr<T>& aThread) {
  T* thread = aThread.release();
  FreeThreadSafely(thread);
}

// Stops and frees a worker thread of a component (a timer, a read thread) and sets
// aThread to nil. From any other thread it waits until the worker has ended, so that nothing
// its handlers use is taken down under them. It leaves the worker to free itself, as
// FreeThreadSafely does, only where waiting could never end: on the worker itself, and on the
// main thread while a handler of the worker runs there (aHandlersOnMainThread: the worker may
// be waiting for that handler).
void FreeWorkerThread(TlynIdThread*& aThread, bool aHandlersOnMainThread);

template <class T> void FreeWorkerThread(T*& aThread, bool aHandlersOnMainThread) {
  TlynIdThread* thread = aThread;
  aThread = nullptr;
  FreeWorkerThread(thread, aHandlersOnMainThread);
}

} // namespace lyn
