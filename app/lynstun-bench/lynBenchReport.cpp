// The two forms of lynstun-bench's results: lines for people and one JSON object for scripts.
#include "lynBenchLoad.h"

#include <cstdio>
#include <sstream>

namespace lyn {

namespace {

// snprintf rounds to aDecimals digits: Fixed(2.346, 2) gives "2.35", and Fixed(x, 0) prints no
// decimal point.
std::string Fixed(double aValue, int aDecimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", aDecimals, aValue);
  return text;
}

// Thousands separated by commas, for counts people read.
std::string Grouped(uint64_t aValue) {
  // A comma goes before each digit from which a multiple of three digits remain. For 1234567 (7
  // digits), that is before index 1 (6 left) and index 4 (3 left), giving "1,234,567". The reserve
  // covers the largest possible number of commas.
  const std::string digits = std::to_string(aValue);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// Takes nanoseconds. Below one millisecond it shows microseconds with one decimal (850000 gives
// "850.0 us"); from there on, milliseconds with two (2500000 gives "2.50 ms").
std::string Duration(double aNanoseconds) {
  if (aNanoseconds < 1e6) return Fixed(aNanoseconds / 1e3, 1) + " us";
  return Fixed(aNanoseconds / 1e6, 2) + " ms";
}

// IPv6 hosts go in brackets so the port's colon is not read as part of the address: "[::1]:3478".
std::string Target(const TlynBenchOptions& aOptions) {
  if (aOptions.IPv6) return "[" + aOptions.Host + "]:" + std::to_string(aOptions.Port);
  return aOptions.Host + ":" + std::to_string(aOptions.Port);
}

std::string JsonString(const std::string& aText) {
  std::string out = "\"";
  for (char c : aText) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// "udp", "tcp", "tcp-churn", "tls" or "tls-churn".
std::string TransportName(const TlynBenchOptions& aOptions) {
  // Tls matters only for the TCP transports; UDP is named "udp" whatever Tls says.
  if (aOptions.Transport == btUdp) return "udp";
  return std::string(aOptions.Tls ? "tls" : "tcp") +
         (aOptions.Transport == btTcpChurn ? "-churn" : "");
}

// Empty for UDP, so the target line reads just "(IPv4)" or "(IPv6)".
std::string TransportText(const TlynBenchOptions& aOptions) {
  if (aOptions.Transport == btUdp) return "";
  return std::string(aOptions.Tls ? ", TLS" : ", TCP") +
         (aOptions.Transport == btTcpChurn ? " churn" : "");
}

} // namespace

// Each line starts with a label padded to twelve columns. The connection line appears only for
// churn, the handshake line only for churn over TLS, the challenge line only with credentials, and
// the error-code line only when some code was counted.
std::string FormatReport(const TlynBenchOptions& aOptions, const TlynBenchResult& aResult) {
  std::ostringstream s;
  s << "target      " << Target(aOptions) << (aOptions.IPv6 ? " (IPv6" : " (IPv4")
    << TransportText(aOptions) << "), ";
  // With churn each connection carries one request, so Window is not printed. Persistent TCP
  // counts connections, while UDP counts sockets.
  if (aOptions.Transport == btTcpChurn)
    s << aOptions.Sockets << " connection" << (aOptions.Sockets == 1 ? "" : "s")
      << " at a time, one request each, ";
  else
    s << aOptions.Sockets << (aOptions.Transport == btTcp ? " connection" : " socket")
      << (aOptions.Sockets == 1 ? "" : "s") << " x " << aOptions.Window << " in flight, ";
  s << aOptions.Threads << " thread" << (aOptions.Threads == 1 ? "" : "s") << ", "
    << Fixed(aResult.Seconds, 2) << " s after " << Fixed(aOptions.Warmup, 2) << " s warm-up";
  if (aOptions.Credentials()) s << ", long-term credentials of '" << aOptions.User << "'";
  if (aOptions.ExpectError) s << ", expecting error " << aOptions.ExpectError;
  s << "\n";
  // Adding 0.5 before the cast rounds a non-negative rate to the nearest whole number: 1234.6
  // becomes 1235.
  s << "answers/s   " << Grouped(static_cast<uint64_t>(aResult.AnswersPerSecond() + 0.5)) << "  ("
    << Grouped(aResult.Answers) << " answers, " << Grouped(aResult.Sent) << " requests sent)\n";
  if (aOptions.Transport == btTcpChurn)
    s << "connections " << Grouped(static_cast<uint64_t>(aResult.ConnectionsPerSecond() + 0.5))
      << "/s  (" << Grouped(aResult.Connections) << " opened)\n";
  if (aOptions.Transport == btTcpChurn && aOptions.Tls)
    s << "handshakes  " << Grouped(static_cast<uint64_t>(aResult.HandshakesPerSecond() + 0.5))
      << "/s  (" << Grouped(aResult.Handshakes) << " full handshakes completed)\n";
  s << "loss        " << Grouped(aResult.Lost) << " timed out after " << aOptions.TimeoutMs
    << " ms and re-sent, " << Grouped(aResult.Late) << " answered late\n";
  s << "errors      " << Grouped(aResult.Errors());
  // detail prints only non-zero counts. first opens the parenthesis on the first printed count and
  // later decides whether to close it, so a clean run prints just "errors      0".
  bool first = true;
  auto detail = [&](const char* aName, uint64_t aCount) {
    if (aCount == 0) return;
    s << (first ? "  (" : ", ") << aName << " " << Grouped(aCount);
    first = false;
  };
  // Wrong is indexed by verdict, and the loop starts at 1, so entry 0 is never listed.
  for (size_t i = 1; i < aResult.Wrong.size(); ++i)
    detail(VerdictName(static_cast<TlynBenchVerdict>(i)), aResult.Wrong[i]);
  detail("unknown-transaction", aResult.UnknownTransactions);
  detail("socket-error", aResult.SocketErrors);
  detail("closed-by-server", aResult.Closed);
  detail("tls-handshake", aResult.HandshakeFailures);
  if (!first) s << ")";
  s << "\n";
  if (!aResult.ErrorCodes.empty()) {
    s << "error codes";
    for (const auto& [code, count] : aResult.ErrorCodes)
      s << "  " << code << " x " << Grouped(count);
    s << "\n";
  }
  if (aOptions.Credentials()) s << "challenges  " << Grouped(aResult.Challenges) << " followed\n";
  const TlynLatencyHistogram& l = aResult.Latency;
  s << "latency     p50 " << Duration(l.Quantile(0.5)) << "   p99 " << Duration(l.Quantile(0.99))
    << "   p999 " << Duration(l.Quantile(0.999)) << "   max "
    << Duration(static_cast<double>(l.Max())) << "   mean " << Duration(l.Mean()) << "\n";
  s << "client cpu  " << Fixed(aResult.ClientCpuPercent, 0) << " % of one core\n";
  return s.str();
}

// Writes one line with a JSON object and a newline. Unlike the text report, every field is always
// present, with zero counts included. Counts are printed raw, rates with one decimal, and
// latencies converted from nanoseconds to microseconds with two decimals.
std::string FormatJson(const TlynBenchOptions& aOptions, const TlynBenchResult& aResult) {
  std::ostringstream s;
  const TlynLatencyHistogram& l = aResult.Latency;
  s << "{\"host\":" << JsonString(aOptions.Host) << ",\"port\":" << aOptions.Port
    << ",\"family\":\"" << (aOptions.IPv6 ? "IPv6" : "IPv4") << "\""
    << ",\"transport\":\"" << TransportName(aOptions) << "\""
    << ",\"sockets\":" << aOptions.Sockets << ",\"window\":" << aOptions.Window
    << ",\"threads\":" << aOptions.Threads << ",\"seconds\":" << Fixed(aResult.Seconds, 3)
    << ",\"warmup_seconds\":" << Fixed(aOptions.Warmup, 3)
    << ",\"timeout_ms\":" << aOptions.TimeoutMs
    << ",\"credentials\":" << (aOptions.Credentials() ? "true" : "false")
    << ",\"expect_error\":" << aOptions.ExpectError << ",\"sent\":" << aResult.Sent
    << ",\"answers\":" << aResult.Answers
    << ",\"answers_per_second\":" << Fixed(aResult.AnswersPerSecond(), 1)
    << ",\"connections\":" << aResult.Connections
    << ",\"connections_per_second\":" << Fixed(aResult.ConnectionsPerSecond(), 1)
    << ",\"handshakes\":" << aResult.Handshakes
    << ",\"handshakes_per_second\":" << Fixed(aResult.HandshakesPerSecond(), 1)
    << ",\"lost\":" << aResult.Lost << ",\"late\":" << aResult.Late
    << ",\"challenges\":" << aResult.Challenges << ",\"errors\":" << aResult.Errors()
    << ",\"error_kinds\":{";
  bool first = true;
  // Unlike detail in FormatReport, this writes zero counts too, so the fixed kinds are always
  // keys.
  auto kind = [&](const char* aName, uint64_t aCount) {
    s << (first ? "" : ",") << "\"" << aName << "\":" << aCount;
    first = false;
  };
  for (size_t i = 1; i < aResult.Wrong.size(); ++i)
    kind(VerdictName(static_cast<TlynBenchVerdict>(i)), aResult.Wrong[i]);
  kind("unknown-transaction", aResult.UnknownTransactions);
  kind("socket-error", aResult.SocketErrors);
  kind("closed-by-server", aResult.Closed);
  kind("tls-handshake", aResult.HandshakeFailures);
  s << "},\"error_codes\":{";
  first = true;
  for (const auto& [code, count] : aResult.ErrorCodes) {
    // Each code is written in quotes because JSON object keys must be strings, e.g. "401":12.
    s << (first ? "" : ",") << "\"" << code << "\":" << count;
    first = false;
  }
  s << "},\"latency_us\":{\"p50\":" << Fixed(l.Quantile(0.5) / 1e3, 2)
    << ",\"p99\":" << Fixed(l.Quantile(0.99) / 1e3, 2)
    << ",\"p999\":" << Fixed(l.Quantile(0.999) / 1e3, 2)
    << ",\"max\":" << Fixed(static_cast<double>(l.Max()) / 1e3, 2)
    << ",\"mean\":" << Fixed(l.Mean() / 1e3, 2)
    << "},\"client_cpu_percent\":" << Fixed(aResult.ClientCpuPercent, 1) << "}\n";
  return s.str();
}

} // namespace lyn
