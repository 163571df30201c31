#include "lynBase_Threads.h"

#include "lynBase_Helpers.h"

#include <chrono>
#include <pthread.h>
#include <typeinfo>
#include <unistd.h>

namespace lyn {

namespace {
std::atomic<int> GLiveThreads{0};

void NameOSThread(const std::string& aName) {
  // The kernel keeps 15 characters plus the terminator.
  const std::string name =
      (aName.empty() ? std::string("IdThread (unknown)") : aName).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());
}
} // namespace

// ---------------------------------------------------------------------------------------------
// TIdThread

TIdThread::TIdThread(bool ACreateSuspended, bool ALoop, const std::string& AName)
    : FLoop(ALoop), FCreateSuspended(ACreateSuspended), FName(AName) {
  FOptions.store((1u << itoDataOwner) | (ACreateSuspended ? (1u << itoStopped) : 0u));
  ++GLiveThreads;
  // The thread parks at once; AfterConstruction or Start releases it.
  FThread = std::thread([this] { ThreadProc(); });
  FThreadID = FThread.get_id();
}

TIdThread::~TIdThread() {
  EndThread();
  {
    TlynLock lock(FLock);
    if (HasOption(itoDataOwner)) delete FData;
    FData = nullptr;
  }
  --GLiveThreads;
}

void TIdThread::AfterConstruction() {
  if (!FCreateSuspended) Resume();
}

void TIdThread::EndThread() {
  if (FEnded) return;
  FEnded = true;
  FToken.Invalidate();
  TIdThread::Terminate(); // a descendant's Terminate may decline; destruction may not
  Resume();
  if (std::this_thread::get_id() == FThreadID) {
    // Destroyed by its own thread: it cannot wait for itself.
    if (FThread.joinable()) FThread.detach();
    return;
  }
  WaitWhileServingMainThread([this] { return FFinished.load(); });
  {
    std::lock_guard<std::mutex> lock(FStateMutex);
    FDestroying.store(true);
    FStateChanged.notify_all();
  }
  if (FThread.joinable()) FThread.join();
}

void TIdThread::Start() {
  TlynLock lock(FLock);
  if (!Stopped()) return;
  SetOption(itoStopped, Terminated()); // a terminated thread stays stopped
  Resume();
}

void TIdThread::Stop() {
  TlynLock lock(FLock);
  if (Stopped()) return;
  if (StopMode() == smTerminate) Terminate();
  SetOption(itoStopped, true);
}

void TIdThread::Terminate() {
  TlynLock lock(FLock);
  SetOption(itoStopped, true);
  {
    std::lock_guard<std::mutex> state(FStateMutex);
    FTerminated.store(true);
    FStateChanged.notify_all();
  }
}

void TIdThread::TerminateAndWaitFor() {
  if (FreeOnTerminate())
    throw EIdThreadTerminateAndWaitFor(
        "Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
  Terminate();
  Start();
  WaitFor();
}

void TIdThread::WaitFor() {
  if (std::this_thread::get_id() == FThreadID)
    throw EInvalidOperation("A thread cannot wait for itself");
  WaitWhileServingMainThread([this] { return FFinished.load(); });
}

void TIdThread::Synchronize(TlynThreadMethod aMethod) {
  SynchronizeWithMainThread(FToken, std::move(aMethod));
}

void TIdThread::Queue(TlynThreadMethod aMethod) {
  QueueToMainThread(FToken, std::move(aMethod));
}

bool TIdThread::Stopped() const {
  return Terminated() || HasOption(itoStopped) || Suspended();
}

std::string TIdThread::Name() const {
  TlynLock lock(FLock);
  return FName;
}

void TIdThread::SetName(const std::string& aValue) {
  TlynLock lock(FLock);
  FName = aValue;
}

TObject* TIdThread::Data() const {
  TlynLock lock(FLock);
  return FData;
}

void TIdThread::SetData(TObject* aValue) {
  TlynLock lock(FLock);
  FData = aValue;
}

bool TIdThread::HasOption(TIdThreadOption aOption) const {
  return (FOptions.load() & (1u << aOption)) != 0;
}

void TIdThread::SetOption(TIdThreadOption aOption, bool aOn) {
  if (aOn)
    FOptions.fetch_or(1u << aOption);
  else
    FOptions.fetch_and(~(1u << aOption));
}

void TIdThread::SetFreeOnTerminate(bool aValue) {
  {
    std::lock_guard<std::mutex> lock(FStateMutex);
    FFreeOnTerminate.store(aValue);
    // Under the lock: an ended thread waits for this decision, and once it sees it the object
    // may be gone.
    FStateChanged.notify_all();
  }
}

std::string TIdThread::TerminatingException() const {
  TlynLock lock(FLock);
  return FTerminatingException;
}

std::string TIdThread::TerminatingExceptionClass() const {
  TlynLock lock(FLock);
  return FTerminatingExceptionClass;
}

int TIdThread::LiveThreadCount() {
  return GLiveThreads.load();
}

bool TIdThread::SleepUnlessTerminated(int aMilliseconds) {
  std::unique_lock<std::mutex> lock(FStateMutex);
  return !FStateChanged.wait_for(lock, std::chrono::milliseconds(aMilliseconds),
                                 [this] { return FTerminated.load(); });
}

void TIdThread::CleanupPass() {
  SetOption(itoReqCleanup, false);
  TObject* data = nullptr;
  {
    TlynLock lock(FLock);
    if (HasOption(itoDataOwner)) std::swap(data, FData);
  }
  delete data;
}

void TIdThread::NotifyThreadError(const Exception& E) {
  OnException(this, E);
}

void TIdThread::NotifyStopped() {
  OnStopped(this);
}

bool TIdThread::TolerateRunError(const Exception& /*E*/) {
  return false;
}

void TIdThread::Resume() {
  {
    std::lock_guard<std::mutex> lock(FStateMutex);
    FSuspended.store(false);
    FStateChanged.notify_all();
  }
}

bool TIdThread::WaitWhileSuspended(bool aHoldOnlyIfStopped) {
  std::unique_lock<std::mutex> lock(FStateMutex);
  // A Start that came between the loop's check and here has already released the hold.
  if (aHoldOnlyIfStopped && (!HasOption(itoStopped) || Terminated())) return !Terminated();
  // The first park needs no mark: a new thread starts out suspended, and a release may already
  // have come.
  if (aHoldOnlyIfStopped) FSuspended.store(true);
  FStateChanged.wait(lock, [this] { return !FSuspended.load() || FTerminated.load(); });
  FSuspended.store(false);
  return !Terminated();
}

void TIdThread::ThreadProc() {
  // Parked until released; a thread terminated before that never runs its loop.
  if (WaitWhileSuspended(false)) Execute();

  {
    std::lock_guard<std::mutex> lock(FStateMutex);
    FFinished.store(true);
    FStateChanged.notify_all();
  }
  NotifyMainThreadWaiters();

  // Stay until the object's fate is known: deleted by its owner (who joins us) or by itself.
  bool deleteSelf;
  {
    std::unique_lock<std::mutex> lock(FStateMutex);
    FStateChanged.wait(lock, [this] { return FFreeOnTerminate.load() || FDestroying.load(); });
    deleteSelf = !FDestroying.load();
  }
  if (deleteSelf) {
    FThread.detach();
    delete this;
  }
}

void TIdThread::RunStep() {
  try {
    RunOnce();
  } catch (const Exception& E) {
    if (!TolerateRunError(E)) {
      Terminate();
      throw;
    }
  }
}

void TIdThread::Execute() {
  NameOSThread(Name());
  try {
    BeforeLoop();
    try {
      while (!Terminated()) {
        if (Stopped()) {
          NotifyStopped();
          if (Stopped()) {
            if (Terminated()) break;
            if (!WaitWhileSuspended(true)) break;
          }
        }
        SetOption(itoReqCleanup, true);
        try {
          try {
            BeforePass();
            if (Loop()) {
              while (!Stopped())
                RunStep();
            } else {
              RunStep();
              SetOption(itoStopped, true); // once per start
            }
          } catch (...) {
            AfterPass();
            throw;
          }
          AfterPass();
        } catch (...) {
          CleanupPass();
          throw;
        }
        CleanupPass();
      }
    } catch (...) {
      AfterLoop();
      throw;
    }
    AfterLoop();
  } catch (const Exception& E) {
    RecordFailure(E.Message(), E.ClassName());
    try {
      NotifyThreadError(E);
    } catch (...) {
      // A failing error handler must not take the process down with the thread.
    }
    Terminate();
  } catch (const std::exception& E) {
    RecordFailure(E.what(), ClassNameOf(typeid(E)));
    Terminate();
  } catch (...) {
    RecordFailure("Unknown exception", "");
    Terminate();
  }
}

void TIdThread::RecordFailure(const std::string& aMessage, const std::string& aClassName) {
  TlynLock lock(FLock);
  FTerminatingException = aMessage;
  FTerminatingExceptionClass = aClassName;
}

// ---------------------------------------------------------------------------------------------
// TlynIdThread

TlynIdThread::TlynIdThread(bool ACreateSuspended, bool ALoop, const std::string& AName)
    : TIdThread(ACreateSuspended, ALoop, AName) {}

TlynIdThread::~TlynIdThread() {
  EndThread();
}

std::string TlynIdThread::DebugName() const {
  TlynLock lock(FLock);
  return FDebugName;
}

void TlynIdThread::SetDebugName(const std::string& aValue) {
  TlynLock lock(FLock);
  FDebugName = aValue;
}

bool TlynIdThread::IsCurrentThread() const {
  const uint32_t id = ThreadId();
  return id != 0 && id == static_cast<uint32_t>(gettid());
}

void TlynIdThread::RunOnce() {
  if (ThreadId() == 0) FThreadId.store(static_cast<uint32_t>(gettid()));
}

// ---------------------------------------------------------------------------------------------
// TlynTimer

namespace {
// IsExecuting for the duration of one handler call, also when it raises.
class TExecuting {
public:
  explicit TExecuting(std::atomic<bool>& aFlag) : FFlag(aFlag) { FFlag.store(true); }
  ~TExecuting() { FFlag.store(false); }
  TExecuting(const TExecuting&) = delete;
  TExecuting& operator=(const TExecuting&) = delete;

private:
  std::atomic<bool>& FFlag;
};
} // namespace

TlynTimer::TlynTimer(TlynTickClock aClock)
    : TlynIdThread(false, true, ""), FClock(std::move(aClock)) {
  AfterConstruction();
}

TlynTimer::TlynTimer(TDeferStart, TlynTickClock aClock)
    : TlynIdThread(false, true, ""), FClock(std::move(aClock)) {}

uint64_t TlynTimer::Tick() const {
  return FClock ? FClock() : GetTickCount64();
}

TlynTimer::~TlynTimer() {
  EndThread();
}

void TlynTimer::SetEnabled(bool aValue) {
  FEnabled.store(aValue);
  if (aValue)
    Start();
  else
    Terminate();
}

void TlynTimer::RunOnce() {
  TlynIdThread::RunOnce();
  try {
    // Time passed rather than steps counted: a step that oversleeps (a loaded machine) does not
    // stretch the countdown.
    const uint64_t start = Tick();
    while (Interval() > 0 && GetTickDiff64(start, Tick()) < static_cast<uint64_t>(Interval()))
      if (!SleepUnlessTerminated(100)) return; // terminated: no firing
    switch (NotifyEvents()) {
    case neNoSync:
      DoOnTimer();
      break;
    case neAsynchronous:
      Queue([this] { DoOnTimer(); });
      break;
    case neSynchronous:
      Synchronize([this] { DoOnTimer(); });
      break;
    }
  } catch (const Exception& E) {
    DoOnException(E);
  }
}

void TlynTimer::DoOnTimer() {
  const TNotifyEvent handler = OnTimer.Get();
  if (!handler) return;
  try {
    TExecuting executing(FIsExecuting);
    handler(this);
  } catch (const Exception& E) {
    if (!OnException) throw;
    DoOnException(E);
  }
}

void TlynTimer::DoOnException(const Exception& E) {
  const TlynTimerOnException handler = OnException.Get();
  if (!handler) return;
  TExecuting executing(FIsExecuting);
  handler(this, E);
}

// ---------------------------------------------------------------------------------------------
// FreeThreadSafely

void FreeThreadSafely(TlynIdThread*& aThread) {
  TlynIdThread* thread = aThread;
  if (!thread) return;
  if (!thread->IsCurrentThread() && !thread->IsExecuting()) {
    if (!thread->Terminated()) {
      thread->Terminate();
      // A descendant's Terminate may act only once its loop has begun.
      for (int i = 0; i < 1001 && !thread->Terminated(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    aThread = nullptr;
    delete thread;
    return;
  }
  // On the thread itself, or while its handler runs: it must not be waited for here. Terminate
  // before handing the object over, since from then on it may free itself at any moment.
  thread->Terminate();
  aThread = nullptr;
  thread->SetFreeOnTerminate(true);
}

void FreeWorkerThread(TlynIdThread*& aThread, bool aHandlersOnMainThread) {
  TlynIdThread* thread = aThread;
  if (!thread) return;
  if (thread->IsCurrentThread() ||
      (aHandlersOnMainThread && IsMainThread() && thread->IsExecuting())) {
    FreeThreadSafely(aThread);
    return;
  }
  aThread = nullptr;
  // Its own Terminate may decline to act yet; the base's always does.
  thread->TIdThread::Terminate();
  delete thread;
}

} // namespace lyn
