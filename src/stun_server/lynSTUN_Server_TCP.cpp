// The STUN server's stream transport: starting it on the bindings, and the entry point of a
// message that arrived on a connection.
#include "lynSTUN_Server.h"

#include "lynSTUN_TCP.h"
#include "lynUDP_Server.h"

#include <algorithm>

namespace lyn {

void TlynSTUNServer_Base::SetTCPOptions(const TlynSTUNServer_TCP_Options* aValue) {
  FTCPOptions->Assign(aValue);
}

// Bound endpoints list the plain TCP bindings first and the TLS ones after them, so the first
// FTCPPlainBindings entries are plain; the count is clamped to the list size, e.g. 2 plain with
// only 1 bound endpoint yields that 1.
std::vector<TlynEndpoint> TlynSTUNServer_Base::TCPEndpoints() const {
  std::lock_guard<std::mutex> hold(FTCPLock);
  if (!FTCPServer) return {};
  const std::vector<TlynEndpoint>& bound = FTCPServer->BoundEndpoints();
  return {bound.begin(),
          bound.begin() + static_cast<ptrdiff_t>(std::min(FTCPPlainBindings, bound.size()))};
}

// Returns whatever follows the plain prefix, e.g. 2 plain out of 5 bound yields the last 3; empty
// when no server exists.
std::vector<TlynEndpoint> TlynSTUNServer_Base::TLSEndpoints() const {
  std::lock_guard<std::mutex> hold(FTCPLock);
  if (!FTCPServer) return {};
  const std::vector<TlynEndpoint>& bound = FTCPServer->BoundEndpoints();
  return {bound.begin() + static_cast<ptrdiff_t>(std::min(FTCPPlainBindings, bound.size())),
          bound.end()};
}

void TlynSTUNServer_Base::SetTLSOptions(const TlynSTUNServer_TLS_Options* aValue) {
  FTLSOptions->Assign(aValue);
}

void TlynSTUNServer_Base::SetTLSCertificate(
    std::shared_ptr<const TlynTLSCertificate> aCertificate) {
  FTLSCertificates->Set(std::move(aCertificate));
}

std::shared_ptr<const TlynTLSCertificate> TlynSTUNServer_Base::TLSCertificate() const {
  return FTLSCertificates->Current();
}

TlynTLSCounters TlynSTUNServer_Base::TLSCounters() const {
  std::lock_guard<std::mutex> hold(FTCPLock);
  return FTLSServer ? FTLSServer->Counters() : TlynTLSCounters();
}

TlynTCPCounters TlynSTUNServer_Base::TCPCounters() const {
  std::lock_guard<std::mutex> hold(FTCPLock);
  return FTCPServer ? FTCPServer->Counters() : TlynTCPCounters();
}

// Returns false, and reports only when aReport is set, if TLS lacks a certificate or the listener
// fails to start.
bool TlynSTUNServer_Base::StartTCP(bool aReport) {
  std::vector<TlynTCPBinding> bindings;
  std::vector<TlynEndpoint> addresses; // of the bindings, each once
  const TIdSocketHandles* handles = FUDPServer->Bindings();
  for (int i = 0; i < handles->Count(); ++i) {
    TlynTCPBinding binding;
    // Each plain TCP binding reuses the exact address and port of a UDP binding.
    binding.Endpoint.FromSockAddr(handles->Items(i)->LocalAddr().Addr);
    if (FTCPOptions->Enabled()) bindings.push_back(binding);
    TlynEndpoint address = binding.Endpoint;
    // TLS listens on the same IPs but on its own port, so UDP bindings that differ only by port
    // collapse into one address, e.g. :3478 and :3479 on one IP with TLS port 5349 give a single
    // :5349 entry.
    address.SetPort(FTLSOptions->Port());
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(address);
  }
  // Captured before TLS bindings are appended, which keeps the plain entries as the prefix that
  // TCPEndpoints and TLSEndpoints split on.
  const size_t plain = bindings.size();
  const bool tls = FTLSOptions->Enabled();
  std::string error;
  // Checked before anything is built or started, so a missing certificate leaves the running state
  // untouched.
  if (tls && !FTLSCertificates->Current()) {
    if (aReport)
      DoSTUNException(ElynSTUNServerException("TLS is enabled, but no certificate is set"));
    return false;
  }
  TlynTCPServerOptions options = FTCPOptions->ServerOptions(ListenerThreads());
  options.SettleDeadlineMs = FTLSOptions->HandshakeDeadline();
  {
    std::lock_guard<std::mutex> hold(FTCPLock);
    if (tls) {
      // Made again when its limits change; its counters start anew then.
      if (!FTLSServer || !FTLSServer->SameLimits(FTLSOptions->Limits()))
        FTLSServer = std::make_shared<TlynTLSServer>(FTLSCertificates, FTLSOptions->Limits());
      for (const TlynEndpoint& address : addresses) {
        TlynTCPBinding binding;
        binding.Endpoint = address;
        binding.Filter = FTLSServer->Factory();
        bindings.push_back(binding);
      }
    }
    // Updated under the same lock as the endpoint queries, so they never see a new count with an
    // old server.
    FTCPPlainBindings = plain;
    // Kept across activations, so that its counters keep counting.
    if (!FTCPServer) {
      FTCPServer = std::make_unique<TlynTCPServer>();
      // Handlers are attached only when the server is first created; they capture this and route
      // every message and error back into this object.
      FTCPServer->OnMessage = [this](TlynTCPConnection& Connection, const uint8_t* aData,
                                     size_t aSize) { OnTCPMessage(Connection, aData, aSize); };
      FTCPServer->OnError = [this](const std::string& aText) {
        DoSTUNException(ElynSTUNServerException("TCP: " + aText));
      };
    }
    if (FTCPServer->Start(bindings, FTCPOptions->ServerOptions(ListenerThreads()), error))
      return true;
  }
  // The error is reported after the lock is released.
  if (aReport) DoSTUNException(ElynSTUNServerException(error));
  return false;
}

void TlynSTUNServer_Base::OnTCPMessage(TlynTCPConnection& Connection, const uint8_t* aData,
                                       size_t aSize) {
  // A fresh peer wraps the connection for each message, holding its own copy of the bytes.
  TlynSTUNTCPPeer peer(Connection, FUDPServer->TrafficLogWriter());
  peer.MsgRead().assign(aData, aData + aSize);
  if (peer.LogFile()) peer.LogData(peer.MsgRead());
  // Caught exceptions are reported with the remote address, so one bad message does not escape
  // into the TCP server's callback.
  try {
    DoReadData(&peer, peer.MsgRead());
  } catch (const Exception& E) {
    DoSTUNException(
        ElynSTUNServerException("TCP " + Connection.Remote().Text() + ": " + E.Message()));
  }
}

} // namespace lyn
