#include "lynSystemd.h"

#include <systemd/sd-daemon.h>

namespace lyn {

void NotifyReady(const std::string& aStatus) {
  sd_notify(0, ("READY=1\nSTATUS=" + aStatus).c_str());
}

void NotifyStopping() {
  sd_notify(0, "STOPPING=1");
}

void NotifyWatchdog() {
  sd_notify(0, "WATCHDOG=1");
}

uint64_t WatchdogPingInterval() {
  uint64_t usec = 0;
  // Also checks WATCHDOG_PID, so a child that inherited the environment does not ping.
  if (sd_watchdog_enabled(0, &usec) <= 0) return 0;
  return usec / 2;
}

} // namespace lyn
