// STUN over TCP for the STUN server: the options of its stream transport, and the peer a
// message that arrived on a connection is processed with. The peer stands in for the datagram
// peer of the UDP path (same addresses, same processing steps); its Transport is trpTCP and its
// answers are queued on the connection, behind the answers to earlier requests.
#pragma once

#include "lynBase_Runtime.h"
#include "lynEndpoint.h"
#include "lynTCP_Server.h"
#include "lynTLS_Server.h"
#include "lynUDP_Classes.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace lyn {

// Defaults of the stream transport, fit for a public server (see docs/security.md).
inline constexpr int32_t cSTUNTCPDefaultMaxConnections = 10000;
inline constexpr int32_t cSTUNTCPDefaultMaxPerSource = 32;
inline constexpr int32_t cSTUNTCPDefaultIdleTimeout = 60;       // seconds
inline constexpr int32_t cSTUNTCPDefaultMessageDeadline = 5000; // milliseconds
inline constexpr int32_t cSTUNTCPDefaultSendQueueLimit = 16384; // bytes

// TCPOptions of the server. Read when the server is activated.
class TlynSTUNServer_TCP_Options : public TPersistent {
public:
  void Assign(const TPersistent* Source) override;

  // Listens on TCP as well, on every binding's address and port. Off by default: the component
  // answers on UDP unless asked.
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  int32_t MaxConnections() const { return FMaxConnections; }
  void SetMaxConnections(int32_t aValue) { FMaxConnections = aValue; }
  int32_t MaxPerSource() const { return FMaxPerSource; }
  void SetMaxPerSource(int32_t aValue) { FMaxPerSource = aValue; }
  // Seconds a connection may stay without a byte in or out.
  int32_t IdleTimeout() const { return FIdleTimeout; }
  void SetIdleTimeout(int32_t aValue) { FIdleTimeout = aValue; }
  // Milliseconds to finish a message (or the PROXY header) once its first byte arrived.
  int32_t MessageDeadline() const { return FMessageDeadline; }
  void SetMessageDeadline(int32_t aValue) { FMessageDeadline = aValue; }
  // Unsent answer bytes a connection may hold before it is closed.
  int32_t SendQueueLimit() const { return FSendQueueLimit; }
  void SetSendQueueLimit(int32_t aValue) { FSendQueueLimit = aValue; }
  // Balancers whose connections start with a PROXY protocol header (v1 or v2).
  const std::vector<TlynCIDR>& ProxyProtocolFrom() const { return FProxyProtocolFrom; }
  void SetProxyProtocolFrom(const std::vector<TlynCIDR>& aValue) { FProxyProtocolFrom = aValue; }

  // The transport's options, with aThreads event threads.
  TlynTCPServerOptions ServerOptions(int32_t aThreads) const;

private:
  bool FEnabled = false;
  int32_t FMaxConnections = cSTUNTCPDefaultMaxConnections;
  int32_t FMaxPerSource = cSTUNTCPDefaultMaxPerSource;
  int32_t FIdleTimeout = cSTUNTCPDefaultIdleTimeout;
  int32_t FMessageDeadline = cSTUNTCPDefaultMessageDeadline;
  int32_t FSendQueueLimit = cSTUNTCPDefaultSendQueueLimit;
  std::vector<TlynCIDR> FProxyProtocolFrom;
};

// Defaults of STUN over TLS (see docs/security.md).
inline constexpr uint16_t cSTUNTLSDefaultPort = 5349;
inline constexpr int32_t cSTUNTLSDefaultMaxHandshakes = 1000;
inline constexpr int32_t cSTUNTLSDefaultMaxHandshakesPerSource = 16;
inline constexpr int32_t cSTUNTLSDefaultHandshakeDeadline = 10000; // milliseconds

// TLSOptions of the server: STUN over TLS on the stream transport, with the certificate the
// server is given (SetTLSCertificate). Read when the server is activated.
class TlynSTUNServer_TLS_Options : public TPersistent {
public:
  void Assign(const TPersistent* Source) override;

  // Listens for TLS on Port of every binding's address. It needs a certificate; it works
  // without TCPOptions.Enabled too (TLS alone), under the connection limits of TCPOptions.
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  // 0 lets the system pick (TLSEndpoints tells which).
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t aValue) { FPort = aValue; }
  // Handshakes in progress at once, over all bindings and from one source address.
  int32_t MaxHandshakes() const { return FMaxHandshakes; }
  void SetMaxHandshakes(int32_t aValue) { FMaxHandshakes = aValue; }
  int32_t MaxHandshakesPerSource() const { return FMaxHandshakesPerSource; }
  void SetMaxHandshakesPerSource(int32_t aValue) { FMaxHandshakesPerSource = aValue; }
  // Milliseconds from accept (PROXY header included) to the end of the handshake.
  int32_t HandshakeDeadline() const { return FHandshakeDeadline; }
  void SetHandshakeDeadline(int32_t aValue) { FHandshakeDeadline = aValue; }

  TlynTLSLimits Limits() const { return {FMaxHandshakes, FMaxHandshakesPerSource}; }

private:
  bool FEnabled = false;
  uint16_t FPort = cSTUNTLSDefaultPort;
  int32_t FMaxHandshakes = cSTUNTLSDefaultMaxHandshakes;
  int32_t FMaxHandshakesPerSource = cSTUNTLSDefaultMaxHandshakesPerSource;
  int32_t FHandshakeDeadline = cSTUNTLSDefaultHandshakeDeadline;
};

// The peer of one message received on a connection. Lives for that message, on the
// connection's thread.
class TlynSTUNTCPPeer : public TlynUDPSocket {
public:
  // Takes the connection's client and local address (those of a trusted PROXY header).
  TlynSTUNTCPPeer(TlynTCPConnection& aConnection, TlynIdUDPLogFile* aLogFile);

  using TlynUDPSocket_Base::WriteData;
  // Logs the answer and queues it on the connection.
  void WriteData(const TlynBytes& aValue) override;

  TlynTCPConnection& Connection() const { return FConnection; }

protected:
  // The traffic log names the transport: "Sent TCP ..." / "Recv TCP ...".
  void LogSentText(const std::string& aText) override;
  void LogReceivedText(const std::string& aText) override;

private:
  TlynTCPConnection& FConnection;
};

} // namespace lyn
