// The command line of lynstun-bench, turned into settings without sending anything, so that
// every rule can be checked on its own.
#pragma once

#include "lynManual.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lyn {

// Exit status for arguments the program cannot use.
inline constexpr int cBenchExitBadArguments = 2;

// How requests travel: datagrams; requests on persistent TCP connections; or one request on
// each new TCP connection (churn).
enum TlynBenchTransport : uint8_t { btUdp, btTcp, btTcpChurn };

struct TlynBenchOptions {
  bool Help = false;

  std::string Host = "127.0.0.1"; // an address literal (or "localhost")
  bool IPv6 = false;              // follows Host; --ipv6 only changes the default Host
  uint16_t Port = 3478;
  bool AllowRemote = false; // targets outside the loopback networks need it

  TlynBenchTransport Transport = btUdp;
  // TLS on the TCP connections (port 5349 unless given). The server's certificate is not
  // checked: this is a load tool for one's own servers. With churn every connection makes a
  // full handshake; no session is resumed.
  bool Tls = false;

  int Sockets = 8; // sockets, or connections at a time over TCP
  int Window = 8;  // requests in flight per socket (1 with churn)
  int Threads = 1;
  double Duration = 5.0; // seconds measured
  double Warmup = 0.5;   // seconds before the measurement, not counted
  int TimeoutMs = 500;   // an unanswered request is counted lost and sent again after this

  // Long-term credentials: each socket follows the first 401 and then sends requests with
  // USERNAME, REALM, NONCE and MESSAGE-INTEGRITY.
  std::string User;
  std::string Password;
  bool Credentials() const { return !User.empty(); }

  // 0: answers must be Binding success responses. Otherwise: error responses with this code
  // count as answers (for floods the server is expected to refuse).
  int ExpectError = 0;

  bool Json = false;
  // --amplification: each kind of forgeable request once, with bytes in, out and the factor.
  bool Amplification = false;
  // --flood: datagrams the server must turn away instead of Binding requests ("malformed":
  // an attribute runs past the end; "integrity": MESSAGE-INTEGRITY under a key nobody has, with
  // USERNAME (the --user name, else "alice"), REALM and NONCE); empty: no flood.
  std::string Flood;
};

struct TlynBenchParseResult {
  bool Ok = false;
  std::string Error; // one line, without the program's name
  TlynBenchOptions Options;
};

// Parses the arguments after the program's name. Options take their value as the next argument
// or after "=" (--port=3478). Never throws.
TlynBenchParseResult ParseBenchOptions(const std::vector<std::string>& aArgs);

// The --help text.
std::string BenchUsage();

// The manual page's content, with the option table behind the parser and --help.
TlynManual BenchManual();

// True for 127.0.0.0/8 and ::1 (also as ::ffff:127.x.y.z).
bool IsLoopbackAddress(const std::string& aIP);

} // namespace lyn
