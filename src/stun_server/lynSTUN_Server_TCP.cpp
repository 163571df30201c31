// The STUN server's stream transport: starting it on the bindings, and the entry point of a
// message that arrived on a connection.
#include "lynSTUN_Server.h"

#include "lynSTUN_TCP.h"
#include "lynUDP_Server.h"

namespace lyn {

void TlynSTUNServer_Base::SetTCPOptions(const TlynSTUNServer_TCP_Options* aValue) {
  FTCPOptions->Assign(aValue);
}

std::vector<TlynEndpoint> TlynSTUNServer_Base::TCPEndpoints() const {
  std::lock_guard<std::mutex> hold(FTCPLock);
  return FTCPServer ? FTCPServer->BoundEndpoints() : std::vector<TlynEndpoint>();
}

TlynTCPCounters TlynSTUNServer_Base::TCPCounters() const {
  std::lock_guard<std::mutex> hold(FTCPLock);
  return FTCPServer ? FTCPServer->Counters() : TlynTCPCounters();
}

bool TlynSTUNServer_Base::StartTCP(bool aReport) {
  std::vector<TlynTCPBinding> bindings;
  const TIdSocketHandles* handles = FUDPServer->Bindings();
  for (int i = 0; i < handles->Count(); ++i) {
    TlynTCPBinding binding;
    binding.Endpoint.FromSockAddr(handles->Items(i)->LocalAddr().Addr);
    bindings.push_back(binding);
  }
  std::string error;
  {
    std::lock_guard<std::mutex> hold(FTCPLock);
    // Kept across activations, so that its counters keep counting.
    if (!FTCPServer) {
      FTCPServer = std::make_unique<TlynTCPServer>();
      FTCPServer->OnMessage = [this](TlynTCPConnection& Connection, const uint8_t* aData,
                                     size_t aSize) { OnTCPMessage(Connection, aData, aSize); };
      FTCPServer->OnError = [this](const std::string& aText) {
        DoSTUNException(ElynSTUNServerException("TCP: " + aText));
      };
    }
    if (FTCPServer->Start(bindings, FTCPOptions->ServerOptions(ListenerThreads()), error))
      return true;
  }
  if (aReport) DoSTUNException(ElynSTUNServerException(error));
  return false;
}

void TlynSTUNServer_Base::OnTCPMessage(TlynTCPConnection& Connection, const uint8_t* aData,
                                       size_t aSize) {
  TlynSTUNTCPPeer peer(Connection, FUDPServer->TrafficLogWriter());
  peer.MsgRead().assign(aData, aData + aSize);
  if (peer.LogFile()) peer.LogData(peer.MsgRead());
  try {
    DoReadData(&peer, peer.MsgRead());
  } catch (const Exception& E) {
    DoSTUNException(ElynSTUNClientException(peer.Transport(), Connection.Remote(), E.Message()));
  }
}

} // namespace lyn
