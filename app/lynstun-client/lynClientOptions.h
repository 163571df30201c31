// The command line of lynstun-client: HOST[:PORT] [--user NAME --password PASS] [--fingerprint]
// [--rto MS] [--ipv6] [--tcp | --tls [--ca FILE | --insecure]] [--nat], or --help.
#pragma once

#include "lynManual.h"

#include <cstdint>
#include <string>
#include <vector>

namespace lyn {

struct TlynClientOptions {
  std::string Host;
  uint16_t Port = 3478;
  std::string Username;
  std::string Password;
  bool HasCredentials = false;
  bool Fingerprint = false;
  // First retransmission time-out in milliseconds.
  int32_t RTO = 500;
  bool IPv6 = false;
  // Binding over one TCP connection instead of UDP datagrams.
  bool Tcp = false;
  // Binding over TLS on one TCP connection (port 5349 unless given); the server's certificate
  // is checked against CAFile (empty: the system's store) and the host name unless Insecure.
  bool Tls = false;
  std::string CAFile;
  bool Insecure = false;
  // Classify the NAT instead of asking once.
  bool Nat = false;
  bool Help = false;
};

// Reads the arguments after the program name. False with a message in aError when they are not
// usable; with --help only Help is set and the rest is not checked.
bool ParseClientOptions(const std::vector<std::string>& aArgs, TlynClientOptions& aOptions,
                        std::string& aError);

// Splits "host", "host:port", "[v6]" or "[v6]:port"; a text with more than one colon and no
// brackets is an IPv6 address without a port. False with a message for an empty host or a port
// that is not 1..65535.
bool SplitHostPort(const std::string& aText, std::string& aHost, uint16_t& aPort, bool& aHasPort,
                   std::string& aError);

// The usage text --help prints.
std::string ClientUsage();

// The manual page's content, with the option table behind the parser and --help.
TlynManual ClientManual();

} // namespace lyn
