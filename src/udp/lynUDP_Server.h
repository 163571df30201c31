// TlynUDPServer_Base: the UDP server component. It drives the multi-binding listener, turns
// every received datagram into a peer (TlynUDPSocketServer) handed to OnUDPRead in the thread
// NotifyEvents selects, and reports failures of receiving, sending and its own handling through
// OnUDPException. Answers written to a peer leave through the binding that received the
// datagram. Start, Stop and ReStart run asynchronously on a one-shot TUDPServerThread.
#pragma once

#include "lynBase_LogFile.h"
#include "lynBase_Threads.h"
#include "lynIdUDPServer.h"
#include "lynSocket_Classes.h"
#include "lynUDP_Classes.h"
#include "lynUDP_Classes_Kelp.h"
#include "lynUDP_Options.h"
#include "lynUDP_WatchDog.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace lyn {

class TlynUDPServer_Base;

// ---- Options -------------------------------------------------------------------------------

class TlynUDPWatchDog_Options : public TlynSocketWatchDog_Options {};

// The probe of the watchdog monitor: whether it is sent and how long it may stay unanswered.
class TlynUDPWatchDogMonitorServer_Options : public TPersistent {
public:
  // Copies Enabled and TimeOut.
  void Assign(const TPersistent* Source) override;

  bool Enabled() const { return FEnabled.load(); }
  void SetEnabled(bool aValue) { FEnabled.store(aValue); }
  // Seconds.
  int32_t TimeOut() const { return FTimeOut.load(); }
  void SetTimeOut(int32_t aValue) { FTimeOut.store(aValue); }

private:
  std::atomic<bool> FEnabled{false}; // read by listener threads for every datagram
  std::atomic<int32_t> FTimeOut{10};
};

class TlynUDPWatchDogServer_Options : public TlynUDPWatchDog_Options {
public:
  TlynUDPWatchDogServer_Options();
  TlynUDPWatchDogServer_Options(const TlynUDPWatchDogServer_Options&) = delete;
  TlynUDPWatchDogServer_Options& operator=(const TlynUDPWatchDogServer_Options&) = delete;
  ~TlynUDPWatchDogServer_Options() override;

  TlynUDPWatchDogMonitorServer_Options* Monitor() const { return FMonitor.get(); }
  void SetMonitor(const TlynUDPWatchDogMonitorServer_Options* aValue) { FMonitor->Assign(aValue); }

private:
  std::unique_ptr<TlynUDPWatchDogMonitorServer_Options> FMonitor;
};

using TlynUDPOnBeforeWatchDogEvent = std::function<void(TObject* Sender, bool& Handled)>;

// ---- Server peer ---------------------------------------------------------------------------

// The peer of one received datagram. Writing to it sends through the listener, from the
// binding that received the datagram.
class TlynUDPSocketServer : public TlynUDPSocket_Kelp {
public:
  TlynUDPSocketServer() = default;

  TlynUDPSocket* NewInstance() const override { return new TlynUDPSocketServer(); }
  // The inherited copy plus the listener and the receiving binding.
  void Assign(const TlynUDPSocket* aSource) override;
  // Supported for objects of exactly this class (a descendant's own fields are unknown here).
  // A Guid derived from the sender is kept for that sender, so that a peer refilled for the same
  // sender does not encode it again.
  bool Renew() override;

  // Stores the listener to send through and the addresses of the exchange.
  void SetupPeer(TlynIdUDPServer* aServer, const std::string& aIP, int32_t aPort,
                 const std::string& aLocalIP, int32_t aLocalPort, TwsIPVersion aIPVersion);

  // The listener (not owned); nil sends nothing.
  TlynIdUDPServer* Server() const { return FServer; }
  // The binding the datagram arrived on (not owned). Answers leave through it; without one they
  // leave through the listener's first binding.
  TIdSocketHandle* Binding() const { return FBinding; }
  void SetBinding(TIdSocketHandle* aValue) { FBinding = aValue; }

protected:
  // Log the sent line, then send the text as US-ASCII (without a second line).
  void WriteText(const std::string& aValue) override;
  // Log the sent line, then send the bytes as one datagram.
  void WriteBytes(const TlynBytes& aValue) override;

  // Base64 of "sender IP:port", made when first read: the same sender always gets the same Guid.
  std::string MakeGuid() const override;

private:
  friend class TlynUDPServer_Base;
  void SendBytes(const TlynBytes& aValue);

  TlynIdUDPServer* FServer = nullptr;
  TIdSocketHandle* FBinding = nullptr;
  // The server's counters, which count what this peer sends (not owned).
  TlynThreadCounters* FCounters = nullptr;
  // The sender the Guid is derived from (while FGuidDerived; else the Guid is a random one).
  TlynEndpoint FGuidFrom;
  bool FGuidDerived = false;
};

// ---- Start / stop thread -------------------------------------------------------------------

// A one-shot thread that starts, stops or restarts a UDP server, holding the server's main lock
// while it switches Active. It starts at once and frees itself when done. The server waits for
// its running threads when it is destroyed.
class TUDPServerThread : public TIdThread {
public:
  // aMethod: "start", "stop" or "restart".
  TUDPServerThread(const std::string& aMethod, TlynUDPServer_Base* aServer);
  ~TUDPServerThread() override;

  static void Start(TlynUDPServer_Base* aServer);
  static void Stop(TlynUDPServer_Base* aServer);
  static void ReStart(TlynUDPServer_Base* aServer);

protected:
  void RunOnce() override;

private:
  static void Launch(const char* aMethod, TlynUDPServer_Base* aServer);
  void Execute();

  TlynUDPServer_Base* FServer;
  std::string FMethod;
};

// ---- Server component ----------------------------------------------------------------------

class TlynUDPServer_Base : public TlynUDPComponent {
public:
  explicit TlynUDPServer_Base(TComponent* AOwner = nullptr);
  ~TlynUDPServer_Base() override;

  // Reads the listener's real state. Writing true binds one socket per binding (or the default
  // wildcard bindings on Port), starts the listeners and raises OnStartup; writing false stops
  // them and raises OnShutdown, also when the server was not active. Failures are not passed on:
  // a failed activation leaves the server inactive without an event.
  bool Active() const { return GetActive(); }
  void SetActive(bool aValue) { DoSetActive(aValue); }

  // Asynchronous requests, each run by a TUDPServerThread; they return at once.
  void Start();
  void Stop();
  void ReStart();

  // The component sends nothing itself: data is written through a peer.
  void WriteData(const std::string& aValue) { WriteServerText(aValue); }
  // Sends aBytes as one datagram to aIP:aPort (a literal) from the socket of the open binding
  // bound to aLocalIP:aLocalPort, for an answer that must leave from an address other than the
  // one the request reached. Addresses compare by value ("::1" finds 0:0:0:0:0:0:0:1). Logged as
  // sent when the traffic log is on. Raises EIdSocketError (EBADF) when no open binding has that
  // address, and what sending raises.
  void SendFromBinding(const std::string& aLocalIP, uint16_t aLocalPort, const std::string& aIP,
                       uint16_t aPort, const TlynBytes& aBytes);

  // Handed to the listener; does not select an address (add a binding for that).
  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& aValue) { FHost = aValue; }
  // Default port of the listener's bindings; only the low 16 bits are used.
  int32_t Port() const { return FPort; }
  void SetPort(int32_t aValue) { FPort = aValue; }
  // Family of the first default binding.
  TIdIPVersion IPVersion() const { return FIPVersion; }
  void SetIPVersion(TIdIPVersion aValue) { FIPVersion = aValue; }
  // Listener threads per binding (creates the listener), read at activation: with more than
  // one, each receives and answers on its own socket of the binding's address, the system
  // spreading the senders over them (TIdUDPServer::ListenerThreads). Values below 1 count as 1.
  int32_t ListenerThreads() { return UDPServer()->ListenerThreads(); }
  void SetListenerThreads(int32_t aValue) { UDPServer()->SetListenerThreads(aValue); }
  // The listener's bindings (creates the listener); assigning copies the items.
  TIdSocketHandles* Bindings();
  void SetBindings(const TIdSocketHandles* aValue);
  // The inner listener, created on first use.
  TlynIdUDPServer* UDPServer();

  TlynUDPLogFile* LogFile() const { return FLogFile.get(); }
  void SetLogFile(const TlynSocketLogFile* aValue) { FLogFile->Assign(aValue); }
  // The traffic log's next line opens its file afresh, by name: after the file was moved away
  // (log rotation) it goes to a new file. Callable from any thread.
  void ReopenLogFile();
  // The shared traffic-log writer while the log is on with a file name, else nil; for
  // another transport of the same server, whose lines go to the same file.
  TlynIdUDPLogFile* TrafficLogWriter();
  // The function that shows the addresses inside the logged data as LogFile's Addresses says;
  // without one the data is logged as it is. Set it before the log is on.
  void SetLogDataMask(TlynLogDataMask aMask);
  // Traffic-log lines that could not be written (the answers they describe went out). Each
  // loss is also reported through OnUDPException, at most once a second. Any thread may ask.
  uint64_t LogLinesDropped();
  // Why the latest activation failed (the error's message: a port in use, a privileged port,
  // no more file handles...); empty after one that succeeded.
  std::string ActivationError() const;
  TlynUDPWatchDogServer_Options* WatchDog() const { return FWatchDog.get(); }
  void SetWatchDog(const TlynUDPWatchDogServer_Options* aValue) { DoSetWatchDog(aValue); }
  // How long the watchdog monitor's probe has been on its way back, in milliseconds of the
  // watchdog's clock; 0 while none is waiting. Callable from any thread.
  uint32_t WatchDogProbeWaitingMs() const;
  TlynUDPTLS_Options* TLSOptions() const { return FTLSOptions.get(); }
  void SetTLSOptions(const TlynUDPTLS_Options* aValue) { DoSetTLSOptions(aValue); }

  // Stored only.
  bool TLS() const { return FTLS; }
  void SetTLS(bool aValue) { FTLS = aValue; }
  bool UseNagle() const { return FUseNagle; }
  void SetUseNagle(bool aValue) { FUseNagle = aValue; }
  int32_t ConnectTimeout() const { return FConnectTimeout; }
  void SetConnectTimeout(int32_t aValue) { FConnectTimeout = aValue; }
  int32_t ReadTimeout() const { return FReadTimeout; }
  void SetReadTimeout(int32_t aValue) { FReadTimeout = aValue; }
  int32_t WriteTimeout() const { return FWriteTimeout; }
  void SetWriteTimeout(int32_t aValue) { FWriteTimeout = aValue; }

  // Applies an Active value stored while loading.
  void Loaded() override;

  // The target of the OnException handler of the server's peers: PeerException.
  void ForwardPeerException(TObject* Sender, const Exception& E);

  TlynUDPOnBeforeWatchDogEvent OnBeforeWatchDog;
  TNotifyEvent OnShutdown;
  TNotifyEvent OnStartup;

protected:
  virtual void HeartBeatTimerTick() {}
  virtual void HeartBeatTimerError(TObject* /*Sender*/, const Exception& /*E*/) {}
  // The heartbeat timer, when HeartBeat is enabled; the server itself never starts it.
  virtual void StartHeartBeatTimer();
  virtual void StopHeartBeatTimer();
  // A new peer for a datagram or failure of ABinding: sender and local address, a Guid derived
  // from the sender, the shared log writer when logging is on. aContext, when given, is the
  // listener's receive context with the datagram's socket addresses. A failure while building
  // it is reported with the (partly filled) peer, which is returned all the same.
  virtual TlynUDPSocketServer* CreatePeer(TIdSocketHandle* ABinding,
                                          const TIdReceiveContext* aContext);
  // The listener's read event (listener thread).
  virtual void ListenerRead(TIdUDPListenerThread* AThread, const TlynBytes& AData,
                            TIdSocketHandle* ABinding);
  // The listener's exception event (listener thread).
  virtual void ListenerException(TIdUDPListenerThread* AThread, TIdSocketHandle* ABinding,
                                 const std::string& AMessage, const std::string& AExceptionClass);
  // A peer's failed write: reported through OnUDPException with that peer.
  virtual void PeerException(TObject* Sender, const Exception& E);
  // Creates (once) and enables the watchdog timer when WatchDog is enabled.
  virtual void StartWatchDogTimer();
  // Releases the watchdog timer.
  virtual void StopWatchDogTimer();
  // Sends the monitor's probe to the server's own address, or restarts the server when a probe
  // has stayed unanswered for Monitor.TimeOut seconds.
  virtual void ProbeWatchDogMonitor();
  // True when the datagram is the watchdog monitor's own probe coming back; it is consumed.
  virtual bool IsWatchDogMonitorReply(const TlynBytes& Bytes);
  // One watchdog tick: starts an inactive server, probes an active one (under neNoSync from the
  // timer's thread, otherwise from the main thread),
  // and counts against Attempts.
  virtual void WatchDogTimerTick();
  virtual void WatchDogTimerError(TObject* Sender, const Exception& E);
  virtual void DoSetWatchDog(const TlynUDPWatchDogServer_Options* aValue);
  virtual void DoSetTLSOptions(const TlynUDPTLS_Options* aValue);
  virtual bool GetActive() const;
  virtual void DoSetActive(bool aValue);
  virtual void WriteServerText(const std::string& /*aValue*/) {}
  virtual void RunStartup();
  virtual void RunShutdown();

  // Fills a new or renewed peer as CreatePeer does; ListenerRead refills the peer its listener's
  // receive context keeps this way for every datagram instead of building a new one.
  void PreparePeer(TlynUDPSocketServer* aPeer, TIdSocketHandle* ABinding,
                   const TIdReceiveContext* aContext);

  // The clock the watchdog's timer and the monitor's probe time-out are measured on (see
  // TlynUDPTimerSlot::SetClock); set it while no watchdog timer runs.
  void SetWatchDogClock(TlynTickClock aClock) { FWatchDogTimer.SetClock(std::move(aClock)); }

  // The probe text of the current activation; empty while inactive.
  std::string WatchDogMonitorSecret() const;
  void SetWatchDogMonitorSecret(const std::string& aValue);

private:
  friend class TUDPServerThread;
  TlynIdUDPLogFile* SharedLogWriter(const std::string& aFileName);
  // Running TUDPServerThreads of this server; the destructor waits until none is left.
  bool RegisterServerThread();
  void UnregisterServerThread();

  std::unique_ptr<TlynIdUDPServer> FUDPServer;
  std::unique_ptr<TlynUDPHeartBeat_Options> FHeartBeat;
  std::unique_ptr<TlynUDPLogFile> FLogFile;
  std::unique_ptr<TlynIdUDPLogFile> FIdLogFile;
  mutable std::mutex FIdLogFileLock;      // guards creating FIdLogFile
  TlynLogDataMask FLogDataMask = nullptr; // under FIdLogFileLock
  std::string FActivationError;           // under FActivationErrorLock
  mutable std::mutex FActivationErrorLock;
  std::unique_ptr<TlynUDPWatchDogServer_Options> FWatchDog;
  std::string FWatchDogMonitorSecret; // under FWatchDogLock
  mutable std::mutex FWatchDogLock;
  std::atomic<uint32_t> FWatchDogMonitorStart{0};
  std::atomic<bool> FWatchDogMonitorWaiting{false};
  std::atomic<int32_t> FWatchDogAttempts{0};
  std::atomic<bool> FWatchDogEnabled{false};
  std::string FHost;
  int32_t FPort = 80;
  bool FTLS = false;
  std::unique_ptr<TlynUDPTLS_Options> FTLSOptions;
  bool FUseNagle = false;
  TIdIPVersion FIPVersion = Id_IPv4;
  int32_t FConnectTimeout = 0;
  int32_t FReadTimeout = -1;
  int32_t FWriteTimeout = 0;
  bool FActive = false;
  std::mutex FServerThreadsLock;
  int FServerThreads = 0;
  TlynUDPTimerSlot FHeartBeatTimer;
  TlynUDPTimerSlot FWatchDogTimer;
};

} // namespace lyn
