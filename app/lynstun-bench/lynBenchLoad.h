// The load engine of lynstun-bench: the answer check, the latency histogram and the closed loop
// that keeps every socket's window of requests full for the set duration.
#pragma once

#include "lynBenchOptions.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lyn {

// ---- Latency histogram -----------------------------------------------------------------------

// Nanosecond values in buckets of under 0.8 % relative width (exact below 256 ns), so that the
// percentiles of millions of answers cost a few kilobytes and no sort.
class TlynLatencyHistogram {
public:
  TlynLatencyHistogram();
  void Add(uint64_t aNanoseconds);
  void Merge(const TlynLatencyHistogram& aOther);
  uint64_t Count() const { return FCount; }
  uint64_t Max() const { return FMax; }
  double Mean() const { return FCount ? static_cast<double>(FSum) / FCount : 0.0; }
  // The value below which the fraction aQuantile (0..1) of the samples lie, as the middle of
  // its bucket; 0 without samples.
  double Quantile(double aQuantile) const;

private:
  static size_t Index(uint64_t aValue);
  static uint64_t Lower(size_t aIndex);

  std::vector<uint64_t> FBuckets;
  uint64_t FCount = 0;
  uint64_t FSum = 0;
  uint64_t FMax = 0;
};

// ---- Answer check ------------------------------------------------------------------------------

// What was expected of an answer: its transaction id, its class and the mapped address (the
// socket's own).
struct TlynBenchExpectation {
  const uint8_t* TransactionId = nullptr; // 12 bytes
  bool IPv6 = false;
  uint8_t Address[16] = {}; // network order; 4 bytes for IPv4
  uint16_t Port = 0;
  int ExpectError = 0; // 0: a success response; otherwise an error response with this code
};

enum TlynBenchVerdict : uint8_t {
  bvOk,
  bvMalformed,     // too short, wrong length field, no magic cookie, broken attribute frame
  bvWrongClass,    // not a Binding response of the expected class
  bvErrorResponse, // an error response where a success was expected (or another code)
  bvNoMappedAddress,
  bvWrongMappedAddress,
  bvCount
};

const char* VerdictName(TlynBenchVerdict aVerdict);

// Checks a datagram whose transaction id has already been matched against aExpected (the
// check repeats the comparison). aErrorCode receives the ERROR-CODE of an error response.
TlynBenchVerdict CheckAnswer(const uint8_t* aData, size_t aSize,
                             const TlynBenchExpectation& aExpected, int& aErrorCode);

// ---- Results -----------------------------------------------------------------------------------

struct TlynBenchResult {
  double Seconds = 0; // measured time
  uint64_t Sent = 0;
  uint64_t Answers = 0;                  // answers that passed the check, within the measurement
  uint64_t Lost = 0;                     // requests that timed out (each was sent again)
  uint64_t Late = 0;                     // answers to requests already counted lost
  uint64_t Challenges = 0;               // 401/438 answers followed with credentials
  std::array<uint64_t, bvCount> Wrong{}; // answers that failed the check, by verdict
  uint64_t UnknownTransactions = 0;      // answers that match no request of this run
  uint64_t SocketErrors = 0;             // refused or failed sends and receives
  uint64_t Closed = 0;                   // TCP connections the server closed or reset
  uint64_t Connections = 0;              // TCP churn: connections opened
  uint64_t Handshakes = 0;               // TLS churn: handshakes completed
  uint64_t HandshakeFailures = 0;        // TLS handshakes the server refused or broke off
  std::map<int, uint64_t> ErrorCodes;    // codes of the error responses seen
  TlynLatencyHistogram Latency;
  // CPU time of this program over the whole run (warm-up included) per wall-clock time, in
  // percent of one core: near 100 x Threads the load generator itself is the limit.
  double ClientCpuPercent = 0;

  uint64_t Errors() const;
  double AnswersPerSecond() const { return Seconds > 0 ? Answers / Seconds : 0.0; }
  double ConnectionsPerSecond() const { return Seconds > 0 ? Connections / Seconds : 0.0; }
  double HandshakesPerSecond() const { return Seconds > 0 ? Handshakes / Seconds : 0.0; }
};

// Runs the load that aOptions describe and returns what was measured. Raises std::runtime_error
// when the sockets cannot be set up.
TlynBenchResult RunBench(const TlynBenchOptions& aOptions);

// The result as text for people, and as one JSON object.
std::string FormatReport(const TlynBenchOptions& aOptions, const TlynBenchResult& aResult);
std::string FormatJson(const TlynBenchOptions& aOptions, const TlynBenchResult& aResult);

} // namespace lyn
