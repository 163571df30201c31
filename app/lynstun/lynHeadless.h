// The program without a window: the same server, started the way the window starts it but
// answering on its listener threads, with its log on standard output, until SIGINT or SIGTERM.
#pragma once

#include "lynHeadlessOptions.h"

namespace lyn {

// True when Qt can show a window: QT_QPA_PLATFORM names a platform that needs no display
// server, or the X display (DISPLAY) or Wayland socket (WAYLAND_DISPLAY) it would use accepts
// connections. A display on another host is taken as reachable without trying it.
bool DisplayAvailable();

// Runs the server until SIGINT or SIGTERM, then stops it. SIGHUP reads the options again
// (aOptions.Arguments) and puts the new users and secrets in force, logging "#reload", or
// "#reload failed: ..." while keeping the old ones. Returns the exit status: 0 after a
// stop, 1 when the server could not be started, cExitBadValue when the log file cannot be
// opened. Must run on the process's initial thread, which it uses as the main thread.
int RunHeadless(const TlynHeadlessOptions& aOptions);

// Catches SIGINT, SIGTERM and SIGHUP for RunHeadless. Called first thing by the program: a
// service manager may send SIGHUP at once after the start, whose default action would end the
// process; a stop asked for before the server runs ends it as soon as it runs.
void InstallSignalHandlers();

} // namespace lyn
