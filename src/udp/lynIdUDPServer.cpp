#include "lynIdUDPServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <typeinfo>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace lyn {

namespace {

// Claims the bound address of ABinding for this process: an abstract local socket named after
// it, which a second claim of the same address fails to bind (in any process of the network
// namespace) and which the system frees when the process ends. Returns its handle; raises
// EIdCouldNotBindSocket when the address is claimed already.
TIdStackSocketHandle ClaimAddress(const TIdSocketHandle& ABinding) {
  const std::string name = "lynstun/udp/" + ABinding.IP() + "/" + std::to_string(ABinding.Port());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A leading zero byte puts the name in the abstract namespace: no file, nothing left behind.
  const size_t count = std::min(name.size(), sizeof(address.sun_path) - 1);
  std::memcpy(address.sun_path + 1, name.data(), count);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) RaiseSocketError(errno);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + count);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    // Another server of this namespace serves the address: for the operator, a port in use.
    throw EIdCouldNotBindSocket(std::string(RSCouldNotBindSocket) + " " +
                                SocketErrorText(EADDRINUSE));
  }
  return fd;
}

// Binds a socket of ABinding's address alone (no SO_REUSEPORT) and lets it go again: the
// system's verdict on whether a server may listen there. A socket joining a SO_REUSEPORT group
// bypasses it: beside another server's wildcard binding of the same port, for one.
void ProbeAddress(const TIdSocketHandle& ABinding, TIdReuseSocket AReuse) {
  TIdSocketHandle probe;
  probe.SetIPVersion(ABinding.IPVersion());
  probe.SetIP(ABinding.IP());
  probe.SetPort(ABinding.Port());
  probe.SetReuseSocket(AReuse);
  probe.AllocateSocket(Id_SOCK_DGRAM);
  probe.Bind(); // throws as the binding itself would; the socket closes with the probe
}

} // namespace

// ---- TIdUDPListenerThread ------------------------------------------------------------------

TIdUDPListenerThread::TIdUDPListenerThread(TIdUDPServer* AOwner, TIdSocketHandle* ABinding)
    : TIdThread(true, true, ""), FBinding(ABinding), FServer(AOwner) {}

TIdUDPListenerThread::~TIdUDPListenerThread() {
  EndThread();
}

std::unique_ptr<TIdUDPListenerThread> TIdUDPListenerThread::Create(TIdUDPServer* AOwner,
                                                                   TIdSocketHandle* ABinding) {
  return std::make_unique<TIdUDPListenerThread>(AOwner, ABinding);
}

void TIdUDPListenerThread::UDPRead() {
  FServer->FireUDPRead(this, FContext.Data(), FBinding);
}

void TIdUDPListenerThread::UDPException() {
  FServer->FireUDPException(this, FBinding, FCurrentException, FCurrentExceptionClass);
}

void TIdUDPListenerThread::Dispatch(void (TIdUDPListenerThread::*aMethod)()) {
  if (FServer->ThreadedEvent())
    (this->*aMethod)();
  else
    Synchronize([this, aMethod] { (this->*aMethod)(); });
}

void TIdUDPListenerThread::ReportFailure(std::string aMessage, std::string aClassName) {
  FCurrentException = std::move(aMessage);
  FCurrentExceptionClass = std::move(aClassName);
  Dispatch(&TIdUDPListenerThread::UDPException);
}

void TIdUDPListenerThread::RunOnce() {
  // A failure of the wait itself (the socket is gone) is not caught: it ends the thread.
  if (IdWaitReadable(FBinding->Handle(), AcceptWait(), FServer->WakeHandle()) != wrReadable) return;
  // Take every datagram that is waiting before polling again, each handed on in arrival order.
  // One receive call brings a batch of them, which saves a system call per datagram under load.
  while (!Stopped()) {
    size_t count = 0;
    try {
      const size_t capacity = static_cast<size_t>(std::max(0, FServer->BufferSize()));
      count = FBinding->ReceiveBatch(FContext, capacity);
    } catch (const Exception& E) {
      ReportFailure(E.Message(), E.ClassName());
      continue;
    } catch (const std::exception& E) {
      ReportFailure(E.what(), ClassNameOf(typeid(E)));
      continue;
    }
    if (count == 0) return;
    // A batch that was not full emptied the socket: the next readiness wait sees anything that
    // arrives from now on, so an extra receive that would find nothing is saved.
    const bool drained = count < FContext.Size();
    // Every step is guarded: a failure is reported and the listener goes on.
    const auto guarded = [this](auto&& aStep) {
      try {
        aStep();
      } catch (const Exception& E) {
        ReportFailure(E.Message(), E.ClassName());
      } catch (const std::exception& E) {
        // A handler's foreign error must not end the listener either.
        ReportFailure(E.what(), ClassNameOf(typeid(E)));
      }
    };
    // The answers composed on this thread for the batch leave together, with one system call.
    FBinding->HoldSends(FContext);
    try {
      for (size_t i = 0; i < count && !Stopped(); ++i)
        guarded([this, i] {
          FBinding->TakeDatagram(FContext, i);
          Dispatch(&TIdUDPListenerThread::UDPRead);
        });
    } catch (...) {
      // What ends the thread still lets the answers out and ends the holding.
      FBinding->SendHeld(FContext, nullptr);
      throw;
    }
    FBinding->SendHeld(FContext, [this](const TIdSockAddr&, const Exception& E) {
      ReportFailure(E.Message(), E.ClassName());
    });
    if (drained) return;
  }
}

void TIdUDPListenerThread::AfterPass() {
  FBinding->CloseSocket();
}

// ---- TIdUDPServer --------------------------------------------------------------------------

TIdUDPServer::TIdUDPServer(TComponent* AOwner)
    : TIdUDPBase(AOwner), FBindings(std::make_unique<TIdSocketHandles>()),
      FThreadClass(&TIdUDPListenerThread::Create) {}

TIdUDPServer::~TIdUDPServer() {
  TIdUDPServer::ReleaseBindings();
  FBindings.reset();
}

void TIdUDPServer::SetThreadClass(TIdUDPListenerThreadClass AValue) {
  FThreadClass =
      AValue ? std::move(AValue) : TIdUDPListenerThreadClass(&TIdUDPListenerThread::Create);
}

bool TIdUDPServer::Active() const {
  if (TIdUDPBase::Active()) return true;
  const TIdSocketHandle* current = FCurrentBinding.load();
  return current && current->HandleAllocated();
}

TIdSocketHandle* TIdUDPServer::Binding() {
  if (!FCurrentBinding.load()) {
    // Serialises activation against a concurrent activation or deactivation.
    TlynLock lock(FListenerThreadsLock);
    if (!FCurrentBinding.load()) Activate();
  }
  return FCurrentBinding.load();
}

void TIdUDPServer::Activate() {
  if (FBindings->Count() == 0) {
    TIdSocketHandle* first = FBindings->Add();
    first->SetIPVersion(FIPVersion);
    const TIdIPVersion other = FIPVersion == Id_IPv4 ? Id_IPv6 : Id_IPv4;
    if (IsIPVersionSupported(other)) FBindings->Add()->SetIPVersion(other);
  }
  const int count = FBindings->Count();
  const int threads = ListenerThreads();
  // The sockets each listener thread receives on, binding by binding.
  std::vector<TIdSocketHandle*> sockets;
  sockets.reserve(static_cast<size_t>(count) * static_cast<size_t>(threads));
  FThreadSocketsUsed = 0;

  // A further socket of ABinding's bound address in its SO_REUSEPORT group.
  const auto addSocket = [this, &sockets](TIdSocketHandle* ABinding) {
    if (FThreadSocketsUsed == FThreadSockets.size())
      FThreadSockets.push_back(std::make_unique<TIdSocketHandle>());
    TIdSocketHandle* socket = FThreadSockets[FThreadSocketsUsed++].get();
    socket->CloseSocket();
    socket->SetIPVersion(ABinding->IPVersion());
    socket->SetIP(ABinding->IP());
    socket->SetPort(ABinding->Port());
    socket->SetReuseSocket(ABinding->ReuseSocket());
    socket->SetBroadcastEnabled(false);
    socket->AllocateSocket(Id_SOCK_DGRAM);
    socket->SetSockOpt(SOL_SOCKET, SO_REUSEPORT, 1);
    socket->Bind();
    if (ABinding->ReceivesDestination()) socket->SetReceivesDestination(true);
    sockets.push_back(socket);
  };

  int i = 0;
  try {
    for (; i < count; ++i) {
      TIdSocketHandle* binding = FBindings->Items(i);
      if (threads > 1 && binding->Port() != 0)
        ProbeAddress(*binding,
                     FReuseSocket != rsOSDependent ? FReuseSocket : binding->ReuseSocket());
      binding->AllocateSocket(Id_SOCK_DGRAM);
      if (FReuseSocket != rsOSDependent) binding->SetReuseSocket(FReuseSocket);
      if (threads > 1) binding->SetSockOpt(SOL_SOCKET, SO_REUSEPORT, 1);
      FireBeforeBind(binding);
      binding->Bind();
      // The group is open to any socket of the same user: the claim makes a second server of
      // ours fail here, as it would on a socket bound alone.
      if (threads > 1) FClaims.push_back(ClaimAddress(*binding));
      // A binding to every address learns which one each datagram reached, so that its answer
      // leaves from there: a client (or its NAT) drops an answer from any other address.
      if (binding->IsWildcard()) binding->SetReceivesDestination(true);
      sockets.push_back(binding);
      for (int t = 1; t < threads; ++t)
        addSocket(binding);
    }
  } catch (...) {
    // Roll back, newest first. The failing binding's own socket goes too: nothing uses it.
    for (int j = std::min(i, count - 1); j >= 0; --j)
      FBindings->Items(j)->CloseSocket();
    ReleaseThreadSockets();
    throw;
  }

  try {
    FireAfterBind();
    if (!FWake) FWake = std::make_unique<TIdWakeEvent>();
    FWake->Reset();
    FBindings->SetInUse(true);
    for (size_t k = 0; k < sockets.size(); ++k) {
      std::unique_ptr<TIdUDPListenerThread> thread = FThreadClass(this, sockets[k]);
      if (!thread) throw EInvalidOperation("ThreadClass gave no listener thread");
      const size_t binding = k / static_cast<size_t>(threads) + 1;
      const size_t number = k % static_cast<size_t>(threads) + 1;
      thread->SetName(Name() + " Listener #" + std::to_string(binding) +
                      (number > 1 ? "." + std::to_string(number) : ""));
      FListenerThreads.push_back(std::move(thread));
      FListenerThreads.back()->Start();
    }
  } catch (...) {
    // No half-active listener: what was started is stopped and every socket closed.
    StopListeners();
    throw;
  }
  FCurrentBinding.store(FBindings->Items(0));
  ApplyBroadcastFlag();
}

void TIdUDPServer::StopListeners() {
  TlynLock lock(FListenerThreadsLock);
  // Ask every listener to stop first, then wake them all at once: each is back from its
  // readiness wait at once instead of after its AcceptWait.
  for (const auto& thread : FListenerThreads) {
    thread->Stop();
    thread->Terminate(); // also ends one that was never started
  }
  if (FWake) FWake->Signal();
  while (!FListenerThreads.empty()) {
    // Out of the list before the wait, which serves the main thread's queue and so may run a
    // call that deactivates again.
    std::unique_ptr<TIdUDPListenerThread> thread = std::move(FListenerThreads.front());
    FListenerThreads.erase(FListenerThreads.begin());
    thread->WaitFor();
    // Closed only once the listener has ended, so its descriptor cannot be reused beneath a
    // wait or receive still under way.
    thread->Binding()->CloseSocket();
  }
  for (int i = 0; i < FBindings->Count(); ++i)
    FBindings->Items(i)->CloseSocket();
  ReleaseThreadSockets();
  if (FWake) FWake->Reset();
  FBindings->SetInUse(false);
}

void TIdUDPServer::ReleaseThreadSockets() {
  for (size_t k = 0; k < FThreadSocketsUsed; ++k)
    FThreadSockets[k]->CloseSocket();
  FThreadSocketsUsed = 0;
  for (const TIdStackSocketHandle claim : FClaims)
    ::close(claim);
  FClaims.clear();
}

bool TIdUDPServer::IsListenerSocket(const TIdSocketHandle* ABinding) const {
  if (!ABinding) return false;
  if (FBindings->IndexOf(ABinding) >= 0) return true;
  return std::any_of(FThreadSockets.begin(), FThreadSockets.end(),
                     [ABinding](const auto& aSocket) { return aSocket.get() == ABinding; });
}

void TIdUDPServer::ReleaseBindings() {
  TlynLock lock(FListenerThreadsLock);
  if (FListenerThreads.empty() && !FCurrentBinding.load()) return;
  StopListeners();
  FCurrentBinding.store(nullptr);
}

void TIdUDPServer::ApplyBroadcastFlag() {
  if (!FCurrentBinding.load()) return;
  for (int i = 0; i < FBindings->Count(); ++i)
    FBindings->Items(i)->SetBroadcastEnabled(FBroadcastEnabled);
  for (size_t k = 0; k < FThreadSocketsUsed; ++k)
    FThreadSockets[k]->SetBroadcastEnabled(FBroadcastEnabled);
}

void TIdUDPServer::SendBuffer(TIdSocketHandle* ABinding, const std::string& AHost, uint16_t APort,
                              TIdIPVersion AIPVersion, const TlynBytes& ABuffer) {
  if (!ABinding) {
    SendBuffer(AHost, APort, AIPVersion, ABuffer);
    return;
  }
  // A peer's address is a literal: read once into the socket address, without resolving.
  TIdSockAddr address;
  if (!AHost.empty() && MakeSockAddr(AHost, APort, AIPVersion, address)) {
    SendBuffer(ABinding, address, ABuffer);
    return;
  }
  const std::string ip = ResolveHost(AHost, AIPVersion);
  if (!IsListenerSocket(ABinding)) RaiseSocketError(EBADF);
  ABinding->SendTo(ip, APort, ABuffer, AIPVersion);
}

void TIdUDPServer::SendBuffer(TIdSocketHandle* ABinding, const TIdSockAddr& AAddr,
                              const TlynBytes& ABuffer) {
  if (!IsListenerSocket(ABinding)) RaiseSocketError(EBADF);
  ABinding->SendTo(AAddr, ABuffer.data(), ABuffer.size());
}

void TIdUDPServer::SendBuffer(TIdSocketHandle* ABinding, const TIdSockAddr& AAddr,
                              const uint8_t* ASource, size_t ASourceCount,
                              const TlynBytes& ABuffer) {
  if (!IsListenerSocket(ABinding)) RaiseSocketError(EBADF);
  ABinding->SendFrom(AAddr, ASource, ASourceCount, ABuffer.data(), ABuffer.size());
}

void TIdUDPServer::FireBeforeBind(TIdSocketHandle* ABinding) {
  if (OnBeforeBind) OnBeforeBind(ABinding);
}

void TIdUDPServer::FireAfterBind() {
  if (OnAfterBind) OnAfterBind(this);
}

void TIdUDPServer::FireUDPException(TIdUDPListenerThread* AThread, TIdSocketHandle* ABinding,
                                    const std::string& AMessage,
                                    const std::string& AExceptionClass) {
  if (OnUDPException) OnUDPException(AThread, ABinding, AMessage, AExceptionClass);
}

void TIdUDPServer::FireUDPRead(TIdUDPListenerThread* AThread, const TlynBytes& AData,
                               TIdSocketHandle* ABinding) {
  if (OnUDPRead) OnUDPRead(AThread, AData, ABinding);
}

} // namespace lyn
