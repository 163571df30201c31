/*
 * Turns the command-line words into a TlynBenchOptions, checking each value's range and then the
 * combinations of options, and supplies the help and manual texts. ParseBenchOptions maps the
 * short forms, reads each token against the cOptions table with ReadOption and hands it to Apply.
 * Apply stores the value and records in a TGiven which options were written. After all tokens are
 * read, defaults for host, port, transport and window are settled and conflicting combinations are
 * refused. The same cOptions table feeds parsing, BenchUsage and BenchManual, so a new option
 * needs an entry there and a branch in Apply.
 */
#include "lynBenchOptions.h"

#include "lynCommandLine.h"

#include <lynstun/lynstun.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace lyn {

namespace {

// Each entry is a name, whether it takes a value, the value's placeholder and its help text, with
// line breaks written into the text. The names must match the strings Apply compares, because
// Apply returns "" for a name it has no branch for, and the option is then silently ignored.
const TlynOptionInfo cOptions[] = {
    {"--host", okValue, "IP", "server address (default 127.0.0.1, or ::1 with --ipv6)"},
    {"--port", okValue, "N", "server port (default 3478, 5349 with --tls)"},
    {"--ipv6", okFlag, "", "use IPv6 (the default host becomes ::1)"},
    {"--tcp", okFlag, "", "send over persistent TCP connections, one per socket"},
    {"--tls", okFlag, "",
     "as --tcp, with TLS on each connection (default port 5349; the\nserver's certificate is "
     "not checked)"},
    {"--churn", okFlag, "",
     "with --tcp or --tls: a new connection for each request,\n--sockets of them at a time; "
     "measures connections per second\n(with --tls: full handshakes, no session resumption)"},
    {"--sockets", okValue, "N", "client sockets, each with its own local port (default 8)"},
    {"--window", okValue, "W", "requests each socket keeps in flight (default 8)"},
    {"--threads", okValue, "T", "sending and receiving threads, 1 to 16 (default 1)"},
    {"--duration", okValue, "SECONDS", "length of the measurement (default 5)"},
    {"--warmup", okValue, "SECONDS", "load before the measurement, not counted (default 0.5)"},
    {"--timeout", okValue, "MS",
     "a request unanswered this long counts as lost and is sent\nagain (default 500)"},
    {"--user", okValue, "NAME:PASSWORD",
     "long-term credentials: each socket follows the first 401,\nthen signs its requests"},
    {"--expect-error", okValue, "CODE",
     "count error responses with CODE as answers instead of\nsuccess responses (a flood the "
     "server is meant to refuse)"},
    {"--allow-remote", okFlag, "", "allow a server outside the loopback networks"},
    {"--json", okFlag, "", "print the results as one JSON object"},
    {"--amplification", okFlag, "",
     "send each kind of request a forger can send without\ncredentials once and print bytes in, "
     "bytes out and the factor"},
    {"--flood", okValue, "KIND",
     "instead of Binding requests send datagrams the server turns\naway: malformed (an "
     "attribute runs past the end) or integrity\n(a MESSAGE-INTEGRITY no key made); each "
     "socket sends --window\nof them and one Binding request, whose answer shows they\nwere "
     "processed; prints datagrams processed per second"},
    {"--help", okFlag, "", "print this help and exit"},
};

// Only plain decimal digits pass the first test, so signs, spaces, "+5" and hex are refused before
// strtol runs. errno catches values beyond long, and the range check catches the rest: "65536" for
// --port fails the 65535 maximum. aValue is written only on success.
bool ParseInt(const std::string& aText, long aMin, long aMax, long& aValue) {
  if (aText.empty() || aText.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(aText.c_str(), &end, 10);
  if (errno != 0 || *end || value < aMin || value > aMax) return false;
  aValue = value;
  return true;
}

// The character filter refuses signs and exponents. Text it lets through can still fail: for
// "1.2.3" strtod stops at the second dot, and for "." it parses nothing, so *end is non-zero in
// both cases and the text is refused. On failure the option keeps its previous value.
bool ParseSeconds(const std::string& aText, double aMin, double aMax, double& aValue) {
  if (aText.empty() || aText.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  const double value = std::strtod(aText.c_str(), &end);
  if (*end || !std::isfinite(value) || value < aMin || value > aMax) return false;
  aValue = value;
  return true;
}

// Applies one option; returns an error text or "".
struct TGiven {
  // Marks which options were written on the command line, as distinct from a field that merely
  // holds its default. Because of this, --window with --churn is refused even when its value
  // equals the default, and --tls moves the port to 5349 only when --port was absent.
  bool Host = false;
  bool Window = false;
  bool Tcp = false;
  bool Tls = false;
  bool Churn = false;
  bool Port = false;
};

// --tcp, --tls and --churn only set flags here, and the transport is derived once every option is
// read, so their order on the command line does not matter. A repeated option overwrites the
// earlier one.
std::string Apply(TlynBenchOptions& aOpt, const std::string& aName, const std::string& aValue,
                  TGiven& aGiven) {
  long n = 0;
  if (aName == "--help") {
    aOpt.Help = true;
  } else if (aName == "--tcp") {
    aGiven.Tcp = true;
  } else if (aName == "--tls") {
    aGiven.Tls = true;
  } else if (aName == "--churn") {
    aGiven.Churn = true;
  } else if (aName == "--ipv6") {
    aOpt.IPv6 = true;
  } else if (aName == "--allow-remote") {
    aOpt.AllowRemote = true;
  } else if (aName == "--json") {
    aOpt.Json = true;
  } else if (aName == "--amplification") {
    aOpt.Amplification = true;
  } else if (aName == "--flood") {
    if (aValue != "malformed" && aValue != "integrity")
      return "--flood: '" + aValue + "' is not malformed or integrity";
    aOpt.Flood = aValue;
  } else if (aName == "--host") {
    // The host is stored as written; whether it is an address, and whether it is loopback, is
    // checked after parsing.
    aOpt.Host = aValue;
    aGiven.Host = true;
  } else if (aName == "--port") {
    if (!ParseInt(aValue, 1, 65535, n))
      return "--port: '" + aValue + "' is not a port (1 to 65535)";
    aOpt.Port = static_cast<uint16_t>(n);
    aGiven.Port = true;
  } else if (aName == "--sockets") {
    if (!ParseInt(aValue, 1, 1024, n)) return "--sockets: '" + aValue + "' is not 1 to 1024";
    aOpt.Sockets = static_cast<int>(n);
  } else if (aName == "--window") {
    if (!ParseInt(aValue, 1, 1024, n)) return "--window: '" + aValue + "' is not 1 to 1024";
    aOpt.Window = static_cast<int>(n);
    aGiven.Window = true;
  } else if (aName == "--threads") {
    if (!ParseInt(aValue, 1, 16, n)) return "--threads: '" + aValue + "' is not 1 to 16";
    aOpt.Threads = static_cast<int>(n);
  } else if (aName == "--duration") {
    if (!ParseSeconds(aValue, 0.01, 3600, aOpt.Duration))
      return "--duration: '" + aValue + "' is not a number of seconds from 0.01 to 3600";
  } else if (aName == "--warmup") {
    if (!ParseSeconds(aValue, 0, 600, aOpt.Warmup))
      return "--warmup: '" + aValue + "' is not a number of seconds from 0 to 600";
  } else if (aName == "--timeout") {
    if (!ParseInt(aValue, 1, 60000, n)) return "--timeout: '" + aValue + "' is not 1 to 60000 ms";
    aOpt.TimeoutMs = static_cast<int>(n);
  } else if (aName == "--user") {
    // The first colon splits the text, so a password may contain colons. A leading colon (an empty
    // name) is refused, while an empty password ("name:") is accepted.
    const size_t colon = aValue.find(':');
    if (colon == std::string::npos || colon == 0)
      return "--user: '" + aValue + "' is not NAME:PASSWORD";
    aOpt.User = aValue.substr(0, colon);
    aOpt.Password = aValue.substr(colon + 1);
  } else if (aName == "--expect-error") {
    if (!ParseInt(aValue, 300, 699, n))
      return "--expect-error: '" + aValue + "' is not an error code (300 to 699)";
    aOpt.ExpectError = static_cast<int>(n);
  }
  return "";
}

} // namespace

bool IsLoopbackAddress(const std::string& aIP) {
  uint8_t v4[4];
  if (lyn::TextToIPv4(aIP, v4)) return v4[0] == 127;
  uint8_t v6[16];
  if (!lyn::TextToIPv6(aIP, v6)) return false;
  static const uint8_t cLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const uint8_t cMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6, cLoopback, 16) == 0) return true;
  return std::memcmp(v6, cMappedPrefix, 12) == 0 && v6[12] == 127;
}

TlynBenchParseResult ParseBenchOptions(const std::vector<std::string>& aArgs) {
  TlynBenchParseResult result;
  TlynBenchOptions& opt = result.Options;
  TGiven given;
  // Short forms of two options.
  std::vector<std::string> args = aArgs;
  // Only whole words are replaced, in a copy, so aArgs stays unchanged; "-6x" is left for
  // ReadOption to judge.
  for (std::string& a : args) {
    if (a == "-h") a = "--help";
    if (a == "-6") a = "--ipv6";
  }
  for (size_t i = 0; i < args.size(); ++i) {
    TlynOptionToken token;
    result.Error = ReadOption(cOptions, args, i, token);
    if (!result.Error.empty()) return result;
    result.Error = Apply(opt, token.Name, token.Value, given);
    if (!result.Error.empty()) return result;
  }
  // --help returns before the address and combination checks, so it succeeds with a remote host or
  // conflicting flags, as long as every token parsed.
  if (opt.Help) {
    result.Ok = true;
    return result;
  }

  // The default host follows --ipv6 before "localhost" is resolved, and "localhost" resolves by
  // the flag. An IPv6 literal turns IPv6 on without --ipv6, while an IPv4 literal with --ipv6 is
  // an error.
  if (!given.Host && opt.IPv6) opt.Host = "::1";
  if (opt.Host == "localhost") opt.Host = opt.IPv6 ? "::1" : "127.0.0.1";
  if (lyn::IsIPv4(opt.Host)) {
    if (opt.IPv6) {
      result.Error = "--ipv6: '" + opt.Host + "' is an IPv4 address";
      return result;
    }
  } else if (lyn::IsIPv6(opt.Host)) {
    opt.IPv6 = true;
  } else {
    result.Error = "--host: '" + opt.Host + "' is not an IPv4 or IPv6 address";
    return result;
  }
  // This runs after "localhost" has been replaced by a literal, so "localhost" passes without
  // --allow-remote.
  if (!opt.AllowRemote && !IsLoopbackAddress(opt.Host)) {
    result.Error = "--host: '" + opt.Host +
                   "' is outside the loopback networks; add --allow-remote to load it anyway";
    return result;
  }
  // Each thread needs at least one socket of its own.
  if (opt.Threads > opt.Sockets) {
    result.Error = "--threads: more threads (" + std::to_string(opt.Threads) + ") than sockets (" +
                   std::to_string(opt.Sockets) + ")";
    return result;
  }
  if (given.Churn && !given.Tcp && !given.Tls) {
    result.Error = "--churn needs --tcp or --tls";
    return result;
  }
  if (given.Tls && opt.Amplification) {
    result.Error = "--amplification is about datagrams; it does not go with --tls";
    return result;
  }
  if (given.Churn && given.Window) {
    result.Error = "--window does not go with --churn (one request per connection)";
    return result;
  }
  if (given.Churn && opt.Credentials()) {
    // Each connection would spend a round trip on its challenge: that is not churn any more.
    result.Error = "--user does not go with --churn";
    return result;
  }
  // Churn wins over a persistent stream, and --tls alone counts as a stream. Under churn the
  // window is forced to 1, which is why an explicit --window was refused above.
  const bool stream = given.Tcp || given.Tls;
  opt.Transport = given.Churn ? btTcpChurn : stream ? btTcp : btUdp;
  opt.Tls = given.Tls;
  if (opt.Tls && !given.Port) opt.Port = 5349;
  if (opt.Transport == btTcpChurn) opt.Window = 1;
  // This runs after Transport is set, so --tcp, --tls and --churn are all refused with --flood.
  if (!opt.Flood.empty() && (opt.Transport != btUdp || opt.ExpectError != 0)) {
    result.Error = "--flood goes with neither --tcp nor --expect-error";
    return result;
  }
  if (opt.Credentials() && opt.ExpectError != 0) {
    result.Error = "--user and --expect-error exclude each other";
    return result;
  }
  result.Ok = true;
  return result;
}

// Shared by BenchUsage and BenchManual.
const char* const cBenchDescription =
    "Closed-loop load on a STUN server: every socket keeps a fixed number of Binding\n"
    "requests in flight and sends the next one as soon as an answer arrives. Every answer\n"
    "is checked (transaction id, class, and XOR-MAPPED-ADDRESS or MAPPED-ADDRESS equal to\n"
    "the socket's own address). Prints answers per second, lost requests, errors and the\n"
    "latency percentiles p50, p99 and p999.\n"
    "With --tcp every socket is one persistent connection and requests follow each other\n"
    "on it; with --tcp --churn every request opens a connection of its own, which is\n"
    "closed after its answer (the latency then includes the connection's set-up).\n"
    "--tls does the same over TLS: --tls --churn measures full handshakes per second.";
const char* const cBenchExitStatus =
    "0 when answers came and none was wrong, 1 otherwise, 2 for bad arguments.";

std::string BenchUsage() {
  std::ostringstream s;
  s << "Usage: lynstun-bench [options]\n" << cBenchDescription << "\n\nOptions:\n";
  s << FormatOptionTable(cOptions, 28);
  s << "\nExit status: " << cBenchExitStatus << "\n";
  return s.str();
}

// Uses the same description, option table and exit-status text as BenchUsage, so the manual and
// --help show the same option list.
TlynManual BenchManual() {
  return {"lynstun-bench",
          "closed-loop load generator for STUN servers",
          "[options]",
          cBenchDescription,
          cOptions,
          cBenchExitStatus,
          "",
          "lynstun(1), lynstun-client(1)",
          nullptr};
}

} // namespace lyn
