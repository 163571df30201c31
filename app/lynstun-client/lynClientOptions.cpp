/*
 * Turns lynstun-client's command line into TlynClientOptions and supplies the text for --help and
 * the manual page. One table, cOptions, drives all three: ParseClientOptions looks each name up in
 * it to learn whether the option takes a value, and ClientUsage and ClientManual print it. Parsing
 * walks the arguments once and then checks how the options combine. The single positional
 * HOST[:PORT] is split only at the end, once Tls is known, so that TLS can default the port to
 * 5349 when none was written.
 */
#include "lynClientOptions.h"

#include "lynCommandLine.h"

#include <charconv>

namespace lyn {

namespace {

// Each entry holds the name, whether it takes a value, the value's placeholder and the help text,
// where "\n" breaks the line in the printed table. "-h" is not listed, so the parser accepts it
// but --help never shows it.
const TlynOptionInfo cOptions[] = {
    {"--user", okValue, "NAME",
     "long-term credentials, with --password, used when the server\nasks for them (401 "
     "Unauthorized or 438 Stale Nonce)"},
    {"--password", okValue, "PASS", "the password of --user"},
    {"--fingerprint", okFlag, "", "end the request with a FINGERPRINT"},
    {"--rto", okValue, "MS",
     "first retransmission time-out in milliseconds (default 500);\nit doubles after every "
     "resend, 7 sends in all"},
    {"--ipv6", okFlag, "", "use IPv6 (implied by an IPv6 address)"},
    {"--tcp", okFlag, "",
     "send over one TCP connection instead of UDP: each request once,\nits answer awaited 79 x "
     "the time-out (39.5 s by default), a\nchallenge's retry on the same connection"},
    {"--tls", okFlag, "",
     "send over TLS on one TCP connection (default port 5349), as\nwith --tcp; the server's "
     "certificate must be valid for HOST and\nsigned by a trusted CA; ALPN stun.nat-discovery "
     "is offered"},
    {"--ca", okValue, "FILE",
     "with --tls: trust the CA certificates in this PEM file instead\nof the system's"},
    {"--insecure", okFlag, "", "with --tls: do not check the server's certificate (tests only)"},
    {"--nat", okFlag, "",
     "classify the NAT: after the answer's lines print NAT-MAPPING and\nNAT-FILTERING, each "
     "none, endpoint-independent,\naddress-dependent or address-and-port-dependent; the "
     "server\nmust have a second address (OTHER-ADDRESS)"},
    {"--help", okFlag, "", "show this text"},
};

// Used by ClientUsage; ClientManual repeats the same sentence as one line without the break.
const char* const cDescription =
    "Sends a STUN Binding request to HOST (port 3478 unless given, 5349 with --tls)\nand "
    "prints each attribute of the answer on a line of its own, as NAME value.";
// Shared by --help and the manual page, so both state the same exit codes.
const char* const cExitStatus =
    "0 success response (with --nat: classified), 1 error response (with\n--nat also: the "
    "server does not support NAT behaviour discovery; with\n--tls also: the TLS handshake or "
    "the certificate check failed), 2 no\nanswer or bad arguments.";

// A decimal number in [aMin, aMax], nothing else around it.
bool ParseNumber(const std::string& aText, long aMin, long aMax, long& aValue) {
  // The empty check comes first. from_chars accepts a leading minus but not "+" or spaces, and ptr
  // != end rejects trailing text such as "80x". A number too large for long fails with
  // result_out_of_range. aValue is written only on success, so the caller's old value survives a
  // failure. Example: "0" as a port parses but fails the range [1, 65535].
  if (aText.empty()) return false;
  long value = 0;
  const char* end = aText.data() + aText.size();
  auto [ptr, ec] = std::from_chars(aText.data(), end, value);
  if (ec != std::errc() || ptr != end) return false;
  if (value < aMin || value > aMax) return false;
  aValue = value;
  return true;
}

} // namespace

// Takes three forms: "[addr]" or "[addr]:port"; "host:port" with exactly one colon; anything else
// whole as the host, which keeps a bare "::1" intact. aPort is written only when a port was given,
// so the caller's default stays otherwise. Example: "[::1]:3478" gives host "::1" and port 3478.
// "::1:3478" has more than one colon, so it becomes the host with no port.
bool SplitHostPort(const std::string& aText, std::string& aHost, uint16_t& aPort, bool& aHasPort,
                   std::string& aError) {
  aHasPort = false;
  std::string portText;
  if (!aText.empty() && aText.front() == '[') {
    const auto close = aText.find(']');
    if (close == std::string::npos) {
      aError = "missing ']' in \"" + aText + "\"";
      return false;
    }
    // For "[]" this gives an empty host, which the check below rejects.
    aHost = aText.substr(1, close - 1);
    const std::string rest = aText.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        aError = "unexpected text after ']' in \"" + aText + "\"";
        return false;
      }
      portText = rest.substr(1);
      aHasPort = true;
    }
  } else {
    const auto first = aText.find(':');
    // With exactly one colon, "host:" leaves portText empty, and ParseNumber then rejects it as an
    // invalid port.
    if (first != std::string::npos && aText.find(':', first + 1) == std::string::npos) {
      aHost = aText.substr(0, first);
      portText = aText.substr(first + 1);
      aHasPort = true;
    } else {
      aHost = aText; // no colon, or an IPv6 address without brackets
    }
  }
  // This also rejects ":3478" and "[]".
  if (aHost.empty()) {
    aError = "no host given in \"" + aText + "\"";
    return false;
  }
  if (aHasPort) {
    long port = 0;
    if (!ParseNumber(portText, 1, 65535, port)) {
      aError = "invalid port \"" + portText + "\" (1-65535)";
      return false;
    }
    aPort = static_cast<uint16_t>(port);
  }
  return true;
}

// Options and the server may come in any order, and a repeated option keeps its last value. --help
// or -h returns true at once, without looking at later arguments or requiring a server. On
// failure, aError holds one line and aOptions may already be partly filled.
bool ParseClientOptions(const std::vector<std::string>& aArgs, TlynClientOptions& aOptions,
                        std::string& aError) {
  bool haveUser = false;
  bool havePassword = false;
  std::vector<std::string> positional;
  for (size_t i = 0; i < aArgs.size(); ++i) {
    std::string arg = aArgs[i];
    std::string value;
    bool inlineValue = false;
    // Only arguments that start with "--" are split at "=", so "-h=x" stays whole and is reported
    // as an unknown option.
    if (arg.rfind("--", 0) == 0) {
      const auto eq = arg.find('=');
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        inlineValue = true;
      }
    }
    // The value of an option that takes one: after '=' or the next argument.
    const TlynOptionInfo* info = nullptr;
    // A name not in the table leaves info null. It then falls through to the unknown-option branch
    // or, without a leading '-', to the positional list.
    for (const TlynOptionInfo& o : cOptions)
      if (arg == o.Name) info = &o;
    // The next argument is taken even if it looks like an option: "--user --nat" sets the user
    // name to "--nat".
    if (info && info->TakesValue && !inlineValue) {
      if (i + 1 >= aArgs.size()) {
        aError = "option " + arg + " needs a value";
        return false;
      }
      value = aArgs[++i];
    }
    if (info && !info->TakesValue && inlineValue) {
      aError = "option " + arg + " takes no value";
      return false;
    }
    if (arg == "--help" || arg == "-h") {
      aOptions.Help = true;
      return true;
    } else if (arg == "--user") {
      aOptions.Username = value;
      haveUser = true;
    } else if (arg == "--password") {
      aOptions.Password = value;
      havePassword = true;
    } else if (arg == "--ca") {
      if (value.empty()) {
        aError = "--ca needs a file name";
        return false;
      }
      aOptions.CAFile = value;
    } else if (arg == "--rto") {
      long rto = 0;
      if (!ParseNumber(value, 1, 60000, rto)) {
        aError = "invalid --rto \"" + value + "\" (milliseconds, 1-60000)";
        return false;
      }
      aOptions.RTO = static_cast<int32_t>(rto);
    } else if (arg == "--fingerprint" || arg == "--ipv6" || arg == "--nat" || arg == "--tcp" ||
               arg == "--tls" || arg == "--insecure") {
      (arg == "--fingerprint" ? aOptions.Fingerprint
       : arg == "--ipv6"      ? aOptions.IPv6
       : arg == "--tcp"       ? aOptions.Tcp
       : arg == "--tls"       ? aOptions.Tls
       : arg == "--insecure"  ? aOptions.Insecure
                              : aOptions.Nat) = true;
    } else if (arg.size() > 1 && arg.front() == '-') {
      // Any other argument longer than one character that starts with '-' ends here; a lone "-" is
      // kept as a server name.
      aError = "unknown option " + arg;
      return false;
    } else {
      positional.push_back(aArgs[i]);
    }
  }
  if (positional.empty()) {
    aError = "no server given";
    return false;
  }
  if (positional.size() > 1) {
    aError = "more than one server given (\"" + positional[1] + "\")";
    return false;
  }
  // Both or neither. An empty value still counts as given, so "--user= --password=" passes this
  // check.
  if (haveUser != havePassword) {
    aError = "--user and --password go together";
    return false;
  }
  if (aOptions.Nat && haveUser) {
    // The discovery servers answer without credentials, and following a challenge would bring
    // fresh transactions into a sequence whose answers are compared with each other.
    aError = "--nat does not take --user and --password";
    return false;
  }
  if (aOptions.Nat && (aOptions.Tcp || aOptions.Tls)) {
    // Filtering tests ask for answers from another address, which a connection cannot carry.
    aError =
        std::string("--nat works over UDP only, not with ") + (aOptions.Tls ? "--tls" : "--tcp");
    return false;
  }
  // These checks run after the whole loop, so "--insecure --tls" is accepted in either order.
  if (!aOptions.Tls && (aOptions.Insecure || !aOptions.CAFile.empty())) {
    aError = std::string(aOptions.Insecure ? "--insecure" : "--ca") + " needs --tls";
    return false;
  }
  if (aOptions.Insecure && !aOptions.CAFile.empty()) {
    aError = "--ca and --insecure exclude each other";
    return false;
  }
  // Set from haveUser rather than from the name's content, so an empty --user still counts as
  // credentials.
  aOptions.HasCredentials = haveUser;
  bool hasPort = false;
  // Only TLS without an explicit port switches to 5349; otherwise Port keeps whatever
  // TlynClientOptions held before.
  if (!SplitHostPort(positional[0], aOptions.Host, aOptions.Port, hasPort, aError)) return false;
  if (aOptions.Tls && !hasPort) aOptions.Port = 5349;
  return true;
}

// Built from the same cOptions the parser uses, so the listed options match the accepted ones.
std::string ClientUsage() {
  return std::string("Usage: lynstun-client HOST[:PORT] [--user NAME --password PASS] "
                     "[--fingerprint]\n"
                     "                      [--rto MS] [--ipv6] [--nat]\n"
                     "                      [--tcp | --tls [--ca FILE | --insecure]]\n\n") +
         cDescription + "\n\n" + FormatOptionTable(cOptions, 17) +
         "\nIPv6 addresses with a port are written in brackets: [::1]:3478.\nExit status: " +
         cExitStatus + "\n";
}

// Fills TlynManual in its field order. Passing cOptions gives the page the same option list as
// --help.
TlynManual ClientManual() {
  return {"lynstun-client",
          "ask a STUN server for the mapped address, or classify the NAT",
          "HOST[:PORT] [--user NAME --password PASS] [--fingerprint] [--rto MS] [--ipv6] "
          "[--tcp | --tls [--ca FILE | --insecure]] [--nat]",
          "Sends a STUN Binding request to HOST (port 3478 unless given, 5349 with --tls) and "
          "prints each "
          "attribute of the answer on a line of its own, as NAME value. IPv6 addresses with a "
          "port are written in brackets: [::1]:3478.",
          cOptions,
          cExitStatus,
          "",
          "lynstun(1), lynstun-bench(1)",
          nullptr};
}

} // namespace lyn
