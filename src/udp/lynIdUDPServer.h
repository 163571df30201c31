// The multi-binding UDP listener: TIdUDPServer opens one datagram socket per binding and runs
// one TIdUDPListenerThread per binding, which hands every datagram with its binding to the
// owner through OnUDPRead and receive failures through OnUDPException. TlynIdUDPServer is the
// inner listener of the system's UDP server component.
#pragma once

#include "lynBase_Locks.h"
#include "lynBase_Runtime.h"
#include "lynBase_Threads.h"
#include "lynIdStack.h"
#include "lynIdUDPBase.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lyn {

class TIdUDPServer;
class TIdUDPListenerThread;

using TIdSocketHandleEvent = std::function<void(TIdSocketHandle* AHandle)>;
using TUDPReadEvent = std::function<void(TIdUDPListenerThread* AThread, const TlynBytes& AData,
                                         TIdSocketHandle* ABinding)>;
// AExceptionClass is the class name of the failure ("EIdSocketError").
using TIdUDPExceptionEvent =
    std::function<void(TIdUDPListenerThread* AThread, TIdSocketHandle* ABinding,
                       const std::string& AMessage, const std::string& AExceptionClass)>;
// The listener class instantiated per binding: makes a suspended listener thread.
using TIdUDPListenerThreadClass = std::function<std::unique_ptr<TIdUDPListenerThread>(
    TIdUDPServer* AOwner, TIdSocketHandle* ABinding)>;

// The listener thread of one binding. Each step waits up to AcceptWait ms for its socket (or
// for the server's wake-up at deactivation), then receives every datagram that is waiting, a
// batch per receive call, and hands each on in arrival order.
class TIdUDPListenerThread : public TIdThread {
public:
  // Created suspended, looping, without a name.
  TIdUDPListenerThread(TIdUDPServer* AOwner, TIdSocketHandle* ABinding);
  ~TIdUDPListenerThread() override;

  // The class's "virtual constructor", the default ThreadClass.
  static std::unique_ptr<TIdUDPListenerThread> Create(TIdUDPServer* AOwner,
                                                      TIdSocketHandle* ABinding);

  int AcceptWait() const { return FAcceptWait.load(); }
  void SetAcceptWait(int AValue) { FAcceptWait.store(AValue); }
  TIdSocketHandle* Binding() const { return FBinding; }
  TIdUDPServer* Server() const { return FServer; }
  // The receive context of this listener: the datagram being handed on, its sender, and what
  // the owner keeps from one datagram to the next. Used only on this thread.
  TIdReceiveContext& Context() { return FContext; }

  // Hand the current datagram / failure to the server (FireUDPRead / FireUDPException).
  void UDPRead();
  void UDPException();

protected:
  void RunOnce() override;
  // Closes the binding's socket when the loop ends (closing is idempotent).
  void AfterPass() override;

private:
  // Runs aMethod here or, without ThreadedEvent, on the main thread while this thread waits.
  void Dispatch(void (TIdUDPListenerThread::*aMethod)());
  void ReportFailure(std::string aMessage, std::string aClassName);

  TIdSocketHandle* FBinding;
  std::atomic<int> FAcceptWait{1000};
  TIdReceiveContext FContext;
  std::string FCurrentException;
  std::string FCurrentExceptionClass;
  TIdUDPServer* FServer;
};

class TIdUDPServer : public TIdUDPBase {
public:
  explicit TIdUDPServer(TComponent* AOwner = nullptr);
  ~TIdUDPServer() override;

  // Reads true while a design-time request is pending or the first binding is open.
  bool Active() const override;
  // The first binding while active; activates when there is none. Sends without a binding of
  // their own go through it.
  TIdSocketHandle* Binding() override;
  // The first binding while active, nil while inactive; never activates.
  TIdSocketHandle* CurrentBinding() const { return FCurrentBinding.load(); }

  TIdSocketHandles* Bindings() const { return FBindings.get(); }
  // Copies the items of AValue.
  void SetBindings(const TIdSocketHandles* AValue) { FBindings->Assign(AValue); }
  uint16_t DefaultPort() const { return FBindings->DefaultPort(); }
  void SetDefaultPort(uint16_t AValue) { FBindings->SetDefaultPort(AValue); }
  bool ThreadedEvent() const { return FThreadedEvent.load(); }
  void SetThreadedEvent(bool AValue) { FThreadedEvent.store(AValue); }
  const TIdUDPListenerThreadClass& ThreadClass() const { return FThreadClass; }
  void SetThreadClass(TIdUDPListenerThreadClass AValue);
  // Listener threads per binding, read at activation (at least 1). With more than one, each
  // thread has its own socket of the binding's address in one SO_REUSEPORT group, so the
  // system spreads the senders over them; every socket answers what it received. Such a
  // binding is claimed for this process (see ClaimAddress), so that another server, which the
  // system would let join the group when it runs as the same user, fails to bind instead.
  int ListenerThreads() const { return FListenerThreadCount.load(); }
  void SetListenerThreads(int AValue) { FListenerThreadCount.store(std::max(1, AValue)); }

  using TIdUDPBase::SendBuffer;
  // Sends through ABinding, so that an answer leaves from the address its request arrived
  // at; with ABinding nil through the first binding (activating if needed). A binding that is
  // no longer one of this listener's fails like a closed socket.
  void SendBuffer(TIdSocketHandle* ABinding, const std::string& AHost, uint16_t APort,
                  TIdIPVersion AIPVersion, const TlynBytes& ABuffer);
  // The same through a binding of this listener to a socket address already built (a
  // sender's, kept from its datagram), without reading an address text again.
  void SendBuffer(TIdSocketHandle* ABinding, const TIdSockAddr& AAddr, const TlynBytes& ABuffer);
  // The same with ASource as the datagram's source address (TIdSocketHandle::SendFrom): a
  // wildcard binding answers from the address its request reached.
  void SendBuffer(TIdSocketHandle* ABinding, const TIdSockAddr& AAddr, const uint8_t* ASource,
                  size_t ASourceCount, const TlynBytes& ABuffer);

  // Whether ABinding is one of the bindings or one of the further sockets the listener
  // threads of a binding receive on; never reads through ABinding.
  bool IsListenerSocket(const TIdSocketHandle* ABinding) const;

  // The wake-up handle listeners poll beside their sockets; signalled at deactivation.
  int WakeHandle() const { return FWake ? FWake->Handle() : Id_INVALID_SOCKET; }

  TIdSocketHandleEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;
  TUDPReadEvent OnUDPRead;
  TIdUDPExceptionEvent OnUDPException;

  virtual void FireBeforeBind(TIdSocketHandle* ABinding);
  virtual void FireAfterBind();
  virtual void FireUDPException(TIdUDPListenerThread* AThread, TIdSocketHandle* ABinding,
                                const std::string& AMessage, const std::string& AExceptionClass);
  virtual void FireUDPRead(TIdUDPListenerThread* AThread, const TlynBytes& AData,
                           TIdSocketHandle* ABinding);

protected:
  // Deactivation: stops every listener, waits for it, closes its socket; returns within a
  // few milliseconds on an idle listener, whatever the number of bindings.
  void ReleaseBindings() override;
  void ApplyBroadcastFlag() override;

private:
  void Activate();
  // Stops and frees the listeners started so far and closes every binding's socket.
  void StopListeners();
  // Closes the listener threads' further sockets and gives up the claims.
  void ReleaseThreadSockets();

  std::unique_ptr<TIdSocketHandles> FBindings;
  std::atomic<TIdSocketHandle*> FCurrentBinding{nullptr};
  std::vector<std::unique_ptr<TIdUDPListenerThread>> FListenerThreads;
  TlynCriticalSection FListenerThreadsLock;
  TIdUDPListenerThreadClass FThreadClass;
  std::atomic<bool> FThreadedEvent{false};
  std::unique_ptr<TIdWakeEvent> FWake;
  std::atomic<int> FListenerThreadCount{1};
  // The further sockets of the bindings' listener threads. Only grows, and only at
  // activation: a queued answer may still hold one from an earlier activation.
  std::vector<std::unique_ptr<TIdSocketHandle>> FThreadSockets;
  size_t FThreadSocketsUsed = 0;
  // The claims of the bindings shared by several sockets, released at deactivation.
  std::vector<TIdStackSocketHandle> FClaims;
};

// The UDP server component's inner listener: active exactly while it has a current binding.
class TlynIdUDPServer : public TIdUDPServer {
public:
  using TIdUDPServer::TIdUDPServer;
  // Stops the listeners while this object is still whole: they call its virtual Fire*.
  ~TlynIdUDPServer() override { ReleaseBindings(); }
  bool Active() const override { return CurrentBinding() != nullptr; }
};

} // namespace lyn
