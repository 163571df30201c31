/*
 * Holds the TCP and TLS option objects, each copied field by field in Assign. ServerOptions turns
 * the TCP options into the stream transport's settings, converting units on the way. The peer for
 * one TCP message takes the client and local addresses from its connection, marks itself trpTCP,
 * and sends each answer it writes on that connection. Its log lines carry a "TCP " prefix.
 */
#include "lynSTUN_TCP.h"

namespace lyn {

// Another object of the same class has all seven fields copied. Any other source goes to the base
// Assign.
void TlynSTUNServer_TCP_Options::Assign(const TPersistent* Source) {
  if (const auto* source = dynamic_cast<const TlynSTUNServer_TCP_Options*>(Source)) {
    FEnabled = source->FEnabled;
    FMaxConnections = source->FMaxConnections;
    FMaxPerSource = source->FMaxPerSource;
    FIdleTimeout = source->FIdleTimeout;
    FMessageDeadline = source->FMessageDeadline;
    FSendQueueLimit = source->FSendQueueLimit;
    FProxyProtocolFrom = source->FProxyProtocolFrom;
    return;
  }
  TPersistent::Assign(Source);
}

TlynTCPServerOptions TlynSTUNServer_TCP_Options::ServerOptions(int32_t aThreads) const {
  TlynTCPServerOptions options;
  options.Threads = aThreads;
  options.MaxConnections = FMaxConnections;
  options.MaxPerSource = FMaxPerSource;
  // Converts seconds to milliseconds and saturates: 60 gives 60000, while anything above 2147483
  // gives INT32_MAX instead of overflowing.
  options.IdleTimeoutMs = FIdleTimeout > INT32_MAX / 1000 ? INT32_MAX : FIdleTimeout * 1000;
  options.MessageDeadlineMs = FMessageDeadline;
  // A negative limit becomes 0.
  options.SendQueueLimit = static_cast<size_t>(FSendQueueLimit > 0 ? FSendQueueLimit : 0);
  options.ProxyFrom = FProxyProtocolFrom;
  return options;
}

void TlynSTUNServer_TLS_Options::Assign(const TPersistent* Source) {
  if (const auto* source = dynamic_cast<const TlynSTUNServer_TLS_Options*>(Source)) {
    FEnabled = source->FEnabled;
    FPort = source->FPort;
    FMaxHandshakes = source->FMaxHandshakes;
    FMaxHandshakesPerSource = source->FMaxHandshakesPerSource;
    FHandshakeDeadline = source->FHandshakeDeadline;
    return;
  }
  TPersistent::Assign(Source);
}

namespace {

// Fills the text form and the byte form from the same endpoint, so the two agree.
void FillAddress(const TlynEndpoint& aEndpoint, TlynAddressBytes& aBytes, std::string& aText) {
  aText = aEndpoint.IPText();
  // The byte form is filled from the endpoint's address bytes and length, after the text is set.
  aBytes.Set(aText, aEndpoint.Address(), aEndpoint.AddressLength());
}

} // namespace

TlynSTUNTCPPeer::TlynSTUNTCPPeer(TlynTCPConnection& aConnection, TlynIdUDPLogFile* aLogFile)
    : FConnection(aConnection) {
  const TlynEndpoint& remote = aConnection.Remote();
  const TlynEndpoint& local = aConnection.Local();
  FillAddress(remote, FIPBytes, FIP);
  FPort = remote.Port();
  // Any family other than IPv6 counts as IPv4.
  FIPVersion = remote.Family() == Id_IPv6 ? ipV6 : ipV4;
  FillAddress(local, FLocalIPBytes, FLocalIP);
  FLocalPort = local.Port();
  FLogFile = aLogFile;
  SetTransport(trpTCP);
}

void TlynSTUNTCPPeer::WriteData(const TlynBytes& aValue) {
  // The answer is logged before it is queued on the connection.
  TlynUDPSocket_Base::WriteData(aValue); // the log line
  FConnection.Send(aValue.data(), aValue.size());
}

void TlynSTUNTCPPeer::LogSentText(const std::string& aText) {
  // Adds the "TCP " prefix so the traffic log names the transport.
  TlynUDPSocket_Base::LogSentText("TCP " + aText);
}

void TlynSTUNTCPPeer::LogReceivedText(const std::string& aText) {
  TlynUDPSocket_Base::LogReceivedText("TCP " + aText);
}

} // namespace lyn
