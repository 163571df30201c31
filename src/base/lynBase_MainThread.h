// The main thread's queue of posted calls. Worker threads post calls with QueueToMainThread
// (no waiting) or SynchronizeWithMainThread (waits, errors come back); the main thread runs
// them with ProcessMainThreadQueue, which a toolkit's event loop calls when the wake-up hook
// tells it that something was posted. On the main thread itself both routines run the call at
// once. The main thread is the process's initial thread.
#pragma once

#include "lynBase_Runtime.h"

#include <exception>
#include <functional>
#include <memory>

namespace lyn {

using TlynThreadMethod = std::function<void()>;

// True on the process's initial thread.
bool IsMainThread();

// A weak guard for calls posted on behalf of an object. The object owns the token and
// invalidates it when it is destroyed (the token's destructor does so too); a posted call whose
// token is invalid does nothing when its turn comes. A call runs with its token held, so
// Invalidate from another thread waits until a call of the token that is running has returned;
// on the thread that runs the call (an object destroyed by its own handler) it returns at once.
class TlynMainThreadToken {
public:
  TlynMainThreadToken();
  TlynMainThreadToken(const TlynMainThreadToken&) = delete;
  TlynMainThreadToken& operator=(const TlynMainThreadToken&) = delete;
  ~TlynMainThreadToken();

  void Invalidate();
  bool IsValid() const;

  struct TState; // shared with the calls posted under this token

private:
  friend void QueueToMainThread(const TlynMainThreadToken&, TlynThreadMethod);
  friend void QueueToMainThreadLater(const TlynMainThreadToken&, TlynThreadMethod);
  friend void SynchronizeWithMainThread(const TlynMainThreadToken&, TlynThreadMethod);
  std::shared_ptr<TState> FState;
};

// Appends aMethod to the main thread's queue, wakes the main thread and returns at once. On the
// main thread, runs aMethod immediately (its errors reach the caller).
void QueueToMainThread(TlynThreadMethod aMethod);
void QueueToMainThread(const TlynMainThreadToken& aToken, TlynThreadMethod aMethod);

// Appends aMethod to the queue and wakes the main thread, also when called on the main thread
// itself: there the call runs in a later round of ProcessMainThreadQueue instead of at once, so a
// call that posts its own follow-up lets the event loop run in between.
void QueueToMainThreadLater(const TlynMainThreadToken& aToken, TlynThreadMethod aMethod);

// Appends aMethod to the same queue, wakes the main thread and waits until the main thread has
// run it. An error of the system's family raised by aMethod is raised again here with its
// dynamic type; any other exception is rethrown as it was. On the main thread, runs aMethod
// immediately. With an invalid token the call does nothing and the wait ends normally.
void SynchronizeWithMainThread(TlynThreadMethod aMethod);
void SynchronizeWithMainThread(const TlynMainThreadToken& aToken, TlynThreadMethod aMethod);

// Runs, on the calling thread (the main thread), every call posted so far, in posting order;
// calls posted meanwhile wait for the next round. Returns how many calls it took from the
// queue (calls whose token was invalidated count; they did nothing). An error raised by a
// queued call goes to the exception handler when one is set; otherwise it propagates to the
// caller and the calls not yet run stay queued, in order.
int ProcessMainThreadQueue();

// Number of calls waiting in the queue.
int MainThreadQueueCount();

// Called on the posting thread after every post (outside the queue's lock); a toolkit plugs its
// event loop in here and calls ProcessMainThreadQueue on its main thread. Empty to unplug.
void SetMainThreadWakeup(std::function<void()> aWakeup);

// The application's handler for errors raised by queued calls (QueueToMainThread) that run on
// the main thread; errors of synchronous calls always go back to the waiting thread. Empty to
// let ProcessMainThreadQueue propagate them.
void SetMainThreadExceptionHandler(std::function<void(std::exception_ptr)> aHandler);

// Waits until aDone() returns true. On the main thread the posted calls keep running while it
// waits, so a worker in SynchronizeWithMainThread cannot block a main thread that waits for it.
// aDone is checked after each post, after each NotifyMainThreadWaiters() and at least every
// 100 ms; it must be cheap and must not post. Errors of queued calls run during the wait go to
// the exception handler, or are dropped when none is set (the wait has no caller to give them
// to: it may run in a destructor).
void WaitWhileServingMainThread(const std::function<bool()>& aDone);

// Wakes every thread in WaitWhileServingMainThread so that it checks its condition again; call
// it after making a waited-for condition true.
void NotifyMainThreadWaiters();

} // namespace lyn
