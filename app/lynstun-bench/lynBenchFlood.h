// lynstun-bench --flood: datagrams the server turns away, as fast as it processes them. Each
// socket sends --window of them followed by one Binding request; the server reads a socket's
// datagrams in order, so the Binding answer shows that the ones before it were processed, and
// the socket sends its next round.
#pragma once

#include "lynBenchOptions.h"

#include <cstdint>
#include <string>

namespace lyn {

struct TlynFloodResult {
  double Seconds = 0;
  uint64_t Rounds = 0;    // rounds whose Binding answer came back
  uint64_t Processed = 0; // flood datagrams of those rounds
  uint64_t Answers = 0;   // answers to flood datagrams (error responses)
  uint64_t Lost = 0;      // rounds sent again after --timeout without the Binding answer
};

// Runs the flood of aOptions.Flood against aOptions' server. Raises std::runtime_error when no
// socket can be opened.
TlynFloodResult RunFlood(const TlynBenchOptions& aOptions);

std::string FormatFlood(const TlynBenchOptions& aOptions, const TlynFloodResult& aResult);

} // namespace lyn
