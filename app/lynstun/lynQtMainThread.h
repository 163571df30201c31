// Runs the library's main-thread queue on Qt's event loop: a call posted from a worker thread
// wakes the loop, which then runs the queue in the GUI thread.
#pragma once

#include "lynQueuedError.h"

namespace lyn {

// Plugs the wake-up hook in for as long as it lives. Create it after the QApplication and
// destroy it after the last component that posts (the window) and before the QApplication.
class TlynQtMainThreadPump {
public:
  TlynQtMainThreadPump();
  TlynQtMainThreadPump(const TlynQtMainThreadPump&) = delete;
  TlynQtMainThreadPump& operator=(const TlynQtMainThreadPump&) = delete;
  ~TlynQtMainThreadPump();
};

} // namespace lyn
