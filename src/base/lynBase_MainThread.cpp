/*
 * Runs calls on the process's initial thread. Post appends each call to one process-wide queue
 * under its mutex, wakes any thread waiting on the queue's condition variable, then runs the
 * installed wake-up hook. ProcessQueue, on the main thread, takes calls out one at a time and runs
 * each through RunWithToken. Synchronize posts a wrapper that records completion and any error in
 * a shared wait state, and the poster blocks until that state is marked finished. A token and the
 * calls posted under it share a state holding a recursive mutex and an alive flag, so invalidation
 * and a running call exclude each other.
 */
#include "lynBase_MainThread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unistd.h>

namespace lyn {

// Recursive, so the thread running a call can Invalidate its own token from inside that call
// without deadlocking.
struct TlynMainThreadToken::TState {
  std::recursive_mutex Mutex; // held while a call of the token runs
  std::atomic<bool> Alive{true};
};

namespace {

using TTokenState = std::shared_ptr<TlynMainThreadToken::TState>;

struct TPostedCall {
  TlynThreadMethod Call;
  TTokenState Token; // nil: the call has no owner to outlive
};

// Function-local statics, so posting works from any static initialiser or destructor order.
struct TMainQueue {
  std::mutex Mutex;
  std::condition_variable Changed; // a post or a waited-for condition became true
  std::deque<TPostedCall> Calls;
  std::mutex HookMutex;
  std::function<void()> Wakeup;
  std::function<void(std::exception_ptr)> ExceptionHandler;
};

// Creates the queue on first use; initialisation of a function-local static runs once even when
// several threads call this at the same time.
TMainQueue& Queue() {
  static TMainQueue* queue = new TMainQueue; // never destroyed: workers may post during exit
  return *queue;
}

void RunWithToken(const TTokenState& aToken, const TlynThreadMethod& aCall) {
  // Calls posted without a token always run.
  if (!aToken) {
    aCall();
    return;
  }
  std::lock_guard<std::recursive_mutex> hold(aToken->Mutex);
  // Alive is read with the lock held, so an Invalidate on another thread either finishes before
  // this check and the call is skipped, or waits until the call has returned.
  if (aToken->Alive.load()) aCall();
}

void Post(TlynThreadMethod aCall, TTokenState aToken) {
  TMainQueue& q = Queue();
  {
    std::lock_guard<std::mutex> lock(q.Mutex);
    q.Calls.push_back(TPostedCall{std::move(aCall), std::move(aToken)});
  }
  // Notified after the lock is released; this wakes threads in WaitWhileServingMainThread.
  q.Changed.notify_all();
  std::function<void()> wakeup;
  {
    std::lock_guard<std::mutex> lock(q.HookMutex);
    // The hook is copied under HookMutex and run outside it, so a hook that posts or replaces the
    // hook does not lock HookMutex a second time on the same thread.
    wakeup = q.Wakeup;
  }
  if (wakeup) wakeup();
}

// Returns a copy, so the handler runs without HookMutex held.
std::function<void(std::exception_ptr)> ExceptionHandler() {
  TMainQueue& q = Queue();
  std::lock_guard<std::mutex> lock(q.HookMutex);
  return q.ExceptionHandler;
}

// One round of the queue; aSwallow drops errors when no handler is set instead of raising them.
int ProcessQueue(bool aSwallow) {
  TMainQueue& q = Queue();
  size_t pending;
  {
    std::lock_guard<std::mutex> lock(q.Mutex);
    // The count is taken once, so calls posted while this round runs, including those the calls
    // themselves post, wait for the next round: with 3 queued and 2 posted meanwhile, this round
    // runs 3 and returns 3.
    pending = q.Calls.size();
  }
  int ran = 0;
  for (; pending > 0; --pending) {
    TPostedCall call;
    {
      std::lock_guard<std::mutex> lock(q.Mutex);
      if (q.Calls.empty()) break; // a nested round took them
      call = std::move(q.Calls.front());
      q.Calls.pop_front();
    }
    // Counted before running, so a call skipped for an invalid token, or one that throws, still
    // counts.
    ++ran;
    try {
      RunWithToken(call.Token, call.Call);
    } catch (...) {
      auto handler = ExceptionHandler();
      // With no handler and aSwallow false, the error leaves the loop and the calls not yet taken
      // stay at the front of the queue, in order.
      if (handler)
        handler(std::current_exception());
      else if (!aSwallow)
        throw;
    }
  }
  return ran;
}

void Synchronize(TlynThreadMethod aCall, TTokenState aToken) {
  struct TWait {
    std::mutex Mutex;
    std::condition_variable Done;
    bool Finished = false;
    std::unique_ptr<Exception> Error;
    std::exception_ptr Foreign;
  };
  // Shared by this thread and the posted wrapper, so the wait state lives until both have dropped
  // it.
  auto wait = std::make_shared<TWait>();
  Post(
      [wait, call = std::move(aCall), token = aToken] {
        std::unique_ptr<Exception> error;
        std::exception_ptr foreign;
        try {
          // The token is applied inside the wrapper, which is itself posted without one, so an
          // invalid token skips only the call and the wrapper still sets Finished and releases the
          // waiter.
          RunWithToken(token, call);
        } catch (const Exception& E) {
          error = E.Clone(); // the waiting thread gets its own copy
        } catch (...) {
          foreign = std::current_exception();
        }
        {
          std::lock_guard<std::mutex> lock(wait->Mutex);
          wait->Error = std::move(error);
          wait->Foreign = std::move(foreign);
          wait->Finished = true;
        }
        // The predicate on Finished also covers a notify that happens before the waiter reaches
        // wait.
        wait->Done.notify_all();
      },
      nullptr);
  std::unique_ptr<Exception> error;
  std::exception_ptr foreign;
  {
    std::unique_lock<std::mutex> lock(wait->Mutex);
    wait->Done.wait(lock, [&] { return wait->Finished; });
    // Take the error over, so that only this thread ever touches it from now on.
    error = std::move(wait->Error);
    foreign = std::move(wait->Foreign);
  }
  // Raise throws a copy with the clone's dynamic type, so a caller catching EListError still
  // catches it.
  if (error) error->Raise();
  if (foreign) std::rethrow_exception(foreign);
}

} // namespace

bool IsMainThread() {
  // On Linux the initial thread's thread ID equals the process ID; every other thread has a
  // different one.
  return gettid() == getpid();
}

TlynMainThreadToken::TlynMainThreadToken() : FState(std::make_shared<TState>()) {}

TlynMainThreadToken::~TlynMainThreadToken() {
  Invalidate();
}

void TlynMainThreadToken::Invalidate() {
  // Once this returns, no call of the token starts, because each call checks Alive under this same
  // mutex.
  std::lock_guard<std::recursive_mutex> hold(FState->Mutex);
  FState->Alive.store(false);
}

bool TlynMainThreadToken::IsValid() const {
  return FState->Alive.load();
}

void QueueToMainThread(TlynThreadMethod aMethod) {
  if (IsMainThread())
    aMethod();
  else
    Post(std::move(aMethod), nullptr);
}

void QueueToMainThread(const TlynMainThreadToken& aToken, TlynThreadMethod aMethod) {
  // On the main thread the token is still honoured, so an invalidated token makes this a no-op.
  if (IsMainThread())
    RunWithToken(aToken.FState, aMethod);
  else
    Post(std::move(aMethod), aToken.FState);
}

void QueueToMainThreadLater(const TlynMainThreadToken& aToken, TlynThreadMethod aMethod) {
  Post(std::move(aMethod), aToken.FState);
}

void SynchronizeWithMainThread(TlynThreadMethod aMethod) {
  if (IsMainThread())
    aMethod();
  else
    Synchronize(std::move(aMethod), nullptr);
}

void SynchronizeWithMainThread(const TlynMainThreadToken& aToken, TlynThreadMethod aMethod) {
  if (IsMainThread())
    RunWithToken(aToken.FState, aMethod);
  else
    Synchronize(std::move(aMethod), aToken.FState);
}

int ProcessMainThreadQueue() {
  // false: with no handler set, errors reach the caller.
  return ProcessQueue(false);
}

int MainThreadQueueCount() {
  TMainQueue& q = Queue();
  std::lock_guard<std::mutex> lock(q.Mutex);
  return static_cast<int>(q.Calls.size());
}

void SetMainThreadWakeup(std::function<void()> aWakeup) {
  TMainQueue& q = Queue();
  std::lock_guard<std::mutex> lock(q.HookMutex);
  q.Wakeup = std::move(aWakeup);
}

void SetMainThreadExceptionHandler(std::function<void(std::exception_ptr)> aHandler) {
  TMainQueue& q = Queue();
  std::lock_guard<std::mutex> lock(q.HookMutex);
  q.ExceptionHandler = std::move(aHandler);
}

void WaitWhileServingMainThread(const std::function<bool()>& aDone) {
  TMainQueue& q = Queue();
  const bool onMain = IsMainThread();
  for (;;) {
    // A round runs before each check, so a worker waiting in Synchronize can finish and make aDone
    // true.
    if (onMain) ProcessQueue(true);
    std::unique_lock<std::mutex> lock(q.Mutex);
    // aDone is checked with the queue's mutex held, and NotifyMainThreadWaiters takes the same
    // mutex before notifying, so a notify between this check and the wait is not lost.
    if (aDone()) return;
    // Calls posted during the round just run are served at once instead of after a wait.
    if (onMain && !q.Calls.empty()) continue;
    // The timeout limits each wait to 100 ms, for conditions whose setter never notifies.
    q.Changed.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void NotifyMainThreadWaiters() {
  TMainQueue& q = Queue();
  { std::lock_guard<std::mutex> lock(q.Mutex); }
  q.Changed.notify_all();
}

} // namespace lyn
