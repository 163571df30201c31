/*
 * Implements a UDP client in three layers. TIdUDPClient owns one datagram socket that is bound on
 * demand and can optionally be connected to Host:Port. TlynIdUDPClient adds a critical section and
 * a TlynUDPReadThread, which ticks and polls that socket and hands each datagram to OnRead.
 * TlynUDPCLient_Base owns one TlynIdUDPClient and turns its reads, connects, disconnects and
 * errors into dispatches through a single TlynUDPSocketClient peer that is refreshed on every use.
 * In udpmCommands mode the read thread's tick drains the TlynQueueCommands queue. EndClient stops
 * the read thread and the heartbeat before any member is freed.
 */
#include "lynUDP_Client.h"

#include "lynBase_Helpers.h"
#include "lynIdExceptions.h"
#include "lynIdStack.h"
#include "lynIdTextEncoding.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace lyn {

// ---- TIdUDPClient --------------------------------------------------------------------------

TIdUDPClient::TIdUDPClient(TComponent* AOwner) : TIdUDPBase(AOwner) {}

TIdUDPClient::~TIdUDPClient() {
  try {
    // Disconnect can raise here; the exception is swallowed so the binding is still freed.
    if (Connected()) Disconnect();
  } catch (const Exception&) {
    // A destructor has nobody to report to.
  }
  std::lock_guard<std::recursive_mutex> lock(FBindingLock);
  // The binding is freed under FBindingLock, the lock that every access to the binding takes.
  FBinding.reset();
}

std::string TIdUDPClient::Host() const {
  std::lock_guard<std::mutex> lock(FTextLock);
  return FHost;
}

void TIdUDPClient::SetHost(const std::string& AValue) {
  {
    std::lock_guard<std::mutex> lock(FTextLock);
    // An unchanged host keeps the current connection.
    if (FHost == AValue) return;
  }
  // A connected socket is tied to the old destination.
  if (Connected()) Disconnect();
  // FTextLock is not held across Disconnect. Disconnect raises OnDisconnected, whose handler in
  // TlynUDPCLient_Base calls PreparePeer, which reads Host() and so takes this same non-recursive
  // lock.
  std::lock_guard<std::mutex> lock(FTextLock);
  FHost = AValue;
}

void TIdUDPClient::SetPort(uint16_t AValue) {
  // Changing the port drops only a connected socket. An unconnected one is told the port anew by
  // each send.
  if (FPortValue.load() == AValue) return;
  if (Connected()) Disconnect();
  FPortValue.store(AValue);
}

void TIdUDPClient::SetIPVersion(TIdIPVersion AValue) {
  if (FIPVersionValue.load() == AValue) return;
  if (Connected()) Disconnect();
  std::lock_guard<std::recursive_mutex> lock(FBindingLock);
  // The family is stored under FBindingLock so that Binding() cannot open a socket of the old
  // family between storing it and closing the socket.
  FIPVersionValue.store(AValue);
  // The socket was opened for the old family; the next use opens one of the new family.
  CloseBinding();
}

bool TIdUDPClient::Active() const {
  std::lock_guard<std::recursive_mutex> lock(FBindingLock);
  // True only while a socket handle is open. The binding object can exist with its socket closed.
  return FBinding && FBinding->HandleAllocated();
}

TIdSocketHandle* TIdUDPClient::Binding() {
  std::lock_guard<std::recursive_mutex> lock(FBindingLock);
  // The socket is opened lazily. After CloseBinding, the next call opens and binds a new socket
  // with the current family, local address, port range and reuse settings.
  if (!FBinding) FBinding = std::make_unique<TIdSocketHandle>();
  if (!FBinding->HandleAllocated()) {
    FBinding->SetIPVersion(IPVersion());
    FBinding->AllocateSocket(Id_SOCK_DGRAM);
    FBinding->SetIP(BoundIP());
    FBinding->SetPort(BoundPort());
    FBinding->SetClientPortMin(BoundPortMin());
    FBinding->SetClientPortMax(BoundPortMax());
    // rsOSDependent leaves the system's default for address reuse untouched.
    if (ReuseSocket() != rsOSDependent) FBinding->SetReuseSocket(ReuseSocket());
    FBinding->Bind();
    // Each newly opened socket gets the broadcast setting after it is bound.
    ApplyBroadcastFlag();
  }
  return FBinding.get();
}

void TIdUDPClient::CloseBinding() {
  std::lock_guard<std::recursive_mutex> lock(FBindingLock);
  // Only the socket is closed. The TIdSocketHandle object stays, so that Binding() can reopen it.
  if (FBinding) FBinding->CloseSocket();
}

void TIdUDPClient::ReleaseBindings() {
  std::lock_guard<std::recursive_mutex> lock(FBindingLock);
  // FBindingLock is recursive, so CloseBinding's own locking nests inside this one.
  CloseBinding();
}

void TIdUDPClient::CheckProxy() const {
  TIdSocksInfo* proxy = TransparentProxy();
  // Sending or receiving while a transparent proxy is enabled but not opened raises
  // EIdMustUseOpenProxy.
  if (proxy && proxy->Enabled() && !ProxyOpened()) throw EIdMustUseOpenProxy(RSMustUseOpenProxy);
}

int TIdUDPClient::ReceiveBuffer(TlynBytes& ABuffer, std::string& VPeerIP, uint16_t& VPeerPort,
                                TIdIPVersion& VIPVersion, int AMSec) {
  CheckProxy();
  return TIdUDPBase::ReceiveBuffer(ABuffer, VPeerIP, VPeerPort, VIPVersion, AMSec);
}

void TIdUDPClient::SendBuffer(const std::string& AHost, uint16_t APort, TIdIPVersion AIPVersion,
                              const TlynBytes& ABuffer) {
  CheckProxy();
  TIdUDPBase::SendBuffer(AHost, APort, AIPVersion, ABuffer);
}

void TIdUDPClient::SendBuffer(const TlynBytes& ABuffer) {
  // Each send reads the destination's current Host, Port and IPVersion.
  SendBuffer(Host(), Port(), IPVersion(), ABuffer);
}

void TIdUDPClient::Send(const std::string& AData, TIdTextEncoding AByteEncoding) {
  SendBuffer(IdTextToBytes(AData, AByteEncoding));
}

void TIdUDPClient::Connect() {
  if (Connected()) Disconnect();
  CheckProxy();
  const TIdIPVersion family = IPVersion();
  const std::string ip = ResolveHost(Host(), family);
  TIdSockAddr addr;
  // If no socket address can be built from the resolved address for this family,
  // EIdIPVersionUnsupported is raised before any socket is opened.
  if (!MakeSockAddr(ip, Port(), family, addr))
    throw EIdIPVersionUnsupported(RSIPVersionUnsupported);
  {
    // The binding lock is held across connect so that the socket cannot be closed or reopened
    // midway. Binding() may open the socket here.
    std::lock_guard<std::recursive_mutex> lock(FBindingLock);
    TIdSocketHandle* binding = Binding();
    if (::connect(binding->Handle(), reinterpret_cast<const sockaddr*>(&addr.Addr), addr.Len) != 0)
      RaiseLastSocketError();
    binding->SetPeer(ip, Port(), family);
    // If connect fails, the raise skips this flag and OnConnected, so the client stays
    // unconnected.
    FConnected.store(true);
  }
  // OnConnected is raised after the binding lock has been released.
  OnConnected(this);
}

void TIdUDPClient::Disconnect() {
  // The exchange lets only one of several concurrent calls close the socket and raise
  // OnDisconnected: the call that found the flag true.
  if (!FConnected.exchange(false)) return;
  CloseBinding();
  OnDisconnected(this);
}

// ---- TlynIdUDPClient -----------------------------------------------------------------------

TlynIdUDPClient::TlynIdUDPClient(TComponent* AOwner)
    : TIdUDPClient(AOwner), FCS(std::make_unique<TlynCriticalSection>()) {}

TlynIdUDPClient::~TlynIdUDPClient() {
  // The read thread is freed while the critical section still exists, because its passes enter and
  // leave the client's section.
  FreeReadThread();
  FCS.reset();
}

void TlynIdUDPClient::FreeReadThread() {
  std::lock_guard<std::mutex> lock(FUDPReadLock);
  // Waits for a pass under way (its handlers use the component), except on the read thread
  // itself. The read thread's own Terminate is not used: before its first pass it declines,
  // and a client freed right after it was made would wait about a second.
  FreeWorkerThread(FUDPRead, false);
}

TlynUDPReadThread* TlynIdUDPClient::UDPRead() {
  std::lock_guard<std::mutex> lock(FUDPReadLock);
  // The thread is created once, on first request, with the client's UDPMode at that moment.
  if (!FUDPRead) {
    auto* thread = new TlynUDPReadThread(this);
    thread->OnReadThread = [this](TObject*) { DoThreadTick(); };
    thread->OnReadMessage = [this](TObject*) { DoRead(); };
    thread->OnReadException = [this](const Exception& E) { DoReadException(E); };
    thread->SetUDPMode(UDPMode());
    FUDPRead = thread;
  }
  return static_cast<TlynUDPReadThread*>(FUDPRead);
}

void TlynIdUDPClient::SetIPVersion(TIdIPVersion AValue) {
  // Holding the lock keeps the read thread out of a receive while the socket is closed.
  DoEnterCS();
  try {
    TIdUDPClient::SetIPVersion(AValue);
  } catch (...) {
    // The section is also released when SetIPVersion raises, so a failure does not leave it held.
    DoLeaveCS();
    throw;
  }
  DoLeaveCS();
}

void TlynIdUDPClient::CloseBinding() {
  DoEnterCS();
  // This is the same section the read pass holds around its receive, so the socket is not closed
  // in the middle of one.
  TIdUDPClient::CloseBinding();
  DoLeaveCS();
}

void TlynIdUDPClient::DoThreadTick() {
  OnThread(this);
}

void TlynIdUDPClient::DoRead() {
  if (!OnRead) return;
  // A negative FReadBufferSize from a failed receive gives zero bytes, and the count is also
  // capped at the buffer's size. Example: 40 bytes received into a 512-byte buffer hand 40 bytes
  // to OnRead.
  const auto count = static_cast<size_t>(std::max<int32_t>(FReadBufferSize, 0));
  TlynBytes bytes(FReadBuffer.begin(), FReadBuffer.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                 count, FReadBuffer.size())));
  OnRead(this, bytes);
}

void TlynIdUDPClient::DoReadException(const Exception& E) {
  OnReadException(E);
}

void TlynIdUDPClient::DoEnterCS() {
  // Without FCS, for instance after the destructor has reset it, entering and leaving do nothing.
  if (FCS) FCS->Acquire();
}

void TlynIdUDPClient::DoLeaveCS() {
  if (FCS) FCS->Release();
}

// ---- TlynUDPReadThread ---------------------------------------------------------------------

TlynUDPReadThread::TlynUDPReadThread(TlynIdUDPClient* aClient)
    : TlynIdThread(false, true, "UDP client read"), FClient(aClient) {
  AfterConstruction();
}

TlynUDPReadThread::~TlynUDPReadThread() {
  EndThread();
}

void TlynUDPReadThread::Terminate() {
  // Outside udpmCommands, a thread that has not yet run a pass ignores Terminate. StopReading
  // falls back to the base Terminate for that case.
  if (UDPMode() == udpmCommands || Executed()) TlynIdThread::Terminate();
}

void TlynUDPReadThread::RunOnce() {
  TlynIdThread::RunOnce();
  // Set at the start of the first pass; from then on Terminate takes effect in every mode.
  FExecuted.store(true);
  try {
    // The tick handler runs on every pass before any polling; this is how queued commands get
    // sent.
    if (!Terminated() && OnReadThread) OnReadThread(this);
    // With ReadSocket off, only the tick runs.
    if (!ReadSocket()) {
      // Nothing to poll: give the processor away for a moment rather than spin on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return;
    }
    if (Terminated() || !FClient) return;
    FClient->EnterCS();
    try {
      // The buffer is resized on every pass to follow BufferSize, and it holds at least one byte
      // when BufferSize is 0 or negative.
      FClient->FReadBuffer.resize(static_cast<size_t>(std::max(FClient->BufferSize(), 1)));
      // The receive waits at most cReadWait, so Terminated is checked again at that rate.
      // FReadBufferSize keeps the returned byte count for DoRead.
      FClient->FReadBufferSize = FClient->ReceiveBuffer(FClient->FReadBuffer, cReadWait);
      // The message is delivered while the client's section is still held, so DoRead copies
      // FReadBuffer before another receive can overwrite it.
      if (FClient->FReadBufferSize > 0 && OnReadMessage) DoReadMessage();
    } catch (...) {
      // The section is released before the exception reaches the outer handler.
      FClient->LeaveCS();
      throw;
    }
    FClient->LeaveCS();
  } catch (const Exception& E) {
    DoReadException(E);
    // A poll that fails at once (an unopened proxy, a socket that cannot be opened) still
    // takes its wait, so that errors are reported at the polling rate and not in a spin.
    SleepUnlessTerminated(cReadWait);
  }
}

void TlynUDPReadThread::DoReadMessage() {
  OnReadMessage(this);
}

void TlynUDPReadThread::DoReadException(const Exception& E) {
  if (!OnReadException) return;
  // IsExecuting is set while the handler runs and is cleared also when the handler throws.
  SetIsExecuting(true);
  try {
    OnReadException(E);
  } catch (...) {
    SetIsExecuting(false);
    throw;
  }
  SetIsExecuting(false);
}

// ---- TlynQueueCommands ---------------------------------------------------------------------

void TlynQueueCommands::AddCommand(TlynUDPCommands aCommand) {
  auto* item = new TlynQueueCommand();
  // Each queued item gets fresh GUID text as its ID.
  item->SetID(NewGuidText());
  item->SetCommand(aCommand);
  AddItem(item);
}

void TlynQueueCommands::AddBytes(const TlynBytes& ABytes) {
  auto* item = new TlynQueueCommand();
  item->SetID(NewGuidText());
  item->SetCommand(tcmWriteBytes);
  item->SetBytes(ABytes);
  AddItem(item);
}

// ---- TlynUDPSocketClient -------------------------------------------------------------------

void TlynUDPSocketClient::Assign(const TlynUDPSocket* aSource) {
  TlynUDPSocket_Kelp::Assign(aSource);
  // The client and the log writer are copied only from another TlynUDPSocketClient. Any other
  // source gets just the base copy.
  if (const auto* source = dynamic_cast<const TlynUDPSocketClient*>(aSource)) {
    SetClient(source->Client());
    SetClientLogFile(source->ClientLogFile());
  }
}

void TlynUDPSocketClient::LogSentText(const std::string& aText) {
  if (TlynIdLogFileClient* log = ClientLogFile()) log->LogSentLine(aText);
}

void TlynUDPSocketClient::LogReceivedText(const std::string& aText) {
  if (TlynIdLogFileClient* log = ClientLogFile()) log->LogReceivedLine(aText);
}

void TlynUDPSocketClient::LogReceivedBytes(const TlynBytes& aBytes) {
  // Empty datagrams are not logged, and bytes are converted to text only while a log writer is
  // set.
  if (!aBytes.empty() && ClientLogFile()) LogReceivedText(BytesToRawString(aBytes));
}

template <class TLogLine, class TSend>
void TlynUDPSocketClient::LogAndSend(TLogLine aLogLine, TSend aSend) {
  try {
    // aLogLine is evaluated only when a log writer exists, so WriteBytes converts its bytes only
    // then. The line is written before sending, and with no client the data is logged but not
    // sent.
    if (ClientLogFile()) LogSentText(aLogLine());
    TlynIdUDPClient* client = Client();
    if (!client) return;
    // The send runs inside the peer's section, which is left on both the normal and the error
    // path.
    DoEnterCS();
    try {
      aSend(client);
    } catch (...) {
      DoLeaveCS();
      throw;
    }
    DoLeaveCS();
  } catch (const Exception& E) {
    // Failures of logging or sending are reported through the peer and are not raised to the
    // caller of the write.
    ReportException(E);
  }
}

void TlynUDPSocketClient::WriteText(const std::string& aValue) {
  LogAndSend([&] { return aValue; }, [&](TlynIdUDPClient* aClient) { aClient->Send(aValue); });
}

void TlynUDPSocketClient::WriteBytes(const TlynBytes& aValue) {
  LogAndSend([&] { return BytesToRawString(aValue); },
             [&](TlynIdUDPClient* aClient) { aClient->SendBuffer(aValue); });
}

// ---- TlynUDPCLient_Base --------------------------------------------------------------------

TlynUDPCLient_Base::TlynUDPCLient_Base(TComponent* AOwner)
    : TlynUDPComponent(AOwner), FHeartBeat(std::make_unique<TlynUDPHeartBeat_Options>()),
      FRetransmissionOptions(std::make_unique<TlynUDPRetransmissionClient_Options>()),
      FProxy(std::make_unique<TlynUDPProxy_Options>()),
      FLogFile(std::make_unique<TlynUDPLogFile>()),
      FTLSOptions(std::make_unique<TlynUDPTLS_Options>()) {
  // In a library module, events are raised on the thread that raises them (neNoSync); elsewhere
  // they are raised asynchronously.
  SetNotifyEvents(IsLibraryModule() ? neNoSync : neAsynchronous);
  FProxy->SetProxyType(pxySocks5);
  // SetHost and SetPort go through UDPClient(), so construction already creates the inner client
  // and starts its read thread.
  SetHost("127.0.0.1");
  SetPort(80);
}

TlynUDPCLient_Base::~TlynUDPCLient_Base() {
  EndClient();
  FUDPClient.reset();
  FRetransmissions.reset();
  FUDPSocket.reset();
  // The queue pointer is cleared first and the queue it held is then deleted.
  delete FCommands.exchange(nullptr);
  FProxySocks.reset();
  FIdLogFile.reset();
}

void TlynUDPCLient_Base::EndClient() {
  // The read thread and the heartbeat call into this object: mark it as going and stop them
  // before anything is taken down.
  Destroying();
  TlynIdUDPClient* client = nullptr;
  {
    TlynLock lock(FClientLock);
    // The pointer is taken under FClientLock, but the thread is freed outside it. A read pass
    // under way may be waiting for that lock in PreparePeer, and FreeReadThread waits for that
    // pass to finish.
    client = FUDPClient.get();
  }
  if (client) client->FreeReadThread();
  FHeartBeatTimer.Release();
}

TlynIdUDPClient* TlynUDPCLient_Base::UDPClient() {
  TlynLock lock(FClientLock);
  if (!FUDPClient) {
    auto client = std::make_unique<TlynIdUDPClient>();
    client->OnConnected = [this](TObject* Sender) { ClientConnected(Sender); };
    client->OnDisconnected = [this](TObject* Sender) { ClientDisconnected(Sender); };
    // The read thread runs from here on, while descendants are still being constructed: it
    // calls into the component only for work there is to do, which is none yet (commands
    // need udpmCommands, reads a datagram sent to the new socket).
    client->OnThread = [this](TObject*) {
      if (UDPMode() == udpmCommands) ClientThreadTick();
    };
    client->OnRead = [this](TObject*, const TlynBytes& Bytes) { ClientRead(Bytes); };
    client->OnReadException = [this](const Exception& E) { ClientReadException(E); };
    // Polling is switched on from the start. In udpmCommands, StopReading switches it off while
    // the thread keeps ticking.
    client->UDPRead()->SetReadSocket(true);
    client->SetUDPMode(UDPMode());
    FUDPClient = std::move(client);
  }
  // The proxy settings are applied again on every call, so a changed Proxy takes effect at the
  // next access to the client.
  RefreshProxy(FUDPClient.get());
  return FUDPClient.get();
}

void TlynUDPCLient_Base::RefreshProxy(TlynIdUDPClient* aClient) {
  if (!FProxy->Enabled()) {
    // With the proxy disabled, the client's transparent proxy is cleared; FProxySocks itself is
    // kept for later.
    aClient->SetTransparentProxy(nullptr);
    return;
  }
  if (!FProxySocks) FProxySocks = std::make_unique<TIdSocksInfo>();
  FProxySocks->SetHost(FProxy->Host());
  FProxySocks->SetPort(static_cast<uint16_t>(FProxy->Port()));
  // An empty user name selects no authentication, and any other name selects user name and
  // password.
  FProxySocks->SetAuthentication(FProxy->Username().empty() ? saNoAuthentication
                                                            : saUsernamePassword);
  FProxySocks->SetUsername(FProxy->Username());
  FProxySocks->SetPassword(FProxy->Password());
  switch (FProxy->ProxyType()) {
  case pxySocks4:
    FProxySocks->SetVersion(svSocks4);
    break;
  case pxySocks4A:
    FProxySocks->SetVersion(svSocks4A);
    break;
  case pxySocks5:
    FProxySocks->SetVersion(svSocks5);
    break;
  default:
    // An HTTP proxy cannot carry datagrams: no SOCKS, so no proxy.
    FProxySocks->SetVersion(svNoSocks);
    break;
  }
  aClient->SetTransparentProxy(FProxySocks.get());
}

std::string TlynUDPCLient_Base::Host() {
  return UDPClient()->Host();
}

void TlynUDPCLient_Base::SetHost(const std::string& aValue) {
  UDPClient()->SetHost(aValue);
}

int32_t TlynUDPCLient_Base::Port() {
  return UDPClient()->Port();
}

void TlynUDPCLient_Base::SetPort(int32_t aValue) {
  // Only the low 16 bits are kept: 65537 becomes 1.
  UDPClient()->SetPort(static_cast<uint16_t>(aValue));
}

TIdIPVersion TlynUDPCLient_Base::IPVersion() {
  return UDPClient()->IPVersion();
}

void TlynUDPCLient_Base::SetIPVersion(TIdIPVersion aValue) {
  UDPClient()->SetIPVersion(aValue);
}

void TlynUDPCLient_Base::SetUDPMode(TlynUDPMode aValue) {
  // The mode is stored for this component's own checks and is also passed on to the inner client
  // and its read thread.
  FUDPMode.store(aValue);
  UDPClient()->SetUDPMode(aValue);
}

void TlynUDPCLient_Base::DoSetProxy(const TlynUDPProxy_Options* aValue) {
  TlynLock lock(FClientLock);
  // The options are assigned under FClientLock, which UDPClient and PreparePeer also hold while
  // they read these options.
  FProxy->Assign(aValue);
}

void TlynUDPCLient_Base::DoSetLogFile(const TlynUDPLogFile* aValue) {
  TlynLock lock(FClientLock);
  FLogFile->Assign(aValue);
}

void TlynUDPCLient_Base::DoSetTLSOptions(const TlynUDPTLS_Options* aValue) {
  TlynLock lock(FClientLock);
  FTLSOptions->Assign(aValue);
}

TlynQueueCommands* TlynUDPCLient_Base::Commands() {
  // Double-checked creation. A lock-free load serves the common case, and a second check under
  // FCommandsLock ensures that only one queue is ever created.
  TlynQueueCommands* commands = FCommands.load();
  if (commands) return commands;
  std::lock_guard<std::mutex> lock(FCommandsLock);
  commands = FCommands.load();
  if (!commands) {
    commands = new TlynQueueCommands();
    // The queue owns its items.
    commands->SetOwnObjects(true);
    FCommands.store(commands);
  }
  return commands;
}

void TlynUDPCLient_Base::AddCommand(TlynUDPCommands aCommand) {
  Commands()->AddCommand(aCommand);
}

void TlynUDPCLient_Base::AddBytes(const TlynBytes& ABytes) {
  Commands()->AddBytes(ABytes);
}

TlynUDPSocketClient* TlynUDPCLient_Base::PreparePeer() {
  TlynLock lock(FClientLock);
  // One peer serves the component's whole lifetime and is brought up to date on every call.
  if (!FUDPSocket) {
    auto peer = std::make_unique<TlynUDPSocketClient>();
    peer->SetTransport(trpUDP);
    peer->OnException = [this](TObject* Sender, const Exception& E) { PeerException(Sender, E); };
    FUDPSocket = std::move(peer);
  }
  TlynIdUDPClient* client = UDPClient();
  FUDPSocket->SetClient(client);
  // The peer stands for Host:Port; its identifier follows them. Written only when it changes,
  // because handlers on another thread may be reading it.
  const std::string guid =
      EncodeBase64(client->Host() + ":" + std::to_string(client->Port()), false);
  if (FUDPSocket->Guid() != guid) FUDPSocket->SetGuid(guid);
  // A log writer exists only while logging is on with a file name. It is created once and renamed
  // when FileName changes. Otherwise the peer's writer is cleared and FIdLogFile is kept.
  if (FLogFile->Enabled() && !FLogFile->FileName().empty()) {
    if (!FIdLogFile) FIdLogFile = std::make_unique<TlynIdLogFileClient>();
    if (FIdLogFile->Filename() != FLogFile->FileName())
      FIdLogFile->SetFilename(FLogFile->FileName());
    FUDPSocket->SetClientLogFile(FIdLogFile.get());
  } else {
    FUDPSocket->SetClientLogFile(nullptr);
  }
  return FUDPSocket.get();
}

void TlynUDPCLient_Base::WriteClientText(const std::string& aValue) {
  PreparePeer()->WriteData(aValue);
}

void TlynUDPCLient_Base::WriteClientBytes(const TlynBytes& aValue) {
  PreparePeer()->WriteData(aValue);
}

void TlynUDPCLient_Base::ClientRead(const TlynBytes& aBytes) {
  // Datagrams are ignored once EndClient has marked the component as being destroyed.
  if (IsDestroying()) return;
  TlynUDPSocketClient* peer = nullptr;
  try {
    peer = PreparePeer();
    // The data is logged before the disconnected check, so datagrams for a disconnected peer still
    // reach the log.
    peer->LogData(aBytes);
    if (peer->Disconnected()) return;
    // The flag tells StopReading that it is running inside this delivery, where waiting for the
    // read thread would mean waiting for itself.
    FReadingThread.store(true);
    try {
      DeliverRead(aBytes);
    } catch (...) {
      FReadingThread.store(false);
      throw;
    }
    FReadingThread.store(false);
  } catch (const Exception& E) {
    // If PreparePeer succeeded, the error is reported with a copy of the peer; if PreparePeer
    // itself failed, it is reported without a peer.
    if (peer)
      ReportPeerError(E);
    else
      HandleUDPError(nullptr, E);
  }
}

void TlynUDPCLient_Base::ReportPeerError(const Exception& E) {
  // The read thread and sending threads may report at the same moment: each report carries a
  // copy of the peer, so they never share its error slot.
  TlynUDPSocketClient copy;
  copy.Assign(PreparePeer());
  HandleUDPError(&copy, E);
}

void TlynUDPCLient_Base::DeliverRead(const TlynBytes& aBytes) {
  TlynUDPSocketClient* peer = PreparePeer();
  peer->SetMsgRead(aBytes);
  DispatchUDPRead(peer);
}

void TlynUDPCLient_Base::ClientReadException(const Exception& E) {
  if (IsDestroying()) return;
  ReportPeerError(E);
}

void TlynUDPCLient_Base::ClientThreadTick() {
  if (UDPMode() == udpmCommands) ProcessCommands();
}

void TlynUDPCLient_Base::ProcessCommands() {
  TlynQueueCommands* commands = FCommands.load();
  if (!commands) return;
  // Items are taken from the front one at a time, and each is deleted after its single attempt,
  // whether the send succeeded or failed. Items other than tcmWriteBytes are removed without any
  // action.
  while (commands->Count() > 0) {
    auto* item = static_cast<TlynQueueCommand*>(commands->GetItem(0));
    if (item && item->Command() == tcmWriteBytes) {
      try {
        UDPClient()->SendBuffer(item->Bytes());
        AfterCommand(item->Command());
      } catch (const Exception& E) {
        ReportPeerError(E);
      }
    }
    commands->DeleteItem(0);
  }
}

void TlynUDPCLient_Base::AfterCommand(TlynUDPCommands /*aCommand*/) {}

void TlynUDPCLient_Base::StopReading() {
  if (IsDestroying()) return;
  TlynIdUDPClient* client = UDPClient();
  TlynUDPReadThread* thread = client->UDPRead();
  // In udpmCommands the thread has to keep ticking to send commands, so it is never terminated
  // here.
  if (UDPMode() == udpmCommands) {
    // The thread keeps running for the commands; it only stops polling.
    thread->SetReadSocket(false);
    return;
  }
  if (thread->Terminated()) return;
  if (FReadingThread.load()) return; // called from inside a delivery: it cannot wait for itself
  // With TLS on the SChannel handler, the read thread is left running.
  if (TLS() && TLSOptions()->IOHandler() == iohSChannel) return;
  thread->Terminate();
  // A thread that has not begun its first pass ignores Terminate; end it all the same rather
  // than wait for it for ever.
  if (!thread->Terminated()) thread->TlynIdThread::Terminate();
  // Blocks until the read thread has ended.
  thread->WaitFor();
}

void TlynUDPCLient_Base::HeartBeatTimerTick(TObject* /*Sender*/) {}

void TlynUDPCLient_Base::HeartBeatTimerError(TObject* /*Sender*/, const Exception& /*E*/) {}

void TlynUDPCLient_Base::StartHeartBeatTimer() {
  if (!FHeartBeat->Enabled()) return;
  // The interval is given in seconds and converted to milliseconds. Repeated calls reuse the
  // existing timer. A disabled heartbeat returns early, without touching a timer that is already
  // running.
  FHeartBeatTimer.Start(
      "HeartBeat", NotifyEvents(), [this](TObject* Sender) { HeartBeatTimerTick(Sender); },
      [this](TObject* Sender, const Exception& E) { HeartBeatTimerError(Sender, E); },
      FHeartBeat->Interval() * 1000);
}

void TlynUDPCLient_Base::StopHeartBeatTimer() {
  // The timer is only disabled here; EndClient releases it.
  FHeartBeatTimer.Disable();
}

void TlynUDPCLient_Base::RetryWrite(const TlynBytes& aBytes) {
  // A retransmission goes through the peer's normal write path, with its logging and error
  // reporting.
  PreparePeer()->WriteData(aBytes);
}

void TlynUDPCLient_Base::RetryError(const Exception& E) {
  ReportPeerError(E);
}

void TlynUDPCLient_Base::ClientConnected(TObject* /*Sender*/) {
  if (IsDestroying()) return;
  try {
    // Errors raised by the dispatch are reported with a copy of the peer.
    DispatchUDPConnect(PreparePeer());
  } catch (const Exception& E) {
    ReportPeerError(E);
  }
}

void TlynUDPCLient_Base::ClientDisconnected(TObject* /*Sender*/) {
  if (IsDestroying()) return;
  try {
    // Under neNoSync the dispatch releases the peer it is given, so it gets a copy and the
    // component keeps its one peer.
    TlynUDPSocketClient* peer = PreparePeer();
    if (NotifyEvents() == neNoSync) {
      auto* copy = new TlynUDPSocketClient();
      copy->Assign(peer);
      DispatchUDPDisconnect(copy);
    } else {
      DispatchUDPDisconnect(peer);
    }
  } catch (const Exception& E) {
    ReportPeerError(E);
  }
}

void TlynUDPCLient_Base::PeerException(TObject* /*Sender*/, const Exception& E) {
  // A peer's write errors take the same reporting path as read errors.
  ReportPeerError(E);
}

} // namespace lyn
