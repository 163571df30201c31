// The service manager's readiness protocol (sd_notify): a program started as a notify service
// tells when it is ready, what it is doing and when it stops, and pings the manager's watchdog.
// Without NOTIFY_SOCKET in the environment every call does nothing.
#pragma once

#include <cstdint>
#include <string>

namespace lyn {

// READY=1 with STATUS= aStatus.
void NotifyReady(const std::string& aStatus);
// STOPPING=1.
void NotifyStopping();
// WATCHDOG=1.
void NotifyWatchdog();
// Microseconds between the pings the manager asks for (half of WATCHDOG_USEC), or 0 when it
// asks for none.
uint64_t WatchdogPingInterval();

} // namespace lyn
