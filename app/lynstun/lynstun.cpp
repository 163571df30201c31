// The lynstun program: the server window, or the same server without a window.
#include "lynBase_Classes.h"
#include "lynCompanion.h"
#include "lynHeadless.h"
#include "lynHeadlessOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#if LYN_WITH_WINDOW
namespace {

// Replaces this process with the window program; returns only when that fails.
int RunWindow(char** argv) {
  const std::string program = lyn::CompanionPath("lynstun-window");
  execv(program.c_str(), argv);
  std::fprintf(stderr, "lynstun: cannot start the window program '%s': %s; add --headless\n",
               program.c_str(), std::strerror(errno));
  return 1;
}

} // namespace
#endif

int main(int argc, char** argv) {
  // Before anything else: a SIGHUP right after the start must not end the process.
  lyn::InstallSignalHandlers();
  std::vector<std::string> args(argv + 1, argv + argc);
  lyn::TlynHeadlessParseResult parsed = lyn::ParseHeadlessOptions(args);
  if (!parsed.Ok) {
    std::fprintf(stderr, "lynstun: %s\n", parsed.Error.c_str());
    return lyn::cExitBadValue;
  }
  const lyn::TlynHeadlessOptions& options = parsed.Options;
  if (options.Help) {
    std::fputs(lyn::HeadlessUsage().c_str(), stdout);
    return 0;
  }
  if (options.Version) {
    std::printf("lynstun %s\n", lyn::cLynVersion);
    return 0;
  }
  if (options.CheckConfig) {
    // What a start checks, without binding: the options and the files they name were read
    // above; what the start opens is tried here.
    const std::string error = lyn::CheckStartFiles(options, false);
    if (!error.empty()) {
      std::fprintf(stderr, "lynstun: %s\n", error.c_str());
      return lyn::cExitBadValue;
    }
    std::printf("lynstun: the configuration is valid\n");
    return 0;
  }

#if LYN_WITH_WINDOW
  // Decided before Qt is touched: Qt ends the process when it cannot open its display.
  bool headless = options.Headless;
  if (!headless && !lyn::DisplayAvailable()) {
    std::fprintf(stderr, "lynstun: no display available, running headless\n");
    std::fflush(stderr);
    headless = true;
  }
  if (headless) return lyn::RunHeadless(options);

  if (!options.ServerOptionsGiven.empty()) {
    std::fprintf(stderr,
                 "lynstun: %s applies only without the window; add --headless, or set the "
                 "window's boxes instead\n",
                 options.ServerOptionsGiven.front().c_str());
    return lyn::cExitBadValue;
  }

  std::fflush(nullptr);
  return RunWindow(argv);
#else
  if (!options.Headless) {
    std::fprintf(stderr, "lynstun: built without the window, running headless\n");
    std::fflush(stderr);
  }
  return lyn::RunHeadless(options);
#endif
}
