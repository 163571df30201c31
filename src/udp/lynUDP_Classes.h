// What every UDP component shares: the peer objects handed to its events (the remote and local
// address of one datagram exchange, the received bytes, logging hooks and WriteData), and
// TlynUDPComponent, which raises OnUDPConnect, OnUDPDisconnect, OnUDPRead and OnUDPException
// in the thread its NotifyEvents selects: at once in the calling thread (neNoSync), queued to
// the main thread (neAsynchronous) or handed to the main thread while the caller waits
// (neSynchronous). Queued delivery works on copies held in notification objects.
#pragma once

#include "lynBase_Counters.h"
#include "lynBase_Helpers.h"
#include "lynBase_LogFile.h"
#include "lynBase_MainThread.h"
#include "lynBase_Runtime.h"
#include "lynBase_ThreadList.h"
#include "lynBase_Types.h"
#include "lynEndpoint.h"
#include "lynSocket_Classes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lyn {

// Error callback of a peer: a failed write or log line, never raised to the writer.
using TlynUDPSocketExceptionEvent = std::function<void(TObject* Sender, const Exception& E)>;

// The log-file options of the UDP components. Listener threads read them for every datagram
// while the owner may write them, so access through this class is locked.
class TlynUDPLogFile : public TlynSocketLogFile {
public:
  TlynUDPLogFile() = default;
  TlynUDPLogFile(const TlynUDPLogFile&) = delete;
  TlynUDPLogFile& operator=(const TlynUDPLogFile&) = delete;

  void Assign(const TPersistent* Source) override;

  bool Enabled() const { return FEnabledCopy.load(std::memory_order_relaxed); }
  void SetEnabled(bool aValue);
  std::string FileName() const;
  void SetFileName(const std::string& aValue);
  TlynLogAddresses Addresses() const { return FAddressesCopy.load(std::memory_order_relaxed); }
  void SetAddresses(TlynLogAddresses aValue);

private:
  mutable std::mutex FLock;
  std::atomic<bool> FEnabledCopy{false};                // Enabled, readable without the lock
  std::atomic<TlynLogAddresses> FAddressesCopy{laFull}; // Addresses, likewise
};

// ---- Peers ---------------------------------------------------------------------------------

// Addresses and logging of one datagram exchange. The base sends nothing: WriteText and
// WriteBytes only log the sent line; sending peers override both and call the base first.
class TlynUDPSocket_Base : public TlynSocketConnection {
public:
  TlynUDPSocket_Base() = default;

  // End-of-frame settings are stored per peer; the UDP server path does not consult them.
  TtcpEOFScanBuffer UDPEndOfFrameScanBuffer() const { return FUDPEndOfFrameScanBuffer; }
  void SetUDPEndOfFrameScanBuffer(TtcpEOFScanBuffer aValue) { FUDPEndOfFrameScanBuffer = aValue; }
  const TlynBytes& UDPEndOfFrame() const { return FUDPEndOfFrame; }
  void AddUDPEndOfFrame(uint8_t aByte) { FUDPEndOfFrame.push_back(aByte); }
  void ClearUDPEndOfFrame() { FUDPEndOfFrame.clear(); }

  // Remote address text (dotted decimal or eight upper-case hexadecimal groups) and port. A text
  // replaces the remote endpoint's address (the peer then answers to the text, which may also
  // be a name); a port is the endpoint's port too.
  void SetIP(const std::string& aValue);
  void SetPort(int32_t aValue);
  // The local address and port the datagram arrived on; the same for the local endpoint.
  void SetLocalIP(const std::string& aValue);
  void SetLocalPort(int32_t aValue);
  TwsIPVersion IPVersion() const { return GetIPVersion(); }
  void SetIPVersion(TwsIPVersion aValue) { FIPVersion = aValue; }
  // The remote and local endpoints (family, address bytes, port) as the receiving side took them
  // from its socket addresses; the processing works on these, and IP and LocalIP are their
  // texts, made when read. Setting one sets IP/Port (LocalIP/LocalPort, and IPVersion for the
  // remote one) with it; an address given as text leaves the endpoint without an address.
  const TlynEndpoint& RemoteEndpoint() const { return FRemote; }
  const TlynEndpoint& LocalEndpoint() const { return FLocal; }
  void SetRemoteEndpoint(const TlynEndpoint& aValue);
  void SetLocalEndpoint(const TlynEndpoint& aValue);
  // The endpoints' address bytes in network order (4 or 16); empty for an endpoint that holds
  // none (a peer whose address was given as text).
  TlynByteView IPBytes() const { return TlynByteView(FRemote.Address(), FRemote.AddressLength()); }
  TlynByteView LocalIPBytes() const {
    return TlynByteView(FLocal.Address(), FLocal.AddressLength());
  }

  // The shared traffic-log writer, or nil; not owned.
  TlynIdUDPLogFile* LogFile() const { return FLogFile; }
  void SetLogFile(TlynIdUDPLogFile* aValue) { FLogFile = aValue; }

  // Logs aBuffer as a received line when a log writer is set; a failure goes to OnException.
  void LogData(const TlynBytes& aBuffer);
  // Writes aValue as one datagram (US-ASCII); a failure goes to OnException, never to the caller.
  void WriteData(const std::string& aValue);
  // Writes aValue as one datagram; a failure goes to OnException, never to the caller.
  virtual void WriteData(const TlynBytes& aValue);

  TlynUDPSocketExceptionEvent OnException;

  TwsIPVersion GetIPVersion() const override { return FIPVersion; }

protected:
  bool GetActive() const override { return false; }
  // The text given, or else the endpoint's.
  std::string GetIP() const override { return FIP.empty() ? FRemote.IPText() : FIP; }
  std::string GetLocalIP() const override { return FLocalIP.empty() ? FLocal.IPText() : FLocalIP; }
  int32_t GetLocalPort() const override { return FLocalPort; }
  int32_t GetPort() const override { return FPort; }

  virtual void LogSentText(const std::string& aText);
  virtual void LogReceivedText(const std::string& aText);
  virtual void LogReceivedBytes(const TlynBytes& aBytes);
  virtual void WriteText(const std::string& aValue);
  virtual void WriteBytes(const TlynBytes& aValue);

  // Passes a failure of a write or a log line to OnException; nothing escapes.
  void ReportException(const Exception& E);

  TtcpEOFScanBuffer FUDPEndOfFrameScanBuffer = eofScanNone;
  TlynBytes FUDPEndOfFrame;
  TlynIdUDPLogFile* FLogFile = nullptr;
  // FIP and FLocalIP hold only texts given with SetIP/SetLocalIP; endpoints set from socket
  // addresses leave them empty, so that no text is made unless read.
  TlynEndpoint FRemote;
  TlynEndpoint FLocal;
};

// A peer with the datagram it brought.
class TlynUDPSocket : public TlynUDPSocket_Base {
public:
  TlynUDPSocket() = default;

  // The received datagram. Queued events hand it over as their Bytes parameter; the peer copy
  // they carry has it empty.
  const TlynBytes& MsgRead() const { return FMsgRead; }
  TlynBytes& MsgRead() { return FMsgRead; }
  void SetMsgRead(TlynBytes aValue) { FMsgRead = std::move(aValue); }
  // Room to compose an answer to this peer in before it is written. It is never copied and
  // keeps its storage when the peer is renewed, so a listener's reused peer composes its
  // answers without allocating.
  TlynBytes& AnswerBuffer() { return FAnswer; }

  // Copies IP, LocalIP, Port, LocalPort, IPVersion, Guid (the source makes its own first when it
  // has none), the log writer and OnException; nothing for nil. MsgRead, RawException, counters
  // and any binding stay as they are.
  virtual void Assign(const TlynUDPSocket* aSource);

  // A new, empty peer of this object's class; queued dispatch copies a peer into one with
  // Assign. Classes below override it so that the copy keeps their class.
  virtual TlynUDPSocket* NewInstance() const { return new TlynUDPSocket(); }

  // Returns the peer to the state of a new object of its class, keeping the storage of its
  // buffers, so that queued delivery can fill a copy it delivered before again with Assign
  // instead of making a new one. False when the class does not support that (this class and
  // any class that does not override it); the copy is then freed and a new one made.
  virtual bool Renew() { return false; }

protected:
  // Puts the fields of TlynUDPSocket_Base and of this class back to their initial values.
  void ResetPeerFields();

  TlynBytes FMsgRead;
  TlynBytes FAnswer;
};

// ---- Notifications -------------------------------------------------------------------------

// One queued event: copies of the peer, the bytes and the error, owned by the notification.
class TlynUDPNotifyObject : public TObject {
public:
  TlynUDPNotifyObject() = default;
  TlynUDPNotifyObject(const TlynUDPNotifyObject&) = delete;
  TlynUDPNotifyObject& operator=(const TlynUDPNotifyObject&) = delete;
  ~TlynUDPNotifyObject() override;

  const TlynBytes& Bytes() const { return FBytes; }
  // Stores a copy of aValue.
  void SetBytes(const TlynBytes& aValue) { FBytes = aValue; }
  TlynUDPSocket* Socket() const { return FSocket; }
  // Stores a new peer of exactly aValue's class with aValue's state copied in (Assign); nil
  // stores nothing.
  void SetSocket(const TlynUDPSocket* aValue);
  // The same, but refilling the peer copy the object already holds when that copy is of
  // aValue's class and can be renewed (TlynUDPSocket::Renew): a delivered notification is
  // reused without allocating.
  void RefillSocket(const TlynUDPSocket* aValue);
  // Gets a delivered object ready for reuse: the bytes go, their storage stays unless it is
  // large, so that a pool of spare objects does not hold on to big datagrams.
  void PrepareForReuse();
  // Hands the peer copy to the caller, who releases it from then on.
  TlynUDPSocket* ExtractSocket();
  const Exception* RawException() const { return FRawException.get(); }
  // Stores a new error of aValue's class with aValue's message; nil stores nothing.
  void SetRawException(const Exception* aValue);

private:
  TlynBytes FBytes;
  TlynUDPSocket* FSocket = nullptr;
  std::unique_ptr<Exception> FRawException;
};

// Most notifications one list holds while they wait for the main thread. A main thread that
// falls behind a flood would otherwise let remote traffic grow the backlog (a copy of every
// datagram) without bound; beyond this, new notifications are dropped, as a full socket buffer
// drops datagrams.
inline constexpr int cUDPMaxQueuedNotifications = 4096;

// The list of one kind of queued event, oldest first, behind a lock that is only ever held for
// a moment: a drain takes the whole list out and runs the handlers without it, so a dispatching
// thread never waits for a handler. Appending never checks for duplicates. Notifications still
// in the list when it is destroyed are released with it.
class TlynUDPObjectList {
public:
  TlynUDPObjectList() = default;
  TlynUDPObjectList(const TlynUDPObjectList&) = delete;
  TlynUDPObjectList& operator=(const TlynUDPObjectList&) = delete;
  ~TlynUDPObjectList();

  void AddNotifyObject(const TlynUDPSocket* aSocket);
  void AddNotifyObject(const TlynUDPSocket* aSocket, const Exception* aException);
  void AddNotifyObject(const TlynUDPSocket* aSocket, const TlynBytes& aBytes);
  // Appends a prepared notification, which the list owns from then on.
  void AddNotifyObject(std::unique_ptr<TlynUDPNotifyObject> aObject);
  // Empties the list, releasing every notification once; with aFreeSocket the peer copies are
  // released first through their Free (errors ignored).
  void DeleteAll(bool aFreeSocket);
  // Notifications waiting (not those a drain has taken out).
  int Count();

private:
  friend class TlynUDPComponent;
  using TItems = std::vector<std::unique_ptr<TlynUDPNotifyObject>>;

  // Releases the peer copies of aItems through their Free (errors ignored).
  static void FreeSockets(TItems& aItems, size_t aFrom);

  std::mutex FLock;
  TItems FItems;
  // Delivered read notifications kept for reuse: a dispatching thread refills one instead of
  // allocating a notification and a peer copy per datagram, and the main thread does not free
  // what another thread allocated.
  TItems FSpare;
  // A drain has been posted and has not taken the list out yet: a burst shares it.
  bool FDrainPosted = false;
  // A drain is delivering what it took out, on FDrainThread (the main thread). What other
  // threads append meanwhile waits for the drain it posts when it is done.
  bool FDraining = false;
  std::thread::id FDrainThread;
  // Something was appended, or a drain was asked for, on the thread of the running drain (a
  // handler dispatching on the main thread): the running drain takes the list out again.
  bool FDrainAgain = false;
};

// ---- Components ----------------------------------------------------------------------------

using TlynUDPConnectEvent = std::function<void(TObject* Sender, TlynUDPSocket* Socket)>;
using TlynUDPDisconnectEvent = std::function<void(TObject* Sender, TlynUDPSocket* Socket)>;
using TlynUDPReadEvent =
    std::function<void(TObject* Sender, TlynUDPSocket* Socket, const TlynBytes& Bytes)>;
// Socket is nil for failures that belong to no peer.
using TlynUDPExceptionEvent =
    std::function<void(TObject* Sender, TlynUDPSocket* Socket, const Exception& E)>;

class TlynUDPComponent_Base : public TlynSocketComponent_Base {
public:
  using TlynSocketComponent_Base::TlynSocketComponent_Base;
};

// What the UDP transport counts, summed over its threads (TlynUDPComponent::UDPCounters).
struct TlynUDPCounters {
  uint64_t BytesReceived = 0;    // datagrams the listeners handed on, watchdog probes included
  uint64_t BytesSent = 0;        // datagrams the server's peers sent
  uint64_t DroppedQueueFull = 0; // read events dropped because their list held its cap
  uint64_t DroppedTruncated = 0; // datagrams larger than the receive buffer
  uint64_t ListenerRestarts = 0; // starts and restarts the watchdog made
};

// The counters' places in the component's counter set.
enum TlynUDPCounter : uint8_t {
  udpcBytesReceived,
  udpcBytesSent,
  udpcDroppedQueueFull,
  udpcDroppedTruncated,
  udpcListenerRestarts,
  udpcCount
};

// Raises the UDP events in the thread NotifyEvents selects.
//
// neNoSync: at once, in the dispatching thread (several listener threads call concurrently).
// neAsynchronous: a notification with copies of the peer and the data joins the event's list
// and a drain is posted to the main thread; the dispatching thread does not wait. A drain
// delivers everything in its list, in arrival order, so a burst shares one posted drain.
// neSynchronous: the same list, but the dispatching thread waits until the main thread has run
// the drain (an error raised there comes back to it).
//
// Handlers of queued events run on the main thread without their list locked: a drain takes
// the list out first, so dispatching threads go on appending meanwhile. Drains still posted when
// the component is destroyed do nothing; a handler may destroy the component, and its drain then
// ends at once without touching it.
class TlynUDPComponent : public TlynUDPComponent_Base {
public:
  explicit TlynUDPComponent(TComponent* AOwner = nullptr);
  ~TlynUDPComponent() override;

  // The component's main lock, for handlers that run concurrently under neNoSync.
  void EnterCS() { DoEnterCS(); }
  void LeaveCS() { DoLeaveCS(); }

  // Raise one event in the thread NotifyEvents selects; nothing for a nil peer or while the
  // component is being destroyed. Queued events carry copies, so the caller keeps its peer,
  // except for disconnect under neNoSync, which releases the peer after its handler.
  virtual void DispatchUDPConnect(TlynUDPSocket* aSocket);
  virtual void DispatchUDPDisconnect(TlynUDPSocket* aSocket);
  virtual void DispatchUDPRead(TlynUDPSocket* aSocket);
  virtual void DispatchUDPException(TlynUDPSocket* aSocket);
  // Reports a failure through OnUDPException: with a peer, dispatched like any exception event;
  // without one, at once in the calling thread. Nothing when OnUDPException is not set; a
  // failure inside (the handler's own included) is swallowed.
  virtual void HandleUDPError(TlynUDPSocket* aSocket, const Exception& E);

  // Deliver the queued notifications of one list (the main thread runs them when posted).
  void DrainUDPConnect();
  void DrainUDPDisconnect();
  void DrainUDPRead();
  void DrainUDPException();

  TlynUDPConnectEvent OnUDPConnect;
  TlynUDPDisconnectEvent OnUDPDisconnect;
  TlynUDPReadEvent OnUDPRead;
  TlynUDPExceptionEvent OnUDPException;

  // A snapshot of the counters; callable from any thread.
  TlynUDPCounters UDPCounters() const;
  // The set the transport counts into (indexed by TlynUDPCounter); adding costs no lock.
  TlynThreadCounters* CounterSet() { return &FCounters; }

protected:
  // Counts read events dropped at the cap of their list and reports them through
  // OnUDPException (with aSocket, dispatched like any exception event) at most once a second,
  // naming how many were dropped since the last report.
  void NoteDroppedAtCap(TlynUDPSocket* aSocket, uint64_t aCount);

  // Each calls its event at once when it is set.
  virtual void EmitUDPConnect(TlynUDPSocket* aSocket);
  virtual void EmitUDPDisconnect(TlynUDPSocket* aSocket);
  virtual void EmitUDPRead(TlynUDPSocket* aSocket, const TlynBytes& aBytes);
  virtual void EmitUDPException(TlynUDPSocket* aSocket, const Exception& E);

  // The guard of the drains posted for this component; invalidated first by the destructor.
  const TlynMainThreadToken& MainThreadToken() const { return FToken; }
  // Turns drains still posted into nothing and waits for one running on another thread; from
  // then on dispatch queues nothing. Descendants call it first in their destructors, so that
  // threads waiting in neSynchronous are released before anything waits for those threads.
  void CancelPostedCalls();

private:
  enum TNotifyKind : uint8_t { nkConnect, nkDisconnect, nkRead, nkException };

  std::shared_ptr<TlynUDPObjectList> NotifyList(TNotifyKind aKind, bool aCreate);
  // Posts a drain of the list; aLater keeps it queued also on the main thread (a drain posting
  // its own follow-up), where a post would otherwise run at once.
  void PostDrain(TNotifyKind aKind, bool aSynchronous, bool aLater = false);
  // The one way into a list: appends a notification with copies of aSocket and, by kind, its
  // data or its error (a read refills a delivered notification when the list keeps a spare),
  // dropped when the list is full; posts a drain unless one is pending, or under neSynchronous
  // posts one and waits for it. False when the notification was dropped at the limit.
  bool Enqueue(TNotifyKind aKind, const TlynUDPSocket* aSocket);
  void Drain(TNotifyKind aKind);

  // Created on the first queued dispatch of their kind. A drain holds its own reference, so
  // a handler that destroys the component does not pull the list from under it.
  std::shared_ptr<TlynUDPObjectList> FNotifyUDPConnect;
  std::shared_ptr<TlynUDPObjectList> FNotifyUDPDisconnect;
  std::shared_ptr<TlynUDPObjectList> FNotifyUDPRead;
  std::shared_ptr<TlynUDPObjectList> FNotifyUDPException;
  std::mutex FListsLock; // guards the four list references
  // The lists once created, for dispatching threads to reach without FListsLock.
  std::atomic<TlynUDPObjectList*> FListCache[4] = {};
  // False once destruction has begun; drains keep a reference to notice it after a handler.
  std::shared_ptr<std::atomic<bool>> FAlive = std::make_shared<std::atomic<bool>>(true);
  TlynMainThreadToken FToken;
  TlynThreadCounters FCounters{udpcCount};
  // Dropped at the cap and not reported yet; the tick of the last report (0: none yet).
  std::atomic<uint64_t> FCapDropsUnreported{0};
  std::atomic<uint64_t> FCapReportTick{0};
};

} // namespace lyn
