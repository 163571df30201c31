#include "lynQtMainThread.h"

#include "lynBase_MainThread.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>

namespace lyn {

namespace {

// Set while a run of the queue is scheduled on the event loop, so a burst of posts schedules
// one run instead of one per post.
std::atomic<bool> gScheduled{false};

void RunQueue() {
  gScheduled.store(false);
  // Calls posted while this runs schedule the next run themselves.
  ProcessMainThreadQueue();
}

} // namespace

TlynQtMainThreadPump::TlynQtMainThreadPump() {
  // An error escaping a queued call must not unwind through Qt's event loop.
  SetMainThreadExceptionHandler(ReportQueuedError);
  SetMainThreadWakeup([] {
    if (gScheduled.exchange(true)) return;
    QCoreApplication* app = QCoreApplication::instance();
    if (app)
      QMetaObject::invokeMethod(app, &RunQueue, Qt::QueuedConnection);
    else
      gScheduled.store(false);
  });
  // Calls posted before the hook was plugged in would otherwise wait for the next post.
  QCoreApplication* app = QCoreApplication::instance();
  if (app && MainThreadQueueCount() > 0 && !gScheduled.exchange(true))
    QMetaObject::invokeMethod(app, &RunQueue, Qt::QueuedConnection);
}

TlynQtMainThreadPump::~TlynQtMainThreadPump() {
  SetMainThreadWakeup(nullptr);
  SetMainThreadExceptionHandler(nullptr);
  gScheduled.store(false);
}

} // namespace lyn
