#include "lynSTUN_TCP.h"

namespace lyn {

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
  options.IdleTimeoutMs = FIdleTimeout > INT32_MAX / 1000 ? INT32_MAX : FIdleTimeout * 1000;
  options.MessageDeadlineMs = FMessageDeadline;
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

TlynSTUNTCPPeer::TlynSTUNTCPPeer(TlynTCPConnection& aConnection, TwsTransport aTransport,
                                 TlynIdUDPLogFile* aLogFile)
    : FConnection(aConnection) {
  SetRemoteEndpoint(aConnection.Remote());
  SetLocalEndpoint(aConnection.Local());
  FLogFile = aLogFile;
  SetTransport(aTransport);
}

void TlynSTUNTCPPeer::WriteData(const TlynBytes& aValue) {
  TlynUDPSocket_Base::WriteData(aValue); // the log line
  FConnection.Send(aValue.data(), aValue.size());
}

} // namespace lyn
