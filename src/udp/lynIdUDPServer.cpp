#include "lynIdUDPServer.h"

#include <algorithm>
#include <typeinfo>

namespace lyn {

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
    for (size_t i = 0; i < count && !Stopped(); ++i)
      guarded([this, i] {
        FBinding->TakeDatagram(FContext, i);
        Dispatch(&TIdUDPListenerThread::UDPRead);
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

  int i = 0;
  try {
    for (; i < count; ++i) {
      TIdSocketHandle* binding = FBindings->Items(i);
      binding->AllocateSocket(Id_SOCK_DGRAM);
      if (FReuseSocket != rsOSDependent) binding->SetReuseSocket(FReuseSocket);
      FireBeforeBind(binding);
      binding->Bind();
      // A binding to every address learns which one each datagram reached, so that its answer
      // leaves from there: a client (or its NAT) drops an answer from any other address.
      if (binding->IsWildcard()) binding->SetReceivesDestination(true);
    }
  } catch (...) {
    // Roll back, newest first. The failing binding's own socket goes too: nothing uses it.
    for (int j = std::min(i, count - 1); j >= 0; --j)
      FBindings->Items(j)->CloseSocket();
    throw;
  }

  try {
    FireAfterBind();
    if (!FWake) FWake = std::make_unique<TIdWakeEvent>();
    FWake->Reset();
    FBindings->SetInUse(true);
    for (i = 0; i < count; ++i) {
      std::unique_ptr<TIdUDPListenerThread> thread = FThreadClass(this, FBindings->Items(i));
      if (!thread) throw EInvalidOperation("ThreadClass gave no listener thread");
      thread->SetName(Name() + " Listener #" + std::to_string(i + 1));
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
  if (FWake) FWake->Reset();
  FBindings->SetInUse(false);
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
  if (FBindings->IndexOf(ABinding) < 0) RaiseSocketError(EBADF);
  ABinding->SendTo(ip, APort, ABuffer, AIPVersion);
}

void TIdUDPServer::SendBuffer(TIdSocketHandle* ABinding, const TIdSockAddr& AAddr,
                              const TlynBytes& ABuffer) {
  if (!ABinding || FBindings->IndexOf(ABinding) < 0) RaiseSocketError(EBADF);
  ABinding->SendTo(AAddr, ABuffer.data(), ABuffer.size());
}

void TIdUDPServer::SendBuffer(TIdSocketHandle* ABinding, const TIdSockAddr& AAddr,
                              const uint8_t* ASource, size_t ASourceCount,
                              const TlynBytes& ABuffer) {
  if (!ABinding || FBindings->IndexOf(ABinding) < 0) RaiseSocketError(EBADF);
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
