#include "lynUDP_Server.h"

#include "lynBase_Helpers.h"
#include "lynIdExceptions.h"
#include "lynIdTextEncoding.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <typeinfo>

namespace lyn {

// ---- Options -------------------------------------------------------------------------------

void TlynUDPWatchDogMonitorServer_Options::Assign(const TPersistent* Source) {
  if (const auto* source = dynamic_cast<const TlynUDPWatchDogMonitorServer_Options*>(Source)) {
    SetEnabled(source->Enabled());
    SetTimeOut(source->TimeOut());
    return;
  }
  TPersistent::Assign(Source);
}

TlynUDPWatchDogServer_Options::TlynUDPWatchDogServer_Options()
    : FMonitor(std::make_unique<TlynUDPWatchDogMonitorServer_Options>()) {}

TlynUDPWatchDogServer_Options::~TlynUDPWatchDogServer_Options() = default;

// ---- TlynUDPSocketServer -------------------------------------------------------------------

void TlynUDPSocketServer::Assign(const TlynUDPSocket* aSource) {
  TlynUDPSocket_Kelp::Assign(aSource);
  if (const auto* source = dynamic_cast<const TlynUDPSocketServer*>(aSource)) {
    FServer = source->FServer;
    FBinding = source->FBinding;
    FCounters = source->FCounters;
  }
}

void TlynUDPSocketServer::SetupPeer(TlynIdUDPServer* aServer, const std::string& aIP, int32_t aPort,
                                    const std::string& aLocalIP, int32_t aLocalPort,
                                    TwsIPVersion aIPVersion) {
  FServer = aServer;
  SetPort(aPort);
  SetIP(aIP);
  SetLocalPort(aLocalPort);
  SetLocalIP(aLocalIP);
  FIPVersion = aIPVersion;
}

bool TlynUDPSocketServer::Renew() {
  if (typeid(*this) != typeid(TlynUDPSocketServer)) return false;
  // A Guid derived from the sender stays with its sender (FGuidFrom), which a new peer for the
  // same sender would derive again; PreparePeer drops it when the sender changes.
  std::string derived;
  if (FGuidDerived) derived.swap(FGuid);
  ResetPeerFields();
  FGuid.swap(derived);
  FSocket = nullptr;
  OnBeforeDisconnect = nullptr;
  OnRead = nullptr;
  FServer = nullptr;
  FBinding = nullptr;
  FCounters = nullptr;
  return true;
}

std::string TlynUDPSocketServer::MakeGuid() const {
  if (!FGuidDerived) return TlynUDPSocket_Kelp::MakeGuid();
  return EncodeBase64(FGuidFrom.IPText() + ":" + std::to_string(FGuidFrom.Port()));
}

void TlynUDPSocketServer::WriteText(const std::string& aValue) {
  TlynUDPSocket_Kelp::WriteText(aValue);
  SendBytes(IdTextToBytes(aValue, IdTextEncoding_ASCII));
}

void TlynUDPSocketServer::WriteBytes(const TlynBytes& aValue) {
  TlynUDPSocket_Kelp::WriteBytes(aValue);
  SendBytes(aValue);
}

void TlynUDPSocketServer::SendBytes(const TlynBytes& aValue) {
  TlynIdUDPServer* server = FServer;
  if (!server) return;
  DoEnterCS();
  try {
    // Without a receiving binding the answer takes the first one, but never by activating a
    // listener that its owner has stopped meanwhile.
    TIdSocketHandle* binding = FBinding ? FBinding : server->CurrentBinding();
    if (!binding) RaiseSocketError(EBADF);
    const TlynByteView sender = IPBytes();
    TIdSockAddr address;
    if (MakeSockAddr(sender.data(), sender.size(), static_cast<uint16_t>(FPort), address)) {
      // A binding to every address answers from the one the request reached.
      const TlynByteView local = LocalIPBytes();
      if (binding->ReceivesDestination() && !local.empty())
        server->SendBuffer(binding, address, local.data(), local.size(), aValue);
      else
        server->SendBuffer(binding, address, aValue);
    } else
      // A text given that is no address literal (a name): resolved in the peer's family.
      server->SendBuffer(binding, FIP, static_cast<uint16_t>(FPort), FIPVersion, aValue);
    if (FCounters) FCounters->Add(udpcBytesSent, aValue.size());
  } catch (const Exception& E) {
    ReportException(E);
  }
  DoLeaveCS();
}

// ---- TUDPServerThread ----------------------------------------------------------------------

TUDPServerThread::TUDPServerThread(const std::string& aMethod, TlynUDPServer_Base* aServer)
    : TIdThread(false, false, "UDPServer " + aMethod), FServer(aServer), FMethod(aMethod) {
  SetFreeOnTerminate(true);
  AfterConstruction();
}

TUDPServerThread::~TUDPServerThread() {
  EndThread();
}

void TUDPServerThread::Launch(const char* aMethod, TlynUDPServer_Base* aServer) {
  if (!aServer) return;
  // Counted before it runs, so that the server cannot be freed beneath it; a server that is
  // being destroyed gets no new thread.
  if (!aServer->RegisterServerThread()) return;
  try {
    new TUDPServerThread(aMethod, aServer);
  } catch (...) {
    aServer->UnregisterServerThread();
    throw;
  }
}

void TUDPServerThread::Start(TlynUDPServer_Base* aServer) {
  Launch("start", aServer);
}

void TUDPServerThread::Stop(TlynUDPServer_Base* aServer) {
  Launch("stop", aServer);
}

void TUDPServerThread::ReStart(TlynUDPServer_Base* aServer) {
  Launch("restart", aServer);
}

void TUDPServerThread::RunOnce() {
  // On every way out: one pass only, so the thread ends (and frees itself) instead of waiting
  // for another Start; then the last touch of the server, which may be freed from there on.
  struct TFinish {
    TUDPServerThread* Thread;
    ~TFinish() {
      Thread->Terminate();
      if (Thread->FServer) Thread->FServer->UnregisterServerThread();
    }
  } finish{this};
  if (!FServer) return;
  try {
    Execute();
  } catch (const Exception&) {
    // Activation reports nothing to its caller; neither does its thread.
  }
}

void TUDPServerThread::Execute() {
  TlynUDPServer_Base* server = FServer;
  if (FMethod == "start" || FMethod == "stop") {
    if (!server->HasCS() || server->IsDestroying()) return;
    server->EnterCS();
    try {
      server->SetActive(FMethod == "start");
    } catch (...) {
      server->LeaveCS();
      throw;
    }
    server->LeaveCS();
  } else if (FMethod == "restart") {
    if (!server->HasCS() || server->IsDestroying()) return;
    if (server->Active()) Stop(server);
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (server->IsDestroying()) return;
    } while (server->Active());
    Start(server);
  }
}

// ---- TlynUDPServer_Base --------------------------------------------------------------------

TlynUDPServer_Base::TlynUDPServer_Base(TComponent* AOwner)
    : TlynUDPComponent(AOwner), FHeartBeat(std::make_unique<TlynUDPHeartBeat_Options>()),
      FLogFile(std::make_unique<TlynUDPLogFile>()),
      FWatchDog(std::make_unique<TlynUDPWatchDogServer_Options>()),
      FTLSOptions(std::make_unique<TlynUDPTLS_Options>()) {
  FWatchDog->SetInterval(10);
  SetNotifyEvents(neNoSync);
}

TlynUDPServer_Base::~TlynUDPServer_Base() {
  Destroying();
  // Threads waiting in neSynchronous are released before anything waits for them.
  CancelPostedCalls();
  // A start or stop thread still running would use this object after it is gone.
  WaitWhileServingMainThread([this] {
    std::lock_guard<std::mutex> lock(FServerThreadsLock);
    return FServerThreads == 0;
  });
  try {
    SetActive(false);
  } catch (const Exception&) {
  }
  FHeartBeatTimer.Release();
  FHeartBeat.reset();
  FUDPServer.reset();
  FLogFile.reset();
  FWatchDog.reset();
  FIdLogFile.reset();
}

bool TlynUDPServer_Base::RegisterServerThread() {
  std::lock_guard<std::mutex> lock(FServerThreadsLock);
  if (IsDestroying()) return false;
  ++FServerThreads;
  return true;
}

void TlynUDPServer_Base::UnregisterServerThread() {
  {
    std::lock_guard<std::mutex> lock(FServerThreadsLock);
    --FServerThreads;
  }
  NotifyMainThreadWaiters();
}

void TlynUDPServer_Base::Start() {
  TUDPServerThread::Start(this);
}

void TlynUDPServer_Base::Stop() {
  TUDPServerThread::Stop(this);
}

void TlynUDPServer_Base::ReStart() {
  TUDPServerThread::ReStart(this);
}

TlynIdUDPServer* TlynUDPServer_Base::UDPServer() {
  if (!FUDPServer) {
    auto server = std::make_unique<TlynIdUDPServer>();
    server->SetThreadedEvent(true);
    server->OnUDPRead = [this](TIdUDPListenerThread* AThread, const TlynBytes& AData,
                               TIdSocketHandle* ABinding) {
      ListenerRead(AThread, AData, ABinding);
    };
    server->OnUDPException = [this](TIdUDPListenerThread* AThread, TIdSocketHandle* ABinding,
                                    const std::string& AMessage,
                                    const std::string& AExceptionClass) {
      ListenerException(AThread, ABinding, AMessage, AExceptionClass);
    };
    FUDPServer = std::move(server);
  }
  return FUDPServer.get();
}

TIdSocketHandles* TlynUDPServer_Base::Bindings() {
  return UDPServer()->Bindings();
}

void TlynUDPServer_Base::SetBindings(const TIdSocketHandles* aValue) {
  UDPServer()->SetBindings(aValue);
}

bool TlynUDPServer_Base::GetActive() const {
  return FUDPServer && FUDPServer->Active();
}

void TlynUDPServer_Base::DoSetActive(bool aValue) {
  if (IsDesigning() || IsLoading()) {
    FActive = aValue;
    return;
  }
  if (aValue) {
    {
      std::lock_guard<std::mutex> lock(FActivationErrorLock);
      FActivationError.clear();
    }
    try {
      TlynIdUDPServer* server = UDPServer();
      if (server->Active()) return;
      server->SetHost(FHost);
      server->SetDefaultPort(static_cast<uint16_t>(FPort));
      server->SetIPVersion(FIPVersion);
      FWatchDogEnabled.store(FWatchDog->Enabled());
      server->SetActive(true);
      RunStartup();
    } catch (const Exception& E) {
      // A failed activation stays silent, but keeps its reason for ActivationError; an armed
      // watchdog retries it.
      {
        std::lock_guard<std::mutex> lock(FActivationErrorLock);
        FActivationError = E.Message();
      }
      if (FWatchDogEnabled.load()) StartWatchDogTimer();
    }
  } else {
    try {
      FWatchDogEnabled.store(false);
      if (FUDPServer) FUDPServer->SetActive(false);
      RunShutdown();
    } catch (const Exception&) {
    }
  }
}

void TlynUDPServer_Base::Loaded() {
  TlynUDPComponent::Loaded();
  if (Active() != FActive) SetActive(FActive);
}

void TlynUDPServer_Base::RunStartup() {
  SetWatchDogMonitorSecret(NewGuidText());
  if (FWatchDogEnabled.load()) StartWatchDogTimer();
  if (OnStartup) OnStartup(this);
}

void TlynUDPServer_Base::RunShutdown() {
  SetWatchDogMonitorSecret("");
  StopWatchDogTimer();
  if (OnShutdown) OnShutdown(this);
}

std::string TlynUDPServer_Base::WatchDogMonitorSecret() const {
  std::lock_guard<std::mutex> lock(FWatchDogLock);
  return FWatchDogMonitorSecret;
}

void TlynUDPServer_Base::SetWatchDogMonitorSecret(const std::string& aValue) {
  std::lock_guard<std::mutex> lock(FWatchDogLock);
  FWatchDogMonitorSecret = aValue;
}

void TlynUDPServer_Base::DoSetWatchDog(const TlynUDPWatchDogServer_Options* aValue) {
  FWatchDog->Assign(aValue);
}

void TlynUDPServer_Base::DoSetTLSOptions(const TlynUDPTLS_Options* aValue) {
  FTLSOptions->Assign(aValue);
}

bool TlynUDPServer_Base::IsWatchDogMonitorReply(const TlynBytes& Bytes) {
  // The probe is 32 characters; anything else is settled without the lock.
  if (!FWatchDog->Monitor()->Enabled() || Bytes.size() != 32) return false;
  {
    std::lock_guard<std::mutex> lock(FWatchDogLock);
    if (FWatchDogMonitorSecret.size() != Bytes.size() ||
        !std::equal(Bytes.begin(), Bytes.end(), FWatchDogMonitorSecret.begin(),
                    [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }))
      return false;
  }
  FWatchDogMonitorWaiting.store(false);
  return true;
}

void TlynUDPServer_Base::WatchDogTimerError(TObject* /*Sender*/, const Exception& E) {
  HandleUDPError(nullptr, E);
}

void TlynUDPServer_Base::StartWatchDogTimer() {
  if (!FWatchDog->Enabled()) return;
  FWatchDogTimer.Start(
      "WatchDog", NotifyEvents(), [this](TObject*) { WatchDogTimerTick(); },
      [this](TObject* Sender, const Exception& E) { WatchDogTimerError(Sender, E); },
      FWatchDog->Interval() * 1000);
}

void TlynUDPServer_Base::StopWatchDogTimer() {
  FWatchDogTimer.Release();
}

void TlynUDPServer_Base::WatchDogTimerTick() {
  if (IsDestroying()) return;
  bool handled = false;
  if (OnBeforeWatchDog) OnBeforeWatchDog(this, handled);
  if (handled) return;
  if (!Active()) CounterSet()->Add(udpcListenerRestarts);
  if (NotifyEvents() == neNoSync) {
    // No main thread runs the server's events: the timer's thread starts or probes it itself.
    if (!Active())
      Start();
    else if (FWatchDog->Monitor()->Enabled())
      ProbeWatchDogMonitor();
  } else if (!Active()) {
    QueueToMainThread(MainThreadToken(), [this] { Start(); });
  } else if (FWatchDog->Monitor()->Enabled()) {
    QueueToMainThread(MainThreadToken(), [this] { ProbeWatchDogMonitor(); });
  }
  if (WatchDogCountTick(FWatchDogAttempts, FWatchDog->Attempts())) StopWatchDogTimer();
}

uint32_t TlynUDPServer_Base::WatchDogProbeWaitingMs() const {
  if (!FWatchDogMonitorWaiting.load()) return 0;
  return static_cast<uint32_t>(FWatchDogTimer.Tick()) - FWatchDogMonitorStart.load();
}

void TlynUDPServer_Base::ProbeWatchDogMonitor() {
  const std::string secret = WatchDogMonitorSecret();
  switch (WatchDogProbeAction(!secret.empty(), FWatchDogMonitorWaiting, FWatchDogMonitorStart,
                              FWatchDog->Monitor()->TimeOut(),
                              static_cast<uint32_t>(FWatchDogTimer.Tick()))) {
  case wpaRestart:
    CounterSet()->Add(udpcListenerRestarts);
    ReStart();
    break;
  case wpaSend:
    SendWatchDogProbe(WatchDogProbeHost(Bindings()), WatchDogProbePort(Bindings(), Port()), secret);
    break;
  default:
    break;
  }
}

void TlynUDPServer_Base::StartHeartBeatTimer() {
  if (!FHeartBeat->Enabled()) return;
  FHeartBeatTimer.Start(
      "HeartBeat", NotifyEvents(), [this](TObject*) { HeartBeatTimerTick(); },
      [this](TObject* Sender, const Exception& E) { HeartBeatTimerError(Sender, E); },
      FHeartBeat->Interval() * 1000);
}

void TlynUDPServer_Base::StopHeartBeatTimer() {
  FHeartBeatTimer.Disable();
}

void TlynUDPServer_Base::ReopenLogFile() {
  std::lock_guard<std::mutex> lock(FIdLogFileLock);
  if (FIdLogFile) FIdLogFile->Reopen();
}

std::string TlynUDPServer_Base::ActivationError() const {
  std::lock_guard<std::mutex> lock(FActivationErrorLock);
  return FActivationError;
}

uint64_t TlynUDPServer_Base::LogLinesDropped() {
  std::lock_guard<std::mutex> lock(FIdLogFileLock);
  return FIdLogFile ? FIdLogFile->LinesDropped() : 0;
}

void TlynUDPServer_Base::SendFromBinding(const std::string& aLocalIP, uint16_t aLocalPort,
                                         const std::string& aIP, uint16_t aPort,
                                         const TlynBytes& aBytes) {
  TlynIdUDPServer* listener = UDPServer();
  TlynEndpoint wanted;
  if (!wanted.Parse(aLocalIP, aLocalPort)) RaiseSocketError(EBADF);
  TIdSocketHandle* from = nullptr;
  const TIdSocketHandles* bindings = listener->Bindings();
  for (int i = 0; i < bindings->Count() && !from; ++i) {
    TIdSocketHandle* binding = bindings->Items(i);
    TlynEndpoint bound;
    if (binding->HandleAllocated() && binding->Port() == aLocalPort &&
        binding->IPVersion() == wanted.Family() && bound.Parse(binding->IP(), aLocalPort) &&
        bound.SameAddress(wanted))
      from = binding;
  }
  if (!from) RaiseSocketError(EBADF);
  if (FLogFile->Enabled()) {
    const std::string fileName = FLogFile->FileName();
    if (!fileName.empty()) SharedLogWriter(fileName)->LogSentLine(BytesToRawString(aBytes));
  }
  // The destination is of the sending socket's family.
  listener->SendBuffer(from, aIP, aPort, from->IPVersion(), aBytes);
  CounterSet()->Add(udpcBytesSent, aBytes.size());
}

TlynIdUDPLogFile* TlynUDPServer_Base::TrafficLogWriter() {
  if (!FLogFile->Enabled()) return nullptr;
  const std::string fileName = FLogFile->FileName();
  return fileName.empty() ? nullptr : SharedLogWriter(fileName);
}

TlynIdUDPLogFile* TlynUDPServer_Base::SharedLogWriter(const std::string& aFileName) {
  std::lock_guard<std::mutex> lock(FIdLogFileLock);
  if (!FIdLogFile) {
    FIdLogFile = std::make_unique<TlynIdUDPLogFile>();
    FIdLogFile->SetDataMask(FLogDataMask);
    // A log that cannot be written costs its lines, never the answers: the loss is told like
    // any other failure of the transport, at most once a second by the writer.
    FIdLogFile->OnWriteFailure = [this](const std::string& aReason, uint64_t aLost) {
      HandleUDPError(nullptr,
                     EIdException("Traffic log: " + std::to_string(aLost) +
                                  (aLost == 1 ? " line" : " lines") + " lost. " + aReason));
    };
  }
  // The writer takes its own lock for the name, so a line being written elsewhere finishes
  // first; the file is only open within such a line.
  if (FIdLogFile->Filename() != aFileName) FIdLogFile->SetFilename(aFileName);
  // Stored only when changed: every datagram's peer comes here.
  const TlynLogAddresses addresses = FLogFile->Addresses();
  if (FIdLogFile->Addresses() != addresses) FIdLogFile->SetAddresses(addresses);
  return FIdLogFile.get();
}

void TlynUDPServer_Base::SetLogDataMask(TlynLogDataMask aMask) {
  std::lock_guard<std::mutex> lock(FIdLogFileLock);
  FLogDataMask = aMask;
  if (FIdLogFile) FIdLogFile->SetDataMask(aMask);
}

namespace {

// A peer's OnException as the server sets it: small enough to be stored in the handler without
// an allocation, as it is for every datagram.
struct TPeerExceptionForwarder {
  TlynUDPServer_Base* Server;
  void operator()(TObject* Sender, const Exception& E) const {
    Server->ForwardPeerException(Sender, E);
  }
};

} // namespace

void TlynUDPServer_Base::ForwardPeerException(TObject* Sender, const Exception& E) {
  PeerException(Sender, E);
}

void TlynUDPServer_Base::PreparePeer(TlynUDPSocketServer* aPeer, TIdSocketHandle* ABinding,
                                     const TIdReceiveContext* aContext) {
  try {
    aPeer->SetTransport(trpUDP);
    aPeer->OnException = TPeerExceptionForwarder{this};
    // The addresses stay socket addresses turned into endpoints: no text is made here.
    TlynEndpoint sender;
    const bool received =
        aContext && aContext->Sender().Len != 0 && sender.FromSockAddr(aContext->Sender().Addr);
    if (!received) // no receive context: the binding's last sender, as its text tells it
      sender.Parse(ABinding->PeerIP(), ABinding->PeerPort());
    // The same sender always gets the same Guid, made when first read; a renewed peer keeps
    // the one it has while the sender is the same.
    if (!aPeer->FGuidDerived || !(aPeer->FGuidFrom == sender)) {
      aPeer->FGuid.clear();
      aPeer->FGuidFrom = sender;
      aPeer->FGuidDerived = true;
    }
    if (FLogFile->Enabled()) {
      const std::string fileName = FLogFile->FileName();
      if (!fileName.empty()) aPeer->SetLogFile(SharedLogWriter(fileName));
    }
    aPeer->FServer = UDPServer();
    if (received) {
      aPeer->SetRemoteEndpoint(sender);
    } else {
      aPeer->SetPort(ABinding->PeerPort());
      aPeer->SetIP(ABinding->PeerIP());
    }
    aPeer->SetIPVersion(ABinding->IPVersion());
    // On a wildcard binding the local address is the one the datagram reached.
    const bool reached = aContext && aContext->Destination().Len != 0;
    const TIdSockAddr& localAddr = reached ? aContext->Destination() : ABinding->LocalAddr();
    TlynEndpoint local;
    if (localAddr.Len != 0 && local.FromSockAddr(localAddr.Addr))
      aPeer->SetLocalEndpoint(local);
    else
      aPeer->SetLocalIP(ABinding->IP()); // a binding not bound yet: its address as configured
    aPeer->SetLocalPort(ABinding->Port());
    aPeer->SetBinding(ABinding);
    aPeer->FCounters = CounterSet();
  } catch (const Exception& E) {
    HandleUDPError(aPeer, E);
  }
}

TlynUDPSocketServer* TlynUDPServer_Base::CreatePeer(TIdSocketHandle* ABinding,
                                                    const TIdReceiveContext* aContext) {
  auto* peer = new TlynUDPSocketServer();
  PreparePeer(peer, ABinding, aContext);
  return peer;
}

void TlynUDPServer_Base::ListenerRead(TIdUDPListenerThread* AThread, const TlynBytes& AData,
                                      TIdSocketHandle* ABinding) {
  if (IsDestroying()) return;
  CounterSet()->Add(udpcBytesReceived, AData.size());
  try {
    if (IsWatchDogMonitorReply(AData)) return;
    // A peer lives for the handling of one datagram only (queued events work on copies), so the
    // listener's context keeps it for the next datagram, with its buffers.
    TIdReceiveContext* context = AThread ? &AThread->Context() : nullptr;
    std::unique_ptr<TlynUDPSocketServer> own;
    TObject* kept = context ? context->OwnerObject() : nullptr;
    // Only a peer of exactly this class can be renewed; it is compared by type, as a cast
    // through the hierarchy would cost more than the rest of the refill.
    TlynUDPSocketServer* peer = kept && typeid(*kept) == typeid(TlynUDPSocketServer)
                                    ? static_cast<TlynUDPSocketServer*>(kept)
                                    : nullptr;
    if (peer && peer->Renew()) {
      PreparePeer(peer, ABinding, context);
    } else {
      own.reset(CreatePeer(ABinding, context));
      peer = own.get();
      if (context) context->SetOwnerObject(std::move(own));
    }
    peer->LogData(AData);
    peer->MsgRead().assign(AData.begin(), AData.end());
    DispatchUDPRead(peer);
  } catch (const Exception& E) {
    HandleUDPError(nullptr, E);
  }
}

void TlynUDPServer_Base::ListenerException(TIdUDPListenerThread* AThread, TIdSocketHandle* ABinding,
                                           const std::string& AMessage,
                                           const std::string& AExceptionClass) {
  if (IsDestroying()) return;
  // A datagram larger than the receive buffer is dropped and counted, not reported: it is the
  // sender's fault, and a flood of them would otherwise flood the application's error log.
  if (AExceptionClass == ClassNameOf(typeid(EIdPackageSizeTooBig))) {
    CounterSet()->Add(udpcDroppedTruncated);
    return;
  }
  try {
    std::unique_ptr<TlynUDPSocketServer> peer(
        CreatePeer(ABinding, AThread ? &AThread->Context() : nullptr));
    const Exception error(AMessage);
    peer->SetRawException(&error);
    DispatchUDPException(peer.get());
  } catch (const Exception& E) {
    HandleUDPError(nullptr, E);
  }
}

void TlynUDPServer_Base::PeerException(TObject* Sender, const Exception& E) {
  HandleUDPError(dynamic_cast<TlynUDPSocket*>(Sender), E);
}

} // namespace lyn
