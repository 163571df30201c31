/*
 * Turns the server's options from the command line and an optional config file into a
 * TlynHeadlessOptions, checks them against each other, and loads the TLS certificate pair. Each
 * row of one option table pairs what the shared reader needs (name, kind, value name, help) with a
 * function that applies the value. ParseHeadlessOptions reads the tokens, applies the config
 * file's entries that the command line does not override, then the command-line tokens, then runs
 * the cross-checks. It reports the first error as text in its result instead of throwing. The same
 * table feeds the manual and usage text, and the file also derives the bindings, lists option
 * changes between a running and a freshly read set, and checks the log file before a start.
 */
#include "lynHeadlessOptions.h"

#include "lynCommandLine.h"
#include "lynManual.h"

#include "lynBase_Classes.h"
#include "lynBase_Helpers.h"
#include "lynBase_Runtime.h"
#include "lynEndpoint.h"
#include "lynIdAddressText.h"
#include "lynSTUN_Server.h"
#include "lynTLS_Server.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>

namespace lyn {

namespace {

// Upper bound for --watchdog, in seconds.
constexpr int32_t cMaxWatchDogSeconds = 3600;
// 2147483647 / 1000 = 2147483 seconds, so the lifetime converted to milliseconds (2147483000)
// still fits a 32-bit integer.
constexpr int32_t cMaxStaleNonce = std::numeric_limits<int32_t>::max() / 1000; // ms fit Integer

// Removes spaces, tabs, CR and LF from both ends only; blanks inside the text stay.
std::string Trim(const std::string& aText) {
  const char* blanks = " \t\r\n";
  size_t first = aText.find_first_not_of(blanks);
  // Text made only of blanks, or empty text, gives an empty string.
  if (first == std::string::npos) return "";
  size_t last = aText.find_last_not_of(blanks);
  return aText.substr(first, last - first + 1);
}

// A whole decimal number with an optional sign, spaces around it allowed.
bool TryStrToInt(const std::string& aText, int64_t& aValue) {
  // After trimming, one leading '+' is dropped; from_chars accepts a '-' but not a '+'.
  std::string t = Trim(aText);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  // Refuses a bare "+" and a doubled sign such as "++5".
  if (t.empty() || t[0] == '+') return false;
  const char* end = t.data() + t.size();
  auto [ptr, ec] = std::from_chars(t.data(), end, aValue);
  // The whole text must be consumed, so "12x" and "1 2" fail; the value must also fit int32 even
  // though it is read as int64, so "3000000000" parses but is refused.
  return ec == std::errc() && ptr == end && aValue >= std::numeric_limits<int32_t>::min() &&
         aValue <= std::numeric_limits<int32_t>::max();
}

// A whole number from aMin to aMax given to aOption, or EConvertError naming the range.
int32_t WholeNumber(const std::string& aOption, const std::string& aText, int32_t aMin,
                    int32_t aMax, const char* aUnit) {
  // Any text that is not a number, or lies outside the range, gets the same message, e.g. "0" for
  // --tcp-idle-timeout reads "... is not a whole number of seconds from 1 to 86400".
  int64_t n = 0;
  if (!TryStrToInt(aText, n) || n < aMin || n > aMax)
    throw EConvertError(aOption + ": '" + aText + "' is not a whole number of " + aUnit + " from " +
                        std::to_string(aMin) + " to " + std::to_string(aMax));
  // The cast cannot lose digits, since the value was checked against int32 bounds.
  return static_cast<int32_t>(n);
}

// The address literal aText given to aOption, IPv6 optionally in brackets, without them;
// raises EConvertError naming aOption for anything else.
std::string AddressOf(const std::string& aOption, const std::string& aText, bool* aIPv6 = nullptr) {
  // Brackets are stripped only when they sit at both ends, so "[::1" keeps its '[' and then fails
  // the IPv6 test.
  const bool bracketed = aText.size() >= 2 && aText.front() == '[' && aText.back() == ']';
  const std::string ip = bracketed ? aText.substr(1, aText.size() - 2) : aText;
  const bool v6 = !IsIPv4(ip);
  if (v6 && !IsIPv6(ip))
    throw EConvertError(aOption + ": '" + aText + "' is not an IPv4 or IPv6 address");
  // aIPv6 is optional; callers that only want the literal pass nothing.
  if (aIPv6) *aIPv6 = v6;
  return ip;
}

// "IP:PORT" or "[IPv6]:PORT", followed by ":EXTRA" when aExtra is given. Raises
// EConvertError with a message naming aOption.
void ParseEndpoint(const std::string& aOption, const std::string& aText, std::string& aIP,
                   bool& aIPv6, uint16_t& aPort, std::string* aExtra) {
  // Names the expected form in error messages, with the domain part only when one may follow.
  const std::string form = aExtra ? "IP:PORT[:DOMAIN]" : "IP:PORT";
  std::string address;
  std::string rest; // what follows the address, starting at its ':'
  // A bracketed address ends at the first ']'; whatever follows it must start with the port's
  // colon.
  if (!aText.empty() && aText.front() == '[') {
    size_t close = aText.find(']');
    if (close == std::string::npos)
      throw EConvertError(aOption + ": '" + aText + "' lacks the closing ']'");
    address = aText.substr(1, close - 1);
    rest = aText.substr(close + 1);
  } else {
    // Unbracketed text splits at the first colon, so an IPv4 address cannot contain one.
    size_t colon = aText.find(':');
    address = aText.substr(0, colon);
    if (colon != std::string::npos) rest = aText.substr(colon);
    // Refuses unbracketed IPv6: "::1:3478" fails because the text before its last colon, "::1", is
    // IPv6, and "::1" alone fails as a whole.
    size_t last = aText.rfind(':');
    if (IsIPv6(aText) || (last != std::string::npos && IsIPv6(aText.substr(0, last))))
      throw EConvertError(aOption + ": write an IPv6 address in brackets, as [::1]:3478");
  }
  if (rest.empty() || rest[0] != ':')
    throw EConvertError(aOption + ": '" + aText + "' is not of the form " + form);
  rest.erase(0, 1);
  std::string portText = rest;
  if (aExtra) {
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
      portText = rest.substr(0, colon);
      *aExtra = rest.substr(colon + 1);
      if (aExtra->empty())
        throw EConvertError(aOption + ": the domain after the port is empty in '" + aText + "'");
      if (aExtra->size() > cSTUNMaxAlternateDomainBytes)
        throw EConvertError(aOption + ": the domain must have at most " +
                            std::to_string(cSTUNMaxAlternateDomainBytes) + " bytes");
    }
  }
  // The address is checked only after the domain rules, and the port last, so the first fault in
  // that order is the one reported.
  aIP = AddressOf(aOption, address, &aIPv6);
  // StrToPort refuses values outside 0 to 65535; port 0 gets through here and callers decide on
  // it.
  aPort = StrToPort(portText);
}

// A whole number of bytes per second from 0 up, for aOption.
uint32_t ByteRate(const std::string& aOption, const std::string& aText) {
  // TryStrToInt already caps the value at int32 max, so the cast to uint32 keeps it whole.
  int64_t n = 0;
  if (!TryStrToInt(aText, n) || n < 0)
    throw EConvertError(aOption + ": '" + aText + "' is not a whole number of bytes from 0 to " +
                        std::to_string(std::numeric_limits<int32_t>::max()));
  return static_cast<uint32_t>(n);
}

// "NAME:PASSWORD" into the user table; aWhere names the source in messages.
void AddUser(std::map<std::string, std::string>& aUsers, const std::string& aEntry,
             const std::string& aWhere) {
  // Splits at the first colon, so a password may contain colons but a name cannot; "bob:" and
  // ":pw" are refused.
  size_t colon = aEntry.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == aEntry.size())
    throw EConvertError(aWhere + ": expected NAME:PASSWORD with a non-empty name and password");
  std::string name = aEntry.substr(0, colon);
  // Duplicates are refused across every source feeding the same map, e.g. a name given by --user
  // and again in a --users file.
  if (aUsers.count(name))
    throw EConvertError(aWhere + ": user '" + name + "' is given more than once");
  aUsers.emplace(name, aEntry.substr(colon + 1));
}

// Reads the whole file, then adds each meaningful line through AddUser with a file:line location
// for messages.
void ReadUsersFile(std::map<std::string, std::string>& aUsers, const std::string& aPath) {
  std::string content;
  const std::string error = ReadTextFile(aPath, content);
  if (!error.empty()) throw EConvertError("--users: " + error);
  // Counts every line, skipped ones included, so messages give the line number as it stands in the
  // file.
  int number = 0;
  for (const std::string& line : TextLines(content)) {
    ++number;
    // Blanks around an entry are not part of the name or password.
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    AddUser(aUsers, trimmed, "--users: " + aPath + ":" + std::to_string(number));
  }
}

// One or more secrets from a file, one a line; blank lines and lines starting with # are skipped.
std::vector<std::string> ReadSecretFile(const std::string& aOption, const std::string& aPath) {
  // A file that cannot be read fails with the reader's text, prefixed by the option name.
  std::string content;
  const std::string error = ReadTextFile(aPath, content);
  if (!error.empty()) throw EConvertError(aOption + ": " + error);
  std::vector<std::string> secrets;
  for (const std::string& line : TextLines(content)) {
    // Trimmed, so blanks at either end of a line are never part of a secret; an empty secret
    // cannot come from a file.
    std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    secrets.push_back(std::move(trimmed));
  }
  // A file with only blank or comment lines is an error rather than an empty list.
  if (secrets.empty()) throw EConvertError(aOption + ": '" + aPath + "' holds no secret");
  return secrets;
}

using TApply = void (*)(TlynHeadlessOptions& aOpt, const std::string& aValue);

// One option: how it reads on the command line and in --help, and what it sets. Options marked
// Server configure the server and are refused when the window is shown.
struct THeadlessOption {
  // What the shared reader and the help text take for this option.
  TlynOptionInfo Info;
  // cServer or cProgram; server options are recorded in ServerOptionsGiven when applied.
  bool Server;
  // Stores the option's value in the options, throwing EConvertError when the value is bad.
  TApply Apply;
};

// Readable names for the Server field of the table rows.
constexpr bool cServer = true;
constexpr bool cProgram = false;

// The row order is also the order of OptionInfos, and OptionOf maps a token back to its row by
// that position, so rows must not be reordered apart from their infos. --config applies nothing
// because ParseHeadlessOptions reads the file itself.
const THeadlessOption cHeadlessOptions[] = {
    {{"--headless", okFlag, "",
      LYN_WITH_WINDOW ? "run without a window (also chosen when no display is available)"
                      : "run without a window (this build has none)"},
     cProgram,
     [](TlynHeadlessOptions& o, const std::string&) { o.Headless = true; }},
    {{"--config", okValue, "FILE",
      "read options from FILE, one 'name = value' (or 'name' for\na switch) a line; options "
      "given on the command line win"},
     cProgram,
     [](TlynHeadlessOptions&, const std::string&) {}},
    {{"--check-config", okFlag, "",
      "read and check the options, the config file and the files\nthey name as a start would, "
      "bind nothing, and exit: 0 when\nall is well, 2 with the error a start would report"},
     cProgram,
     [](TlynHeadlessOptions& o, const std::string&) { o.CheckConfig = true; }},
    {{"--host", okValue, "IP", "address of the single binding (default 127.0.0.1)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) { o.Host = AddressOf("--host", v); }},
    {{"--port", okValue, "N", "port of the single binding (default 3478; 0 picks a free port)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) { o.Port = StrToPort(v); }},
    {{"--other-host", okValue, "IP",
      "with --other-port: NAT behaviour discovery on --host and\nthis address times --port and "
      "--other-port (four bindings)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       o.OtherHost = AddressOf("--other-host", v);
     }},
    {{"--other-port", okValue, "N", "the second port of NAT behaviour discovery"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       o.OtherPort = StrToPort(v);
       // Recorded separately because the port's value cannot tell a given port from none: 0 is a
       // valid port.
       o.OtherPortGiven = true;
     }},
    {{"--advertise", okValue, "IP[,OTHER_IP]",
      "behind a 1:1 NAT: the public addresses that stand for --host\nand --other-host in the "
      "answers of NAT behaviour discovery"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       // Without a comma, find gives npos and substr(0, npos) takes the whole value as the first
       // address.
       const size_t comma = v.find(',');
       const std::string first = v.substr(0, comma);
       o.Advertise = AddressOf("--advertise", first);
       // A value without a second address clears AdvertiseOther.
       o.AdvertiseOther =
           comma == std::string::npos ? "" : AddressOf("--advertise", v.substr(comma + 1));
     }},
    {{"--bind", okValue, "IP:PORT",
      "listen on this address instead of --host/--port;\nrepeatable; IPv6 as [::1]:3478"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       // Each --bind appends one binding; Bindings() uses the list in place of --host/--port.
       TlynHeadlessBinding b;
       ParseEndpoint("--bind", v, b.IP, b.IPv6, b.Port, nullptr);
       o.Binds.push_back(b);
     }},
    {{"--long-term", okFlag, "",
      "require long-term credentials (realm and nonce); needs users\nor an auth secret"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string&) { o.LongTerm = true; }},
    {{"--user", okValue, "NAME:PASSWORD", "accept this user; repeatable"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       AddUser(o.Users, v, "--user '" + v + "'");
     }},
    {{"--users", okValue, "FILE",
      "accept the users in FILE, one NAME:PASSWORD a line;\nblank lines and lines starting with # "
      "are skipped"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) { ReadUsersFile(o.Users, v); }},
    {{"--auth-secret", okValue, "SECRET",
      "accept time-limited user names EXPIRY[:NAME] whose password\nis "
      "base64(HMAC-SHA1(SECRET, user name)); repeatable"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       // Only an empty value is refused here; secrets read from a file can never be empty.
       if (v.empty()) throw EConvertError("--auth-secret: the secret must not be empty");
       o.AuthSecrets.push_back(v);
     }},
    {{"--auth-secret-file", okValue, "FILE",
      "the same with the secrets in FILE, one a line; any of them\nis accepted"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       // Appended, so file secrets and --auth-secret values all count together.
       for (std::string& secret : ReadSecretFile("--auth-secret-file", v))
         o.AuthSecrets.push_back(std::move(secret));
     }},
    {{"--nonce-secret-file", okValue, "FILE",
      "key nonces with the secrets in FILE (the first issues, any\nverifies), so that instances "
      "sharing it accept each other's\nnonces (default: a random secret made at start)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       // Replaces the list instead of appending; the first secret of the file is the one that
       // issues nonces, the others verify.
       o.NonceSecrets = ReadSecretFile("--nonce-secret-file", v);
     }},
    {{"--realm", okValue, "R", "realm of the long-term credentials (default Velmora)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       if (v.empty()) throw EConvertError("--realm: the realm must not be empty");
       // The limit counts UTF-8 characters, not bytes, and is exclusive.
       if (UTF8CharacterCount(v) >= cSTUNMaxRealmCharacters)
         throw EConvertError("--realm: the realm must have fewer than " +
                             std::to_string(cSTUNMaxRealmCharacters) + " characters");
       o.Realm = v;
     }},
    {{"--stale-nonce", okValue, "SECONDS", "lifetime of an issued nonce (default 600)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       // Accepted range 1 to cMaxStaleNonce seconds.
       int64_t n = 0;
       if (!TryStrToInt(v, n) || n < 1 || n > cMaxStaleNonce)
         throw EConvertError("--stale-nonce: '" + v +
                             "' is not a whole number of seconds from 1 to " +
                             std::to_string(cMaxStaleNonce));
       o.StaleNonce = static_cast<int32_t>(n);
     }},
    {{"--fingerprint", okFlag, "", "add FINGERPRINT to every answer"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string&) { o.Fingerprint = true; }},
    {{"--no-software", okFlag, "", "leave SOFTWARE out of the answers"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string&) { o.Software = false; }},
    {{"--answers", okValue, "minimal|full",
      "minimal (default): the mapped address alone (+FINGERPRINT\nwhen asked), no answer to "
      "bad headers, other methods;\nfull: SOFTWARE, RESPONSE-ORIGIN, OTHER-ADDRESS, error "
      "answers"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       if (v != "minimal" && v != "full")
         throw EConvertError("--answers: '" + v + "' is neither minimal nor full");
       // "minimal" sets FullAnswers back to false, so the last --answers wins.
       o.FullAnswers = v == "full";
       o.AnswersGiven = true;
     }},
    {{"--minimal-answers", okFlag, "", "the same as --answers minimal (the default)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string&) { o.MinimalAnswers = true; }},
    {{"--no-rfc3489", okFlag, "", "drop requests without the magic cookie (RFC 3489 clients)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string&) { o.ClassicRequests = false; }},
    {{"--alternate", okValue, "IP:PORT[:DOMAIN]",
      "answer every request with 300 Try Alternate naming this server"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       std::string domain;
       ParseEndpoint("--alternate", v, o.AlternateIP, o.AlternateIPv6, o.AlternatePort, &domain);
       // Port 0 passes ParseEndpoint but is refused for the alternate server.
       if (o.AlternatePort == 0) throw EConvertError("--alternate: the port must not be 0");
       // Empty when no domain follows the port.
       o.AlternateDomain = domain;
       o.Alternate = true;
     }},
    {{"--log-file", okValue, "PATH", "append every datagram received and sent to PATH"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       // The file itself is checked later, by CheckStartFiles.
       if (v.empty()) throw EConvertError("--log-file: the path must not be empty");
       o.LogFile = v;
     }},
    {{"--log-addresses", okValue, "full|masked|none",
      "how the traffic log and the printed lines show a client:\nfull (default); masked: its /24 "
      "(IPv4) or /48 (IPv6), no\nport; none: not at all"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       // Case-sensitive exact match of the three words.
       if (v == "full")
         o.LogAddresses = laFull;
       else if (v == "masked")
         o.LogAddresses = laMasked;
       else if (v == "none")
         o.LogAddresses = laNone;
       else
         throw EConvertError("--log-addresses: '" + v + "' is none of full, masked and none");
     }},
    {{"--rate-limit", okValue, "N",
      "error answers per second to one source address, with a\nburst of N; more are dropped "
      "(default 100; 0: no limit)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       int64_t n = 0;
       // Range 0 to int32 max; 0 means no limit, as the help says.
       if (!TryStrToInt(v, n) || n < 0)
         throw EConvertError("--rate-limit: '" + v +
                             "' is not a whole number of answers from 0 to " +
                             std::to_string(std::numeric_limits<int32_t>::max()));
       o.RateLimit = static_cast<uint32_t>(n);
     }},
    {{"--reflection-budget", okValue, "BYTES_PER_S",
      "answer bytes per second to one destination address; more\nare dropped (default 8000; 0: no "
      "budget)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       // 0 means no budget, as the help says.
       o.ReflectionBudget = ByteRate("--reflection-budget", v);
     }},
    {{"--reflection-budget-prefix", okValue, "BYTES_PER_S",
      "the same for all addresses of one /24 (IPv4) or /48 (IPv6)\n(default 64000; 0: no budget)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       o.ReflectionBudgetPrefix = ByteRate("--reflection-budget-prefix", v);
     }},
    {{"--metrics", okValue, "IP:PORT",
      "serve the counters at http://IP:PORT/metrics (Prometheus\ntext format); IPv6 as [::1]:9478"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       // The family flag is discarded; MetricsIP holds the literal without brackets.
       bool v6 = false;
       ParseEndpoint("--metrics", v, o.MetricsIP, v6, o.MetricsPort, nullptr);
     }},
    {{"--threads", okValue, "N",
      "listener threads per binding, each with its own socket\n(default: the number of online "
      "CPUs, 1 on a host of two or fewer)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       int64_t n = 0;
       // Range 1 to cMaxListenerThreads.
       if (!TryStrToInt(v, n) || n < 1 || n > cMaxListenerThreads)
         throw EConvertError("--threads: '" + v + "' is not a whole number from 1 to " +
                             std::to_string(cMaxListenerThreads));
       o.Threads = static_cast<int32_t>(n);
     }},
    {{"--no-tcp", okFlag, "", "answer on UDP only (default: TCP as well, on every binding)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string&) { o.TCP = false; }},
    {{"--tcp-max-connections", okValue, "N",
      "TCP connections open at once, over all bindings (default\n10000; about 320 bytes each "
      "while idle)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       // At most one million connections over all bindings.
       o.TCPMaxConnections = WholeNumber("--tcp-max-connections", v, 1, 1000000, "connections");
     }},
    {{"--tcp-max-per-source", okValue, "N",
      "TCP connections open at once from one address (default 32)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       o.TCPMaxPerSource = WholeNumber("--tcp-max-per-source", v, 1, 1000000, "connections");
     }},
    {{"--tcp-idle-timeout", okValue, "SECONDS",
      "close a TCP connection without traffic for this long\n(default 60)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       // From one second to one day (86400 s).
       o.TCPIdleTimeout = WholeNumber("--tcp-idle-timeout", v, 1, 86400, "seconds");
     }},
    {{"--proxy-protocol-from", okValue, "CIDR[,CIDR...]",
      "TCP connections from these balancers must start with a\nPROXY protocol v1 or v2 header; "
      "the client it names is\nanswered"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       std::string error;
       // ParseCIDRList fills ProxyProtocolFrom and leaves its reason in error when a range does
       // not parse.
       if (!ParseCIDRList(v, o.ProxyProtocolFrom, error))
         throw EConvertError("--proxy-protocol-from: " + error);
     }},
    {{"--tls-cert", okValue, "FILE",
      "with --tls-key: STUN over TLS on --tls-port of every\nbinding's address, with the PEM "
      "certificate (and its chain)\nin FILE; SIGHUP reads the pair again"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       // Only the path is kept here; LoadTLSCertificate reads and checks the pair after all
       // options are applied.
       if (v.empty()) throw EConvertError("--tls-cert: the path must not be empty");
       o.TLSCertFile = v;
     }},
    {{"--tls-key", okValue, "FILE", "the certificate's PEM private key (without a pass phrase)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       if (v.empty()) throw EConvertError("--tls-key: the path must not be empty");
       o.TLSKeyFile = v;
     }},
    {{"--tls-port", okValue, "N", "the TLS port (default 5349; 0 picks a free port)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) { o.TLSPort = StrToPort(v); }},
    {{"--watchdog", okValue, "SECONDS",
      "probe the first binding every SECONDS with a datagram of\nits own; a probe unanswered for "
      "3 x SECONDS restarts the\nlisteners, and /readyz answers 503 while one is late\n(default "
      "0: off)"},
     cServer,
     [](TlynHeadlessOptions& o, const std::string& v) {
       int64_t n = 0;
       // 0 turns the watchdog off; at most cMaxWatchDogSeconds.
       if (!TryStrToInt(v, n) || n < 0 || n > cMaxWatchDogSeconds)
         throw EConvertError("--watchdog: '" + v + "' is not a whole number of seconds from 0 to " +
                             std::to_string(cMaxWatchDogSeconds));
       o.WatchDog = static_cast<int32_t>(n);
     }},
    {{"--version", okFlag, "", "print the version and exit"},
     cProgram,
     [](TlynHeadlessOptions& o, const std::string&) { o.Version = true; }},
    {{"--help", okFlag, "", "print this help and exit"},
     cProgram,
     [](TlynHeadlessOptions& o, const std::string&) { o.Help = true; }},
};

// The option table as the shared reader takes it, in the order of cHeadlessOptions.
const std::vector<TlynOptionInfo>& OptionInfos() {
  // Built once on first use, from the table in its order; the reader's tokens point into this
  // vector, which OptionOf relies on.
  static const std::vector<TlynOptionInfo> infos = [] {
    std::vector<TlynOptionInfo> v;
    for (const THeadlessOption& o : cHeadlessOptions)
      v.push_back(o.Info);
    return v;
  }();
  return infos;
}

// Precondition: aToken.Info points into the vector of OptionInfos, so the pointer difference is
// the row index in cHeadlessOptions.
const THeadlessOption& OptionOf(const TlynOptionToken& aToken) {
  const std::vector<TlynOptionInfo>& infos = OptionInfos();
  return cHeadlessOptions[static_cast<size_t>(aToken.Info - infos.data())];
}

// Options that add to a list, and so may be given more than once, also in a config file.
bool Repeatable(const std::string& aName) {
  // Used by ReadConfigFile to allow several entries of these in a file; with the override rule,
  // any command-line entry of one of them drops all its file entries.
  return aName == "--bind" || aName == "--user" || aName == "--users" || aName == "--auth-secret" ||
         aName == "--auth-secret-file";
}

// Only server options are recorded in ServerOptionsGiven, so this answers only for those.
bool Given(const TlynHeadlessOptions& aOpt, const std::string& aName) {
  for (const std::string& name : aOpt.ServerOptionsGiven)
    if (name == aName) return true;
  return false;
}

// Options that contradict each other: each would otherwise be ignored without a word.
void CheckConflicts(const TlynHeadlessOptions& aOpt) {
  // With a --bind list, explicit --host or --port would have no effect, so they are refused
  // instead.
  if (!aOpt.Binds.empty())
    for (const char* single : {"--host", "--port"})
      if (Given(aOpt, single))
        throw EConvertError(std::string(single) +
                            " sets the single binding, which --bind replaces; give the address "
                            "and port with --bind alone");
  // NAT behaviour discovery puts OTHER-ADDRESS in its answers, which minimal answers leave out.
  if (aOpt.MinimalAnswers && aOpt.NATDiscovery())
    throw EConvertError("--minimal-answers leaves out OTHER-ADDRESS, which NAT behaviour "
                        "discovery (--other-host) needs in its answers");
}

// Options that make no sense in a config file.
bool CommandLineOnly(const std::string& aName) {
  // These steer reading itself or end the program, so ParseHeadlessOptions refuses them in a
  // config file.
  return aName == "--config" || aName == "--check-config" || aName == "--help" ||
         aName == "--version";
}

void Apply(TlynHeadlessOptions& aOpt, const TlynOptionToken& aToken) {
  const THeadlessOption& option = OptionOf(aToken);
  // The name is recorded before the value is applied, for Given and the --no-tcp check.
  if (option.Server) aOpt.ServerOptionsGiven.push_back(aToken.Name);
  try {
    option.Apply(aOpt, aToken.Value);
  } catch (const EConvertError& E) {
    // A token without a location keeps its message as it is; one with a location, such as a
    // config-file entry, gets it put in front.
    if (aToken.Where.empty()) throw;
    throw EConvertError(aToken.Where + ": " + E.Message());
  }
}

// The pair --other-host/--other-port and what goes with it.
void CheckNATDiscovery(const TlynHeadlessOptions& aOpt) {
  // The two options come only as a pair; OtherPortGiven, not the port's value, says whether
  // --other-port was given.
  const bool host = !aOpt.OtherHost.empty();
  if (host != aOpt.OtherPortGiven)
    throw EConvertError(host ? "--other-host needs --other-port"
                             : "--other-port needs --other-host");
  if (!host) {
    // Without discovery --advertise has nothing to stand for.
    if (!aOpt.Advertise.empty())
      throw EConvertError("--advertise needs --other-host and --other-port");
    return;
  }
  if (!aOpt.AdvertiseOther.empty()) {
    // Compared as parsed endpoints with port 0 rather than as text, so only the addresses count.
    TlynEndpoint first;
    TlynEndpoint second;
    first.Parse(aOpt.Advertise, 0);
    second.Parse(aOpt.AdvertiseOther, 0);
    if (first == second)
      throw EConvertError("--advertise: '" + aOpt.AdvertiseOther +
                          "' is the same address as the first; the two stand for two addresses");
  }
  // Discovery derives its four bindings from --host and --port, so an explicit --bind list cannot
  // go with it.
  if (!aOpt.Binds.empty())
    throw EConvertError("--other-host and --other-port listen on --host and --port; they do not "
                        "go with --bind");
  TlynEndpoint primary;
  TlynEndpoint other;
  primary.Parse(aOpt.Host, 0);
  other.Parse(aOpt.OtherHost, 0);
  // A different address length means a different family, IPv4 against IPv6.
  if (primary.AddressLength() != other.AddressLength())
    throw EConvertError("--other-host: '" + aOpt.OtherHost +
                        "' is of another family than --host '" + aOpt.Host + "'");
  if (primary == other)
    throw EConvertError("--other-host: '" + aOpt.OtherHost + "' is the same address as --host");
  // Two equal ports would make two of the four bindings the same.
  if (aOpt.OtherPort == aOpt.Port)
    throw EConvertError("--other-port: " + std::to_string(aOpt.OtherPort) +
                        " is the same port as --port");
  // Last, the server's own discovery options check the result, so the rules it enforces at start
  // fail here too; empty text means no fault.
  TlynSTUNServer_NATDiscovery_Options discovery;
  aOpt.ApplyNATDiscovery(&discovery);
  const std::string fault = discovery.CheckText();
  if (!fault.empty()) throw EConvertError("NAT behaviour discovery: " + fault);
}

// The --tls-cert/--tls-key pair, read and checked now: a pair that does not load must stop a
// start (and a reload must keep the old one) rather than leave TLS off without a word.
void LoadTLSCertificate(TlynHeadlessOptions& aOpt) {
  // Certificate and key come only as a pair, and --tls-port without them is refused.
  const bool cert = !aOpt.TLSCertFile.empty();
  const bool key = !aOpt.TLSKeyFile.empty();
  if (cert != key)
    throw EConvertError(cert ? "--tls-cert needs --tls-key" : "--tls-key needs --tls-cert");
  if (!cert) {
    if (Given(aOpt, "--tls-port")) throw EConvertError("--tls-port needs --tls-cert and --tls-key");
    return;
  }
  // Only when plain TCP is on, and port 0 is exempt because it picks a free port; Bindings()
  // covers the four discovery bindings too.
  if (aOpt.TCP && aOpt.TLSPort != 0)
    for (const TlynHeadlessBinding& b : aOpt.Bindings())
      if (b.Port == aOpt.TLSPort)
        throw EConvertError("--tls-port: " + std::to_string(aOpt.TLSPort) +
                            " is the port of a binding, where plain TCP listens; give another "
                            "port, or --no-tcp");
  std::string certificate;
  std::string privateKey;
  // Both files are read and parsed now, so a start or reload sees a bad pair as an error here.
  std::string error = ReadTextFile(aOpt.TLSCertFile, certificate);
  if (!error.empty()) throw EConvertError("--tls-cert: " + error);
  error = ReadTextFile(aOpt.TLSKeyFile, privateKey);
  if (!error.empty()) throw EConvertError("--tls-key: " + error);
  // FromPEM gives an empty certificate and fills error when the pair does not load.
  aOpt.TLSCertificate = TlynTLSCertificate::FromPEM(certificate, privateKey, error);
  if (!aOpt.TLSCertificate) {
    // The message's start picks the option to blame: one starting with "the key" or "the private
    // key" names --tls-key, and one starting with "the private key" also names the certificate
    // file; any other names --tls-cert.
    const bool keyFault = error.rfind("the key", 0) == 0 || error.rfind("the private key", 0) == 0;
    throw EConvertError(
        keyFault
            ? "--tls-key: '" + aOpt.TLSKeyFile + "': " + error +
                  (error.rfind("the private key", 0) == 0 ? " in '" + aOpt.TLSCertFile + "'" : "")
            : "--tls-cert: '" + aOpt.TLSCertFile + "': " + error);
  }
}

} // namespace

int32_t OnlineCPUs() {
  // sysconf gives -1 on failure; anything below 1 counts as one CPU.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) return 1;
  // Capped at cMaxListenerThreads, the same bound that --threads accepts.
  return n > cMaxListenerThreads ? cMaxListenerThreads : static_cast<int32_t>(n);
}

int32_t DefaultListenerThreads() {
  const int32_t cpus = OnlineCPUs();
  // 1 or 2 CPUs give one thread; 8 CPUs give 8.
  return cpus <= 2 ? 1 : cpus;
}

uint16_t StrToPort(const std::string& aText) {
  int64_t v = 0;
  // Two messages: "abc" is not an integer, while "70000" or "-1" is an integer outside 0 to 65535.
  if (!TryStrToInt(aText, v))
    throw EConvertError(Format("'%s' is not a valid integer value", aText.c_str()));
  if (v < 0 || v > 65535)
    throw EConvertError(Format("'%s' is not a valid port number (0 to 65535)", aText.c_str()));
  return static_cast<uint16_t>(v);
}

void TlynHeadlessOptions::ApplyNATDiscovery(TlynSTUNServer_NATDiscovery_Options* aOptions) const {
  // Every field is copied; the discovery fields are set even when it is off.
  aOptions->SetEnabled(NATDiscovery());
  aOptions->SetPrimaryIP(Host);
  aOptions->SetAlternateIP(OtherHost);
  aOptions->SetPrimaryPort(Port);
  aOptions->SetAlternatePort(OtherPort);
  aOptions->SetAdvertisedPrimaryIP(Advertise);
  aOptions->SetAdvertisedAlternateIP(AdvertiseOther);
}

// Precedence: NAT discovery, then the --bind list, then the single --host/--port binding.
std::vector<TlynHeadlessBinding> TlynHeadlessOptions::Bindings() const {
  if (NATDiscovery()) {
    std::vector<TlynHeadlessBinding> four;
    // Order of the four: Host:Port, Host:OtherPort, OtherHost:Port, OtherHost:OtherPort.
    for (const std::string* ip : {&Host, &OtherHost})
      for (uint16_t port : {Port, OtherPort})
        four.push_back({*ip, port, ip->find(':') != std::string::npos});
    return four;
  }
  if (!Binds.empty()) return Binds;
  TlynHeadlessBinding b;
  b.IP = Host;
  b.Port = Port;
  b.IPv6 = Host.find(':') != std::string::npos;
  return {b};
}

TlynHeadlessParseResult ParseHeadlessOptions(const std::vector<std::string>& aArgs) {
  TlynHeadlessParseResult r;
  // The arguments are kept so that a later read of the options can start from the same command
  // line.
  r.Options.Arguments = aArgs;
  try {
    const std::vector<TlynOptionInfo>& infos = OptionInfos();
    std::vector<TlynOptionToken> given;
    std::string config;
    for (size_t i = 0; i < aArgs.size(); ++i) {
      TlynOptionToken token;
      // A bad token stops parsing with the reader's message.
      const std::string error = ReadOption(infos, aArgs, i, token);
      if (!error.empty()) throw EConvertError(error);
      if (token.Name == "--config") {
        // Only one --config, with a non-empty path; its token still goes into the list, where its
        // Apply does nothing.
        if (!config.empty()) throw EConvertError("--config is given more than once");
        if (token.Value.empty()) throw EConvertError("--config: the path must not be empty");
        config = token.Value;
      }
      given.push_back(std::move(token));
    }

    // The file's entries first, without those the command line gives, which override them
    // (all entries of a repeatable option at once).
    if (!config.empty()) {
      std::vector<TlynOptionToken> fromFile;
      const std::string error = ReadConfigFile(infos, config, fromFile, Repeatable);
      if (!error.empty()) throw EConvertError(error);
      for (const TlynOptionToken& entry : fromFile) {
        // Refused even if the command line gives the same option.
        if (CommandLineOnly(entry.Name))
          throw EConvertError(entry.Where + ": " + entry.Name.substr(2) +
                              " is not allowed in a config file");
        bool overridden = false;
        // Matching by name only, so one command-line entry overrides every file entry of that
        // option.
        for (const TlynOptionToken& token : given)
          overridden = overridden || token.Name == entry.Name;
        if (!overridden) Apply(r.Options, entry);
      }
    }
    // Command-line tokens go last, in the order given.
    for (const TlynOptionToken& token : given)
      Apply(r.Options, token);

    // Cross-checks run only after everything is applied, since each one needs the final values;
    // the TLS files are read only after the discovery checks pass.
    CheckNATDiscovery(r.Options);
    LoadTLSCertificate(r.Options);
    // The connection limits and the PROXY protocol govern TLS connections too.
    if (!r.Options.TCP && !r.Options.TLS())
      for (const std::string& name : r.Options.ServerOptionsGiven)
        if (name.rfind("--tcp-", 0) == 0 || name == "--proxy-protocol-from")
          throw EConvertError(name + " sets up TCP, which --no-tcp turns off");
    CheckConflicts(r.Options);
    // Both set together cannot both hold.
    if (r.Options.MinimalAnswers && r.Options.FullAnswers)
      throw EConvertError("--minimal-answers contradicts --answers full");
    // Long-term checking with no user and no secret would accept nobody.
    if (r.Options.LongTerm && r.Options.Users.empty() && r.Options.AuthSecrets.empty())
      throw EConvertError("--long-term needs at least one user (--user NAME:PASSWORD or "
                          "--users FILE) or an auth secret (--auth-secret, --auth-secret-file); "
                          "there is no built-in password");
    // Credentials without the check would leave the server open while the operator believes
    // it closed.
    if (!r.Options.LongTerm && !r.Options.Users.empty())
      throw EConvertError("users (--user, --users) take effect only with --long-term; without "
                          "it every request is answered without a credential check");
    if (!r.Options.LongTerm && !r.Options.AuthSecrets.empty())
      throw EConvertError("auth secrets (--auth-secret, --auth-secret-file) take effect only "
                          "with --long-term; without it every request is answered without a "
                          "credential check");
    // Reached only when every check passed.
    r.Ok = true;
  } catch (const Exception& E) {
    // Any error, from parsing, a file or a check, becomes the result's text instead of leaving the
    // function.
    r.Ok = false;
    r.Error = E.Message();
  }
  return r;
}

// Returns the option names, or name groups, whose values differ between the running set and the
// one just read; options left out of the comparison, such as users and secrets, never appear.
std::vector<std::string> NotReloadedChanges(const TlynHeadlessOptions& aRunning,
                                            const TlynHeadlessOptions& aRead) {
  std::vector<std::string> changed;
  // Adds aName only when its values differ.
  const auto note = [&](const char* aName, bool aDiffers) {
    if (aDiffers) changed.emplace_back(aName);
  };
  // Compares the derived bindings, so different options giving the same bindings are not reported.
  note("--host/--port/--bind", aRunning.Bindings() != aRead.Bindings());
  note("--other-host/--other-port",
       aRunning.OtherHost != aRead.OtherHost || aRunning.OtherPort != aRead.OtherPort);
  note("--advertise",
       aRunning.Advertise != aRead.Advertise || aRunning.AdvertiseOther != aRead.AdvertiseOther);
  note("--long-term", aRunning.LongTerm != aRead.LongTerm);
  note("--realm", aRunning.Realm != aRead.Realm);
  note("--stale-nonce", aRunning.StaleNonce != aRead.StaleNonce);
  note("--fingerprint", aRunning.Fingerprint != aRead.Fingerprint);
  note("--no-software", aRunning.Software != aRead.Software);
  note("--minimal-answers", aRunning.MinimalAnswers != aRead.MinimalAnswers);
  note("--alternate", aRunning.Alternate != aRead.Alternate ||
                          aRunning.AlternateIP != aRead.AlternateIP ||
                          aRunning.AlternatePort != aRead.AlternatePort ||
                          aRunning.AlternateDomain != aRead.AlternateDomain);
  note("--log-file", aRunning.LogFile != aRead.LogFile);
  note("--log-addresses", aRunning.LogAddresses != aRead.LogAddresses);
  note("--rate-limit", aRunning.RateLimit != aRead.RateLimit);
  note("--metrics",
       aRunning.MetricsIP != aRead.MetricsIP || aRunning.MetricsPort != aRead.MetricsPort);
  note("--threads", aRunning.Threads != aRead.Threads);
  note("--no-tcp", aRunning.TCP != aRead.TCP);
  note("--tls-cert/--tls-key (TLS on or off)", aRunning.TLS() != aRead.TLS());
  // The port counts only when TLS is on in both; turning TLS on or off is reported by the line
  // above instead.
  note("--tls-port", aRunning.TLS() && aRead.TLS() && aRunning.TLSPort != aRead.TLSPort);
  return changed;
}

std::string StartFailureLine(const std::string& aWhere, const std::string& aReason) {
  // E.g. a reason "N\r\ntext" becomes "N: text"; an empty reason leaves no trailing colon.
  std::string why = aReason;
  // Socket errors put a line break between their number and the system's text.
  for (size_t at; (at = why.find("\r\n")) != std::string::npos;)
    why.replace(at, 2, ": ");
  return "#exception: Could not start the server on " + aWhere + (why.empty() ? "" : ": " + why);
}

// Returns empty text when the log file can be opened, or no log file is set, and the message
// otherwise. With aCreate false the file is not made; a missing file then passes when its folder
// can be written and searched.
std::string CheckStartFiles(const TlynHeadlessOptions& aOptions, bool aCreate) {
  if (aOptions.LogFile.empty()) return {};
  // Opened as the server opens it, and never through a link planted in its place; a check makes
  // no missing file: its folder must let it be made.
  const std::string& path = aOptions.LogFile;
  // O_NOFOLLOW makes a symbolic link in the last path element fail with ELOOP; the mode 0644
  // matters only when O_CREAT makes the file.
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | (aCreate ? O_CREAT : 0);
  int fd = open(path.c_str(), flags, 0644);
  if (fd >= 0) {
    close(fd);
    return {};
  }
  int err = errno;
  // A missing file on a check is tested through its folder: "log" gives ".", "/log" gives "/",
  // "/var/log/x" gives "/var/log".
  if (err == ENOENT && !aCreate) {
    const size_t slash = path.rfind('/');
    const std::string folder =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (access(folder.c_str(), W_OK | X_OK) == 0) return {};
    // The folder's failure is then the one reported.
    err = errno;
  }
  // ELOOP gets a message of its own; any other error gets the system's text.
  return "--log-file: cannot open '" + path + "': " +
         (err == ELOOP ? "it is a symbolic link, which is not followed; name the file itself"
                       : std::strerror(err));
}

// The span views the static vector of OptionInfos, which lives until the program ends.
std::span<const TlynOptionInfo> HeadlessOptionTable() {
  return OptionInfos();
}

// The manual's fields in order; the closing predicate is true for options allowed in a config
// file, the same rule ParseHeadlessOptions enforces.
TlynManual HeadlessManual() {
  return {
      "lynstun",
      "STUN server",
      "[--headless] [--config FILE] [options]\n--check-config [--config FILE] [options]",
      "lynstun answers STUN Binding requests on UDP, TCP and TLS: plain Binding service, long-term "
      "credentials (fixed users or time-limited names from a shared secret, with stateless "
      "nonces), NAT behaviour discovery on two addresses and two ports, and 300 Try "
      "Alternate.\n\nWith a display it opens its window (the package lynstun-window); "
      "with --headless, or when no display is available, it runs without one and writes "
      "its log to standard output. SIGINT or SIGTERM stops it; SIGHUP re-reads the users, "
      "the secrets, the TLS certificate and key and the config file, and reopens the traffic "
      "log.\n\nUnder a service "
      "manager it tells when it listens (sd_notify READY=1) and pings the watchdog. With "
      "--metrics IP:PORT it serves /metrics (Prometheus text format), /healthz (200 while "
      "the main loop runs) and /readyz (200 while every binding listens, else 503 with the "
      "reason).",
      OptionInfos(),
      "0 after a clean stop, and for --check-config when the configuration is good.\n\n1 "
      "when the server cannot start (an address cannot be bound) or a file it needs cannot "
      "be read at run time.\n\n2 for a bad option or value, or a config, users or secret "
      "file that does not read; the message names the option, file and line.",
      "/etc/lynstun/lynstun.conf: the config file the service reads "
      "(lynstun.service).\n\n/usr/lib/systemd/system/lynstun.service: the unit, disabled "
      "until enabled with systemctl enable --now lynstun; systemctl reload lynstun runs "
      "lynstun --check-config first, then sends SIGHUP.",
      "lynstun.conf(5), lynstun-client(1), lynstun-bench(1)",
      [](const char* aName) { return !CommandLineOnly(aName); }};
}

// The text depends on whether this build has a window; the option table follows from the same
// infos as the manual.
std::string HeadlessUsage() {
  std::ostringstream s;
  s << "Usage: lynstun [--headless] [options]\n"
       "Starts the STUN server lynstun "
    << cLynVersion << ". ";
  // The window build says options other than --help and --version apply only without a window.
  if (LYN_WITH_WINDOW)
    s << "With a display it opens its window; with --headless, or\n"
         "when no display is available, it runs without one and writes its log to standard "
         "output.\n";
  else
    s << "This build has no window: it always runs headless\n"
         "and writes its log to standard output. ";
  s << "SIGINT or SIGTERM stops it; SIGHUP re-reads the users, the secrets and the "
       "config\nfile.\n\n";
  s << (LYN_WITH_WINDOW ? "Options (headless only, except --help and --version):\n" : "Options:\n");
  s << FormatOptionTable(OptionInfos(), 30);
  return s.str();
}

} // namespace lyn
