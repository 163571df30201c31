// The UDP client: a component that sends datagrams to one Host and Port and receives whatever
// arrives on its own socket on a read thread, reporting through the events of TlynUDPComponent.
//
// Four classes cooperate: TlynUDPCLient_Base (the component, with its options, command queue
// and peer), TlynIdUDPClient (the socket client it owns, with the read thread and the receive
// buffer), TlynUDPReadThread (which polls the socket every 10 ms) and TlynUDPSocketClient (the
// one peer that stands for the remote end in events and carries the writes and the log lines).
// TIdUDPClient beneath them is the socket layer's client: a single binding bound on first use,
// sends to Host:Port, receives on demand.
#pragma once

#include "lynBase_LogFile.h"
#include "lynBase_Queues.h"
#include "lynBase_Threads.h"
#include "lynIdUDPBase.h"
#include "lynSocket_Classes.h"
#include "lynUDP_Classes.h"
#include "lynUDP_Classes_Kelp.h"
#include "lynUDP_Options.h"
#include "lynUDP_Retransmissions.h"
#include "lynUDP_WatchDog.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace lyn {

// udpmCommands: the read thread also sends what AddBytes queued, on each pass.
enum TlynUDPMode : uint8_t { udpmDefault, udpmCommands };
enum TlynUDPCommands : uint8_t { tcmNone, tcmActive, tcmNotActive, tcmWriteBytes };

// The proxy options of the UDP client.
class TlynUDPProxy_Options : public TlynSocketProxy_Options {};

// ---- SOCKS proxy description ---------------------------------------------------------------

enum TIdSocksVersion : uint8_t { svNoSocks, svSocks4, svSocks4A, svSocks5 };
enum TIdSocksAuthentication : uint8_t { saNoAuthentication, saUsernamePassword };

// The SOCKS proxy a socket client is to use. svNoSocks (the default) means no proxy.
class TIdSocksInfo : public TObject {
public:
  TIdSocksInfo() = default;

  bool Enabled() const { return FVersion.load() != svNoSocks; }
  TIdSocksVersion Version() const { return FVersion.load(); }
  void SetVersion(TIdSocksVersion aValue) { FVersion.store(aValue); }
  TIdSocksAuthentication Authentication() const { return FAuthentication.load(); }
  void SetAuthentication(TIdSocksAuthentication aValue) { FAuthentication.store(aValue); }
  std::string Host() const { return FHost.Get(); }
  void SetHost(const std::string& aValue) { FHost.Set(aValue); }
  uint16_t Port() const { return FPort.load(); }
  void SetPort(uint16_t aValue) { FPort.store(aValue); }
  std::string Username() const { return FUsername.Get(); }
  void SetUsername(const std::string& aValue) { FUsername.Set(aValue); }
  std::string Password() const { return FPassword.Get(); }
  void SetPassword(const std::string& aValue) { FPassword.Set(aValue); }

private:
  std::atomic<TIdSocksVersion> FVersion{svNoSocks};
  std::atomic<TIdSocksAuthentication> FAuthentication{saNoAuthentication};
  TlynLockedText FHost;
  std::atomic<uint16_t> FPort{0};
  TlynLockedText FUsername;
  TlynLockedText FPassword;
};

// ---- Socket client -------------------------------------------------------------------------

// The socket layer's datagram client. Its one binding is opened and bound (to BoundIP and
// BoundPort, or a port of BoundPortMin..BoundPortMax) by the first send or receive, from
// whichever thread comes first. Host, Port and IPVersion may be changed while another thread
// sends or receives; changing IPVersion closes an open socket so that the next use opens one
// of the new family.
//
// With an enabled SOCKS proxy every send and receive raises EIdMustUseOpenProxy "You must use
// proxyOpen" while the proxy's UDP association is not open; this client never opens one.
class TIdUDPClient : public TIdUDPBase {
public:
  explicit TIdUDPClient(TComponent* AOwner = nullptr);
  // Disconnects when connected, then closes the socket.
  ~TIdUDPClient() override;

  std::string Host() const override;
  void SetHost(const std::string& AValue) override;
  uint16_t Port() const override { return FPortValue.load(); }
  void SetPort(uint16_t AValue) override;
  TIdIPVersion IPVersion() const override { return FIPVersionValue.load(); }
  void SetIPVersion(TIdIPVersion AValue) override;

  std::string BoundIP() const { return FBoundIP.Get(); }
  void SetBoundIP(const std::string& AValue) { FBoundIP.Set(AValue); }
  uint16_t BoundPort() const { return FBoundPort.load(); }
  void SetBoundPort(uint16_t AValue) { FBoundPort.store(AValue); }
  uint16_t BoundPortMin() const { return FBoundPortMin.load(); }
  void SetBoundPortMin(uint16_t AValue) { FBoundPortMin.store(AValue); }
  uint16_t BoundPortMax() const { return FBoundPortMax.load(); }
  void SetBoundPortMax(uint16_t AValue) { FBoundPortMax.store(AValue); }

  // The proxy to use, or nil; not owned.
  TIdSocksInfo* TransparentProxy() const { return FTransparentProxy.load(); }
  void SetTransparentProxy(TIdSocksInfo* AValue) { FTransparentProxy.store(AValue); }
  bool ProxyOpened() const { return FProxyOpened.load(); }
  bool Connected() const { return FConnected.load(); }

  // Opened and bound on first use, under a lock, so that the read thread and a sending thread
  // never open two sockets.
  TIdSocketHandle* Binding() override;
  bool Active() const override;

  using TIdUDPBase::ReceiveBuffer;
  using TIdUDPBase::SendBuffer;
  int ReceiveBuffer(TlynBytes& ABuffer, std::string& VPeerIP, uint16_t& VPeerPort,
                    TIdIPVersion& VIPVersion, int AMSec = IdTimeoutDefault) override;
  void SendBuffer(const std::string& AHost, uint16_t APort, TIdIPVersion AIPVersion,
                  const TlynBytes& ABuffer) override;
  // One datagram to Host:Port.
  void SendBuffer(const TlynBytes& ABuffer);
  // The text in the given encoding (US-ASCII by default) as one datagram to Host:Port.
  void Send(const std::string& AData, TIdTextEncoding AByteEncoding = IdTextEncoding_ASCII);

  // Connects the socket to Host:Port and raises OnConnected. With an enabled proxy it raises
  // "You must use proxyOpen" instead: the proxy's association cannot be opened.
  virtual void Connect();
  // Closes the socket and raises OnDisconnected when connected.
  virtual void Disconnect();

  TlynThreadSafeEvent<TNotifyEvent> OnConnected;
  TlynThreadSafeEvent<TNotifyEvent> OnDisconnected;

protected:
  void ReleaseBindings() override;
  // Raises "You must use proxyOpen" when an enabled proxy has no open association.
  void CheckProxy() const;
  // Closes the socket (the next use opens a new one); waits for a receive under way.
  virtual void CloseBinding();

  mutable std::recursive_mutex FBindingLock; // guards opening and closing the binding

private:
  mutable std::mutex FTextLock; // guards FHost
  std::atomic<uint16_t> FPortValue{0};
  std::atomic<TIdIPVersion> FIPVersionValue{Id_IPv4};
  TlynLockedText FBoundIP;
  std::atomic<uint16_t> FBoundPort{0};
  std::atomic<uint16_t> FBoundPortMin{0};
  std::atomic<uint16_t> FBoundPortMax{0};
  std::atomic<TIdSocksInfo*> FTransparentProxy{nullptr};
  std::atomic<bool> FProxyOpened{false};
  std::atomic<bool> FConnected{false};
};

class TlynUDPReadThread;

using TlynUDPBytesReadEvent = std::function<void(TObject* Sender, const TlynBytes& Bytes)>;
using TlynReadThreadExceptionEvent = std::function<void(const Exception& aException)>;

// The socket client of the UDP client component: owns the read thread (created on the first
// read of UDPRead) and the receive buffer, and a lock that the read thread holds for each
// receive step, delivery included.
class TlynIdUDPClient : public TIdUDPClient {
public:
  explicit TlynIdUDPClient(TComponent* AOwner = nullptr);
  // Stops and frees the read thread, then closes the socket.
  ~TlynIdUDPClient() override;

  // The read thread, created running on first access with this client's UDPMode.
  TlynUDPReadThread* UDPRead();
  TlynUDPMode UDPMode() const { return FUDPMode.load(); }
  void SetUDPMode(TlynUDPMode aValue) { FUDPMode.store(aValue); }

  // The socket's family changes only between two receive steps.
  void SetIPVersion(TIdIPVersion AValue) override;

  void EnterCS() { DoEnterCS(); }
  void LeaveCS() { DoLeaveCS(); }

  // Stops and frees the read thread (see FreeThreadSafely); the owner calls it before it takes
  // down what the thread's handlers use.
  void FreeReadThread();

  // Raised by the read thread: at the start of every pass, for every datagram received (a copy
  // of its bytes), and for every error of a pass.
  TlynThreadSafeEvent<TNotifyEvent> OnThread;
  TlynThreadSafeEvent<TlynUDPBytesReadEvent> OnRead;
  TlynThreadSafeEvent<TlynReadThreadExceptionEvent> OnReadException;

protected:
  friend class TlynUDPReadThread;

  virtual void DoThreadTick();
  virtual void DoRead();
  virtual void DoReadException(const Exception& E);
  virtual void DoEnterCS();
  virtual void DoLeaveCS();
  void CloseBinding() override;

  // The read thread's buffer: sized to BufferSize before each receive; FReadBufferSize bytes
  // of it hold the last datagram.
  TlynBytes FReadBuffer;
  int32_t FReadBufferSize = 0;

private:
  std::unique_ptr<TlynCriticalSection> FCS;
  std::mutex FUDPReadLock; // guards creating the read thread
  TlynIdThread* FUDPRead = nullptr;
  std::atomic<TlynUDPMode> FUDPMode{udpmDefault};
};

// Polls its client's socket: each pass raises OnReadThread, then, while ReadSocket is set,
// waits up to 10 ms for one datagram and raises OnReadMessage for it. Errors of a pass go to
// OnReadException and the thread goes on.
class TlynUDPReadThread : public TlynIdThread {
public:
  // Created running, looping.
  explicit TlynUDPReadThread(TlynIdUDPClient* aClient);
  ~TlynUDPReadThread() override;

  bool ReadSocket() const { return FReadSocket.load(); }
  void SetReadSocket(bool aValue) { FReadSocket.store(aValue); }
  TlynUDPMode UDPMode() const { return FUDPMode.load(); }
  void SetUDPMode(TlynUDPMode aValue) { FUDPMode.store(aValue); }
  // At least one pass has begun.
  bool Executed() const { return FExecuted.load(); }

  // Acts only in udpmCommands mode or once a pass has begun; a thread that has not begun its
  // first pass ignores it.
  void Terminate() override;

  TlynThreadSafeEvent<TNotifyEvent> OnReadMessage;
  TlynThreadSafeEvent<TNotifyEvent> OnReadThread;
  TlynThreadSafeEvent<TlynReadThreadExceptionEvent> OnReadException;

  // Milliseconds a pass waits for a datagram.
  static constexpr int cReadWait = 10;

protected:
  void RunOnce() override;
  virtual void DoReadMessage();
  virtual void DoReadException(const Exception& E);

private:
  std::atomic<bool> FReadSocket{false};
  TlynIdUDPClient* FClient;
  std::atomic<bool> FExecuted{false};
  std::atomic<TlynUDPMode> FUDPMode{udpmDefault};
};

// ---- Command queue -------------------------------------------------------------------------

class TlynQueueCommand : public TlynQueueItemBase {
public:
  TlynQueueCommand() = default;

  const TlynBytes& Bytes() const { return FBytes; }
  // Stores a copy of aValue.
  void SetBytes(const TlynBytes& aValue) { FBytes = aValue; }
  TlynUDPCommands Command() const { return FCommand; }
  void SetCommand(TlynUDPCommands aValue) { FCommand = aValue; }

private:
  TlynBytes FBytes;
  TlynUDPCommands FCommand = tcmNone;
};

// Commands for the read thread, taken from the head in the order they were added.
class TlynQueueCommands : public TlynQueue {
public:
  // Appends a command with a fresh 32-digit ID.
  void AddCommand(TlynUDPCommands aCommand);
  // Appends a tcmWriteBytes command carrying a copy of ABytes.
  void AddBytes(const TlynBytes& ABytes);
};

// ---- Peer ----------------------------------------------------------------------------------

class TlynIdLogFileClient;

// The client component's one peer: its writes go to Host:Port through the socket client, and
// its log lines to the component's writer.
class TlynUDPSocketClient : public TlynUDPSocket_Kelp {
public:
  // Its Transport is trpUDP from the start, so the copies queued events carry have it too.
  TlynUDPSocketClient() { FTransport = trpUDP; }

  TlynUDPSocket* NewInstance() const override { return new TlynUDPSocketClient(); }
  // The peer copy, plus the socket client and the log writer.
  void Assign(const TlynUDPSocket* aSource) override;

  // The socket client that sends (not owned).
  TlynIdUDPClient* Client() const { return FClient.load(); }
  void SetClient(TlynIdUDPClient* aValue) { FClient.store(aValue); }
  // The component's log writer, or nil (not owned).
  TlynIdLogFileClient* ClientLogFile() const { return FClientLogFile.load(); }
  void SetClientLogFile(TlynIdLogFileClient* aValue) { FClientLogFile.store(aValue); }
  // Replaces the identifier the peer reports as Guid.
  void SetGuid(const std::string& aValue) { FGuid = aValue; }

protected:
  void LogSentText(const std::string& aText) override;
  void LogReceivedText(const std::string& aText) override;
  void LogReceivedBytes(const TlynBytes& aBytes) override;
  // Log one "Sent" line, then send under the peer's lock; a failure goes to OnException.
  void WriteText(const std::string& aValue) override;
  void WriteBytes(const TlynBytes& aValue) override;

private:
  // Logs the line aLogLine() gives as sent (made only while a log is on), then runs aSend with
  // the socket client under the peer's lock; a failure goes to OnException.
  template <class TLogLine, class TSend> void LogAndSend(TLogLine aLogLine, TSend aSend);

  std::atomic<TlynIdUDPClient*> FClient{nullptr};
  std::atomic<TlynIdLogFileClient*> FClientLogFile{nullptr};
};

// ---- Component -----------------------------------------------------------------------------

// The UDP client component. There is no Active state: the socket client and its read thread
// exist from construction on, the socket is opened by the first receive poll or send, and
// WriteData sends at once to the current Host and Port.
//
// Received datagrams arrive through OnUDPRead with the component's one peer (the sender's
// address is not kept); errors of sends, receives and queued commands through OnUDPException.
// Under neNoSync the handlers run on the read thread while the socket client's lock is held.
class TlynUDPCLient_Base : public TlynUDPComponent {
public:
  // NotifyEvents neAsynchronous in a program (neNoSync in a plug-in), Host "127.0.0.1",
  // Port 80, a SOCKS 5 proxy description (disabled).
  explicit TlynUDPCLient_Base(TComponent* AOwner = nullptr);
  // EndClient, then frees the socket and everything else.
  ~TlynUDPCLient_Base() override;

  std::string Host();
  void SetHost(const std::string& aValue);
  // The low 16 bits are used.
  int32_t Port();
  void SetPort(int32_t aValue);
  TIdIPVersion IPVersion();
  void SetIPVersion(TIdIPVersion aValue);

  TlynUDPProxy_Options* Proxy() const { return FProxy.get(); }
  void SetProxy(const TlynUDPProxy_Options* aValue) { DoSetProxy(aValue); }
  TlynUDPLogFile* LogFile() const { return FLogFile.get(); }
  void SetLogFile(const TlynUDPLogFile* aValue) { DoSetLogFile(aValue); }
  TlynUDPTLS_Options* TLSOptions() const { return FTLSOptions.get(); }
  void SetTLSOptions(const TlynUDPTLS_Options* aValue) { DoSetTLSOptions(aValue); }
  TlynUDPHeartBeat_Options* HeartBeat() const { return FHeartBeat.get(); }
  TlynUDPRetransmissionClient_Options* RetransmissionOptions() const {
    return FRetransmissionOptions.get();
  }
  bool TLS() const { return FTLS.load(); }
  void SetTLS(bool aValue) { FTLS.store(aValue); }
  bool UseNagle() const { return FUseNagle.load(); }
  void SetUseNagle(bool aValue) { FUseNagle.store(aValue); }
  TlynUDPMode UDPMode() const { return FUDPMode.load(); }
  void SetUDPMode(TlynUDPMode aValue);

  // Sends the text (US-ASCII) or the bytes as one datagram to Host:Port, with a "Sent" line
  // when logging; a failure reaches OnUDPException, never the caller.
  void WriteData(const std::string& aValue) { WriteClientText(aValue); }
  void WriteData(const TlynBytes& aValue) { WriteClientBytes(aValue); }
  // Queue a command for the read thread; only udpmCommands mode carries them out.
  void AddCommand(TlynUDPCommands aCommand);
  void AddBytes(const TlynBytes& ABytes);

  // The socket client, created on first use.
  TlynIdUDPClient* UDPClient();

protected:
  // Marks the component as being destroyed and stops the threads that call into it (the read
  // thread, the heartbeat timer); idempotent. A descendant that overrides the virtual
  // operations calls it first thing in its destructor, so that no thread calls them while it is
  // being taken apart.
  void EndClient();

  virtual void StopReading();
  virtual void ClientRead(const TlynBytes& aBytes);
  virtual void ClientReadException(const Exception& E);
  // Each read-thread pass in udpmCommands mode: ProcessCommands.
  virtual void ClientThreadTick();
  virtual void DeliverRead(const TlynBytes& aBytes);
  virtual void HeartBeatTimerTick(TObject* Sender);
  virtual void HeartBeatTimerError(TObject* Sender, const Exception& E);
  virtual void StartHeartBeatTimer();
  virtual void StopHeartBeatTimer();
  virtual void RetryWrite(const TlynBytes& aBytes);
  virtual void RetryError(const Exception& E);
  virtual void AfterCommand(TlynUDPCommands aCommand);
  virtual void ProcessCommands();
  virtual TlynUDPSocketClient* PreparePeer();
  virtual void ClientConnected(TObject* Sender);
  virtual void ClientDisconnected(TObject* Sender);
  virtual void PeerException(TObject* Sender, const Exception& E);
  virtual void DoSetProxy(const TlynUDPProxy_Options* aValue);
  virtual void DoSetLogFile(const TlynUDPLogFile* aValue);
  virtual void DoSetTLSOptions(const TlynUDPTLS_Options* aValue);
  virtual void WriteClientText(const std::string& aValue);
  virtual void WriteClientBytes(const TlynBytes& aValue);

  // The command queue, created on first use.
  TlynQueueCommands* Commands();
  // Reports a failure through OnUDPException with a copy of the peer.
  void ReportPeerError(const Exception& E);

private:
  // Hands the SOCKS description to the socket client while the proxy is enabled.
  void RefreshProxy(TlynIdUDPClient* aClient);

  std::unique_ptr<TlynIdUDPClient> FUDPClient;
  std::atomic<bool> FReadingThread{false};
  TlynUDPTimerSlot FHeartBeatTimer;
  std::unique_ptr<TlynUDPHeartBeat_Options> FHeartBeat;
  std::unique_ptr<TlynUDPRetransmissionClient_Options> FRetransmissionOptions;
  std::unique_ptr<TlynUDPRetransmissions> FRetransmissions;
  std::atomic<TlynQueueCommands*> FCommands{nullptr};
  std::unique_ptr<TlynUDPSocketClient> FUDPSocket;
  std::unique_ptr<TlynUDPProxy_Options> FProxy;
  std::unique_ptr<TIdSocksInfo> FProxySocks;
  std::unique_ptr<TlynUDPLogFile> FLogFile;
  std::unique_ptr<TlynIdLogFileClient> FIdLogFile;
  std::atomic<bool> FTLS{false};
  std::unique_ptr<TlynUDPTLS_Options> FTLSOptions;
  std::atomic<bool> FUseNagle{false};
  std::atomic<TlynUDPMode> FUDPMode{udpmDefault};
  // Guards creating the socket client, the peer and the log writer, the peer's settings, and
  // the proxy and log-file options they are made from.
  TlynCriticalSection FClientLock;
  std::mutex FCommandsLock; // guards creating the command queue
};

} // namespace lyn
