// The lynstun program: the server window, or the same server without a window.
#include "lynBase_Classes.h"
#include "lynHeadless.h"
#include "lynHeadlessOptions.h"

#if LYN_WITH_WINDOW
#include "FSTUNServer.h"
#include "lynQtMainThread.h"

#include <QApplication>
#endif

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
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

  QApplication app(argc, argv);
  lyn::TlynQtMainThreadPump pump;
  lyn::TFRMSTUNServer window;
  window.show();
  return app.exec();
#else
  if (!options.Headless) {
    std::fprintf(stderr, "lynstun: built without the window, running headless\n");
    std::fflush(stderr);
  }
  return lyn::RunHeadless(options);
#endif
}
