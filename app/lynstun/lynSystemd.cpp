#include "lynSystemd.h"

#include <systemd/sd-daemon.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace lyn {

namespace {

// The notification library is loaded only when a service manager listens (NOTIFY_SOCKET set):
// elsewhere its calls do nothing, and it would bring its compression and crypto libraries,
// about 1 MB, into every lynstun process.
struct TSystemdCalls {
  decltype(&sd_notify) Notify = nullptr;
  decltype(&sd_watchdog_enabled) WatchdogEnabled = nullptr;
};

const TSystemdCalls& Systemd() {
  static const TSystemdCalls calls = [] {
    TSystemdCalls c;
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (!socket || !*socket) return c;
    void* library = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library) {
      c.Notify = reinterpret_cast<decltype(&sd_notify)>(dlsym(library, "sd_notify"));
      c.WatchdogEnabled =
          reinterpret_cast<decltype(&sd_watchdog_enabled)>(dlsym(library, "sd_watchdog_enabled"));
    }
    if (!c.Notify || !c.WatchdogEnabled) {
      const char* why = dlerror();
      std::fprintf(stderr, "lynstun: cannot notify the service manager: %s\n",
                   why ? why : "libsystemd.so.0 lacks sd_notify");
      std::fflush(stderr);
      c = TSystemdCalls{};
    }
    return c;
  }();
  return calls;
}

void Notify(const char* aState) {
  if (Systemd().Notify) Systemd().Notify(0, aState);
}

} // namespace

void NotifyReady(const std::string& aStatus) {
  Notify(("READY=1\nSTATUS=" + aStatus).c_str());
}

void NotifyStopping() {
  Notify("STOPPING=1");
}

void NotifyWatchdog() {
  Notify("WATCHDOG=1");
}

uint64_t WatchdogPingInterval() {
  uint64_t usec = 0;
  // Also checks WATCHDOG_PID, so a child that inherited the environment does not ping.
  if (!Systemd().WatchdogEnabled || Systemd().WatchdogEnabled(0, &usec) <= 0) return 0;
  return usec / 2;
}

} // namespace lyn
