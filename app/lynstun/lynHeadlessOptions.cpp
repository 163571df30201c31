#include "lynHeadlessOptions.h"

#include "lynCommandLine.h"

#include "lynBase_Classes.h"
#include "lynBase_Runtime.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>

namespace lyn {

namespace {

constexpr int32_t cMaxStaleNonce = std::numeric_limits<int32_t>::max() / 1000; // ms fit Integer

std::string Trim(const std::string& aText) {
  const char* blanks = " \t\r\n";
  size_t first = aText.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  size_t last = aText.find_last_not_of(blanks);
  return aText.substr(first, last - first + 1);
}

// A whole decimal number with an optional sign, spaces around it allowed.
bool TryStrToInt(const std::string& aText, int64_t& aValue) {
  std::string t = Trim(aText);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty() || t[0] == '+') return false;
  const char* end = t.data() + t.size();
  auto [ptr, ec] = std::from_chars(t.data(), end, aValue);
  return ec == std::errc() && ptr == end && aValue >= std::numeric_limits<int32_t>::min() &&
         aValue <= std::numeric_limits<int32_t>::max();
}

bool IsIPv4(const std::string& aText) {
  in_addr a;
  return inet_pton(AF_INET, aText.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& aText) {
  in6_addr a;
  return inet_pton(AF_INET6, aText.c_str(), &a) == 1;
}

// An address literal, IPv6 optionally in brackets. False for anything else.
bool ParseAddress(std::string aText, std::string& aIP, bool& aIPv6) {
  if (aText.size() >= 2 && aText.front() == '[' && aText.back() == ']')
    aText = aText.substr(1, aText.size() - 2);
  if (IsIPv4(aText)) {
    aIP = aText;
    aIPv6 = false;
    return true;
  }
  if (IsIPv6(aText)) {
    aIP = aText;
    aIPv6 = true;
    return true;
  }
  return false;
}

// "IP:PORT" or "[IPv6]:PORT", followed by ":EXTRA" when aExtra is given. Raises
// EConvertError with a message naming aOption.
void ParseEndpoint(const std::string& aOption, const std::string& aText, std::string& aIP,
                   bool& aIPv6, uint16_t& aPort, std::string* aExtra) {
  const std::string form = aExtra ? "IP:PORT[:DOMAIN]" : "IP:PORT";
  std::string address;
  std::string rest; // what follows the address, starting at its ':'
  if (!aText.empty() && aText.front() == '[') {
    size_t close = aText.find(']');
    if (close == std::string::npos)
      throw EConvertError(aOption + ": '" + aText + "' lacks the closing ']'");
    address = aText.substr(1, close - 1);
    rest = aText.substr(close + 1);
  } else {
    size_t colon = aText.find(':');
    address = aText.substr(0, colon);
    if (colon != std::string::npos) rest = aText.substr(colon);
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
    }
  }
  bool v6 = false;
  if (address.empty() || !ParseAddress(address, aIP, v6))
    throw EConvertError(aOption + ": '" + address + "' is not an IPv4 or IPv6 address");
  aIPv6 = v6;
  aPort = StrToPort(portText);
}

// "NAME:PASSWORD" into the user table; aWhere names the source in messages.
void AddUser(std::map<std::string, std::string>& aUsers, const std::string& aEntry,
             const std::string& aWhere) {
  size_t colon = aEntry.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == aEntry.size())
    throw EConvertError(aWhere + ": expected NAME:PASSWORD with a non-empty name and password");
  std::string name = aEntry.substr(0, colon);
  if (aUsers.count(name))
    throw EConvertError(aWhere + ": user '" + name + "' is given more than once");
  aUsers.emplace(name, aEntry.substr(colon + 1));
}

void ReadUsersFile(std::map<std::string, std::string>& aUsers, const std::string& aPath) {
  std::ifstream in(aPath);
  if (!in) {
    int err = errno;
    throw EConvertError("--users: cannot read '" + aPath + "': " + std::strerror(err));
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    AddUser(aUsers, line, "--users: " + aPath + ":" + std::to_string(number));
  }
  if (in.bad()) throw EConvertError("--users: error while reading '" + aPath + "'");
}

const TlynOptionInfo cOptions[] = {
    {"--headless", okFlag, "",
     LYN_WITH_WINDOW ? "run without a window (also chosen when no display is available)"
                     : "run without a window (this build has none)"},
    {"--host", okValue, "IP", "address of the single binding (default 127.0.0.1)"},
    {"--port", okValue, "N", "port of the single binding (default 3478; 0 picks a free port)"},
    {"--bind", okValue, "IP:PORT",
     "listen on this address instead of --host/--port;\nrepeatable; IPv6 as [::1]:3478"},
    {"--long-term", okFlag, "", "require long-term credentials (realm and nonce); needs users"},
    {"--user", okValue, "NAME:PASSWORD", "accept this user; repeatable"},
    {"--users", okValue, "FILE",
     "accept the users in FILE, one NAME:PASSWORD a line;\nblank lines and lines starting with # "
     "are skipped"},
    {"--realm", okValue, "R", "realm of the long-term credentials (default Velmora)"},
    {"--stale-nonce", okValue, "SECONDS", "lifetime of an issued nonce (default 600)"},
    {"--fingerprint", okFlag, "", "add FINGERPRINT to every answer"},
    {"--no-software", okFlag, "", "leave SOFTWARE out of the answers"},
    {"--minimal-answers", okFlag, "",
     "answer with the mapped address alone: no SOFTWARE,\nRESPONSE-ORIGIN, SOURCE-ADDRESS or "
     "OTHER-ADDRESS"},
    {"--alternate", okValue, "IP:PORT[:DOMAIN]",
     "answer every request with 300 Try Alternate naming this server"},
    {"--log-file", okValue, "PATH", "append every datagram received and sent to PATH"},
    {"--threads", okValue, "N",
     "listener threads per binding (default: the number of\nonline CPUs; the server runs one per "
     "binding for now)"},
    {"--version", okFlag, "", "print the version and exit"},
    {"--help", okFlag, "", "print this help and exit"},
};

void Apply(TlynHeadlessOptions& aOpt, const std::string& aName, const std::string& aValue) {
  if (aName == "--headless") {
    aOpt.Headless = true;
    return;
  }
  if (aName == "--help") {
    aOpt.Help = true;
    return;
  }
  if (aName == "--version") {
    aOpt.Version = true;
    return;
  }
  aOpt.ServerOptionsGiven.push_back(aName);
  if (aName == "--host") {
    std::string ip;
    bool v6 = false;
    if (!ParseAddress(aValue, ip, v6))
      throw EConvertError("--host: '" + aValue + "' is not an IPv4 or IPv6 address");
    aOpt.Host = ip;
  } else if (aName == "--port") {
    aOpt.Port = StrToPort(aValue);
  } else if (aName == "--bind") {
    TlynHeadlessBinding b;
    ParseEndpoint(aName, aValue, b.IP, b.IPv6, b.Port, nullptr);
    aOpt.Binds.push_back(b);
  } else if (aName == "--long-term") {
    aOpt.LongTerm = true;
  } else if (aName == "--user") {
    AddUser(aOpt.Users, aValue, "--user '" + aValue + "'");
  } else if (aName == "--users") {
    ReadUsersFile(aOpt.Users, aValue);
  } else if (aName == "--realm") {
    if (aValue.empty()) throw EConvertError("--realm: the realm must not be empty");
    aOpt.Realm = aValue;
  } else if (aName == "--stale-nonce") {
    int64_t v = 0;
    if (!TryStrToInt(aValue, v) || v < 1 || v > cMaxStaleNonce)
      throw EConvertError("--stale-nonce: '" + aValue +
                          "' is not a whole number of seconds from 1 to " +
                          std::to_string(cMaxStaleNonce));
    aOpt.StaleNonce = static_cast<int32_t>(v);
  } else if (aName == "--fingerprint") {
    aOpt.Fingerprint = true;
  } else if (aName == "--no-software") {
    aOpt.Software = false;
  } else if (aName == "--minimal-answers") {
    aOpt.MinimalAnswers = true;
  } else if (aName == "--alternate") {
    std::string domain;
    ParseEndpoint(aName, aValue, aOpt.AlternateIP, aOpt.AlternateIPv6, aOpt.AlternatePort, &domain);
    if (aOpt.AlternatePort == 0) throw EConvertError("--alternate: the port must not be 0");
    aOpt.AlternateDomain = domain;
    aOpt.Alternate = true;
  } else if (aName == "--threads") {
    int64_t v = 0;
    if (!TryStrToInt(aValue, v) || v < 1 || v > cMaxListenerThreads)
      throw EConvertError("--threads: '" + aValue + "' is not a whole number from 1 to " +
                          std::to_string(cMaxListenerThreads));
    aOpt.Threads = static_cast<int32_t>(v);
  } else if (aName == "--log-file") {
    if (aValue.empty()) throw EConvertError("--log-file: the path must not be empty");
    aOpt.LogFile = aValue;
  }
}

} // namespace

int32_t OnlineCPUs() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) return 1;
  return n > cMaxListenerThreads ? cMaxListenerThreads : static_cast<int32_t>(n);
}

uint16_t StrToPort(const std::string& aText) {
  int64_t v = 0;
  if (!TryStrToInt(aText, v))
    throw EConvertError(Format("'%s' is not a valid integer value", aText.c_str()));
  if (v < 0 || v > 65535)
    throw EConvertError(Format("'%s' is not a valid port number (0 to 65535)", aText.c_str()));
  return static_cast<uint16_t>(v);
}

std::vector<TlynHeadlessBinding> TlynHeadlessOptions::Bindings() const {
  if (!Binds.empty()) return Binds;
  TlynHeadlessBinding b;
  b.IP = Host;
  b.Port = Port;
  b.IPv6 = Host.find(':') != std::string::npos;
  return {b};
}

TlynHeadlessParseResult ParseHeadlessOptions(const std::vector<std::string>& aArgs) {
  TlynHeadlessParseResult r;
  try {
    for (size_t i = 0; i < aArgs.size(); ++i) {
      TlynOptionToken token;
      const std::string error = ReadOption(cOptions, aArgs, i, token);
      if (!error.empty()) throw EConvertError(error);
      Apply(r.Options, token.Name, token.Value);
    }
    if (r.Options.LongTerm && r.Options.Users.empty())
      throw EConvertError("--long-term needs at least one user (--user NAME:PASSWORD or "
                          "--users FILE); there is no built-in password");
    r.Ok = true;
  } catch (const Exception& E) {
    r.Ok = false;
    r.Error = E.Message();
  }
  return r;
}

std::string HeadlessUsage() {
  std::ostringstream s;
  s << "Usage: lynstun [--headless] [options]\n"
       "Starts the STUN server lynstun "
    << cLynVersion << ". ";
  if (LYN_WITH_WINDOW)
    s << "With a display it opens its window; with --headless, or\n"
         "when no display is available, it runs without one and writes its log to standard "
         "output.\nSIGINT or SIGTERM stops it.\n\nOptions (headless only, except --help and "
         "--version):\n";
  else
    s << "This build has no window: it always runs headless\n"
         "and writes its log to standard output. SIGINT or SIGTERM stops it.\n\nOptions:\n";
  s << FormatOptionTable(cOptions, 30);
  return s.str();
}

} // namespace lyn
