// lynstun-bench: closed-loop load on a STUN server, with every answer checked.
#include "lynBenchAmplification.h"
#include "lynBenchFlood.h"
#include "lynBenchLoad.h"
#include "lynBenchOptions.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // Leaves out argv[0], since ParseBenchOptions takes only the arguments after the program's name.
  const std::vector<std::string> args(argv + 1, argv + argc);
  const lyn::TlynBenchParseResult parsed = lyn::ParseBenchOptions(args);
  // Unusable arguments exit with cBenchExitBadArguments (2), apart from status 1 for a run that
  // failed.
  if (!parsed.Ok) {
    std::fprintf(stderr, "lynstun-bench: %s\n", parsed.Error.c_str());
    return lyn::cBenchExitBadArguments;
  }
  const lyn::TlynBenchOptions& options = parsed.Options;
  if (options.Help) {
    std::fputs(lyn::BenchUsage().c_str(), stdout);
    return 0;
  }
  try {
    // Amplification is checked before flood, and flood before load, so only one mode ever runs.
    if (options.Amplification) {
      const auto rows = lyn::MeasureAmplification(options);
      std::fputs(lyn::FormatAmplification(rows, options.Json).c_str(), stdout);
      return 0;
    }
    if (!options.Flood.empty()) {
      const lyn::TlynFloodResult result = lyn::RunFlood(options);
      std::fputs(lyn::FormatFlood(options, result).c_str(), stdout);
      // A flood exits 0 when at least one round was counted.
      return result.Rounds > 0 ? 0 : 1;
    }
    const lyn::TlynBenchResult result = lyn::RunBench(options);
    const std::string text =
        options.Json ? lyn::FormatJson(options, result) : lyn::FormatReport(options, result);
    std::fputs(text.c_str(), stdout);
    // A load run succeeds only when some answer came and no error of any kind was counted.
    return result.Answers > 0 && result.Errors() == 0 ? 0 : 1;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "lynstun-bench: %s\n", E.what());
    return 1;
  }
}
