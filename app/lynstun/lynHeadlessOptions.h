// The command line of the lynstun program: the texts it accepts, turned into settings without
// starting anything, so that every rule can be checked on its own. The same port rule serves
// the window's port box.
#pragma once

#include "lynEndpoint.h"
#include "lynManual.h"

#include <cstdint>
#include <memory>
#include <span>
#include <map>
#include <string>
#include <vector>

namespace lyn {

class TlynSTUNServer_NATDiscovery_Options;
class TlynTLSCertificate;

// Exit status of the program for a value it cannot use.
inline constexpr int cExitBadValue = 2;

// The port box's text as a port number. Raises EConvertError "'%s' is not a valid integer value"
// for text that is no integer, and EConvertError "'%s' is not a valid port number (0 to 65535)"
// for an integer outside the port range (it would otherwise be cut to its low 16 bits and bind
// a port nobody asked for). Spaces around the digits are allowed.
uint16_t StrToPort(const std::string& aText);

// Default reflection budgets, in answer bytes per second (docs/security.md has the arithmetic).
inline constexpr uint32_t cDefaultReflectionBudget = 8000;
inline constexpr uint32_t cDefaultReflectionBudgetPrefix = 64000;

// Largest --threads value: far more listener threads per binding than any host has cores.
inline constexpr int32_t cMaxListenerThreads = 1024;

// The number of online CPUs, at least 1.
int32_t OnlineCPUs();
// The default of --threads: the online CPUs, but one on a host of two or fewer, where a second
// listener competes with the system's own network work for the same cores and answers fewer
// (measured in docs/performance.md).
int32_t DefaultListenerThreads();

// One local address the server listens on.
struct TlynHeadlessBinding {
  std::string IP;
  uint16_t Port = 0;
  bool IPv6 = false;
  bool operator==(const TlynHeadlessBinding&) const = default;
};

struct TlynHeadlessOptions {
  bool Headless = false;
  bool Help = false;
  bool Version = false;
  bool CheckConfig = false; // --check-config: check everything a start checks, then exit

  std::string Host = "127.0.0.1";
  uint16_t Port = 3478;
  std::vector<TlynHeadlessBinding> Binds; // --bind; when empty, Host:Port is the one binding

  // NAT behaviour discovery (--other-host, --other-port): Host and OtherHost times Port and
  // OtherPort. Advertise and AdvertiseOther (--advertise) stand for Host and OtherHost in the
  // answers when not empty.
  std::string OtherHost;
  uint16_t OtherPort = 0;
  bool OtherPortGiven = false;
  std::string Advertise;
  std::string AdvertiseOther;
  bool NATDiscovery() const { return !OtherHost.empty(); }
  // Copies the values above into the server's options (switching the mode on or off).
  void ApplyNATDiscovery(TlynSTUNServer_NATDiscovery_Options* aOptions) const;

  bool LongTerm = false;
  std::map<std::string, std::string> Users; // name -> password
  // Secrets of time-limited credentials (--auth-secret, --auth-secret-file); any is accepted.
  std::vector<std::string> AuthSecrets;
  // Secrets the stateless nonces are keyed with (--nonce-secret-file): the first issues, any
  // verifies. Empty: the program makes a random one at start.
  std::vector<std::string> NonceSecrets;
  std::string Realm = "Velmora";
  int32_t StaleNonce = 600;

  bool Fingerprint = false;
  bool Software = true;
  // --answers: minimal (the default) answers with no more than the protocol needs and stays
  // silent to what the server does not serve; full gives the component's answers (SOFTWARE,
  // RESPONSE-ORIGIN, OTHER-ADDRESS, error answers to bad headers and other methods).
  bool FullAnswers = false;
  bool AnswersGiven = false;
  // --minimal-answers, kept as another name of --answers minimal.
  bool MinimalAnswers = false;
  // --no-rfc3489: requests without the magic cookie are dropped.
  bool ClassicRequests = true;

  bool Alternate = false;
  std::string AlternateIP;
  uint16_t AlternatePort = 3478;
  bool AlternateIPv6 = false;
  std::string AlternateDomain;

  std::string LogFile; // empty: no traffic log
  // --log-addresses: how the traffic log and the lines the program prints show a client's
  // address (full, masked to its /24 or /48 without the port, or none).
  TlynLogAddresses LogAddresses = laFull;

  // Error answers per second per source address (--rate-limit); 0 turns the limit off.
  uint32_t RateLimit = 100;
  // Answer bytes per second to one destination address and to one /24 or /48
  // (--reflection-budget, --reflection-budget-prefix); 0 turns each off.
  uint32_t ReflectionBudget = cDefaultReflectionBudget;
  uint32_t ReflectionBudgetPrefix = cDefaultReflectionBudgetPrefix;
  // --metrics IP:PORT: where the metrics page is served; off while MetricsIP is empty.
  std::string MetricsIP;
  uint16_t MetricsPort = 0;
  // Listener threads per binding, each on its own socket of the binding's address.
  int32_t Threads = DefaultListenerThreads();

  // STUN over TCP on every binding (--no-tcp turns it off) and its limits.
  bool TCP = true;
  int32_t TCPMaxConnections = 10000;
  int32_t TCPMaxPerSource = 32;
  int32_t TCPIdleTimeout = 60; // seconds
  // --proxy-protocol-from: balancers whose TCP connections start with a PROXY header.
  std::vector<TlynCIDR> ProxyProtocolFrom;
  // STUN over TLS (--tls-cert, --tls-key) on TLSPort of every binding's address. The pair is
  // read and checked with the options, so a start, --check-config and a reload refuse a bad one.
  std::string TLSCertFile;
  std::string TLSKeyFile;
  uint16_t TLSPort = 5349;
  std::shared_ptr<const TlynTLSCertificate> TLSCertificate;
  bool TLS() const { return TLSCertificate != nullptr; }
  // --watchdog: seconds between two probes of the first binding; 0: no watchdog.
  int32_t WatchDog = 0;

  // The arguments these options were read from, to read them again on SIGHUP.
  std::vector<std::string> Arguments;

  // The options given that configure the server (all but --headless, --help and --version).
  // The window has its own boxes for these, so they are refused when the window is shown.
  std::vector<std::string> ServerOptionsGiven;

  // The bindings the server gets: the --bind list, or Host:Port, or the four addresses of NAT
  // behaviour discovery.
  std::vector<TlynHeadlessBinding> Bindings() const;
};

struct TlynHeadlessParseResult {
  bool Ok = false;
  std::string Error; // one line, without the program's name
  TlynHeadlessOptions Options;
};

// Parses the arguments after the program's name. Options take their value as the next argument
// or after "=" (--port=3478). Reads the --config file, whose entries give way to the options on
// the command line (every entry of a name the command line gives), and the users and secret
// files. Errors in the config file name the file and line. Never throws.
TlynHeadlessParseResult ParseHeadlessOptions(const std::vector<std::string>& aArgs);

// The settings a reload does not put in force (it reloads users and secrets only) that differ
// between the running options and those read again, by their option names.
std::vector<std::string> NotReloadedChanges(const TlynHeadlessOptions& aRunning,
                                            const TlynHeadlessOptions& aRead);

// The log line of a start that could not bind: "#exception: Could not start the server on " and
// aWhere, then ": " and aReason (the server's ActivationError) when there is one, on one line.
std::string StartFailureLine(const std::string& aWhere, const std::string& aReason);

// The --help text.
std::string HeadlessUsage();

// The option table behind the parser and --help, and the manual page made from it.
std::span<const TlynOptionInfo> HeadlessOptionTable();
TlynManual HeadlessManual();

// What a start checks beyond the options: that the traffic log can be opened for appending,
// not through a symbolic link. A start (aCreate) makes a missing file; a check creates nothing
// and binds nothing. Returns the message a start prints (without the program's name), or an
// empty text.
std::string CheckStartFiles(const TlynHeadlessOptions& aOptions, bool aCreate);

} // namespace lyn
