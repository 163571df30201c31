// The stream transport: listening sockets, accepted connections and their limits, driven by a
// few event threads (epoll), never a thread per connection. Each connection belongs to one
// event thread for its whole life: its bytes are read, cut into messages, handed to the message
// handler and answered on that thread, so a connection needs no lock and its answers leave in
// the order of its requests.
//
// What one connection holds while idle is its small state object; a partial message or a queue
// of unsent answers takes memory only while it is there, bounded by MaxMessage and
// SendQueueLimit.
#pragma once

#include "lynBase_Counters.h"
#include "lynBase_Runtime.h"
#include "lynBase_Types.h"
#include "lynEndpoint.h"
#include "lynTCP_Framing.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace lyn {

// Why a connection ended; every reason has its counter.
enum TlynTCPCloseReason : uint8_t {
  tcrPeer,           // the client closed it
  tcrIdle,           // nothing arrived or left for IdleTimeout
  tcrDeadline,       // a started message (or PROXY header) did not finish in time
  tcrNotSTUN,        // bytes that are no message (framing)
  tcrSendQueueFull,  // the client did not read its answers
  tcrMaxConnections, // refused: the server holds MaxConnections
  tcrMaxPerSource,   // refused: the source holds MaxPerSource
  tcrFDLimit,        // refused: the process is out of file descriptors
  tcrProxyInvalid,   // a trusted balancer's connection without a valid PROXY header
  tcrFilter,         // the byte-stream filter refused the stream
  tcrHandler,        // the message handler closed it
  tcrError,          // the socket failed
  tcrShutdown,       // the server stopped
  tcrCount
};

// The metric label of a reason ("peer", "idle", ...).
const char* TCPCloseReasonName(TlynTCPCloseReason aReason);

struct TlynTCPCounters {
  uint64_t Accepted = 0; // connections accepted, those refused at once included
  uint64_t Closed[tcrCount] = {};
  uint64_t Messages = 0;
  uint64_t BytesReceived = 0;
  uint64_t BytesSent = 0;
  uint64_t Open() const;
};

// Limits and defaults of the transport. The defaults fit a public server; see docs/security.md.
struct TlynTCPServerOptions {
  int32_t Threads = 1;              // event threads
  int32_t MaxConnections = 10000;   // open at once, over all bindings
  int32_t MaxPerSource = 32;        // open at once from one address
  int32_t IdleTimeoutMs = 60000;    // without a byte in or out
  int32_t MessageDeadlineMs = 5000; // to finish a message (or PROXY header) once it started
  int32_t SettleDeadlineMs = 10000; // for a binding's filter to settle (a handshake), from accept
  size_t MaxMessage = 8192;         // largest message, header included
  size_t SendQueueLimit = 16384;    // unsent answer bytes before the connection is closed
  std::vector<TlynCIDR> ProxyFrom;  // balancers whose connections start with a PROXY header
};

class TlynTCPConnection;

// What each source address holds of something limited (connections, handshakes in progress),
// with the limit per source; callable from any thread.
class TlynSourceSlots {
public:
  explicit TlynSourceSlots(int32_t aLimit = 0) : FLimit(aLimit) {}
  void SetLimit(int32_t aLimit) { FLimit = aLimit; }
  // Takes one of aSource's slots; false when it holds the limit already.
  bool Take(const TlynEndpoint& aSource);
  void Release(const TlynEndpoint& aSource);
  void Clear();

private:
  std::mutex FLock;
  std::unordered_map<std::string, int32_t> FCounts;
  int32_t FLimit;
};

// A byte-stream filter between the socket and the framing (a TLS session): the connection
// hands it what it received and what it sends. The PROXY header, when one is expected, is read
// before the filter sees anything. A filter lives on its connection's thread and dies with it.
class TlynTCPStreamFilter {
public:
  virtual ~TlynTCPStreamFilter() = default;
  // Bytes from the socket; appends the plain bytes they give to aPlain (possibly none yet).
  // Bytes it wants to send meanwhile (a handshake) it appends to aWire. False closes; what it
  // appended to aWire by then (an alert) is still offered to the socket.
  virtual bool Incoming(const uint8_t* aData, size_t aSize, TlynBytes& aPlain,
                        TlynBytes& aWire) = 0;
  // Plain bytes of answers (all those one read produced, together); appends what goes onto the
  // socket to aWire. False closes.
  virtual bool Outgoing(const uint8_t* aData, size_t aSize, TlynBytes& aWire) = 0;
  // Whether the filter is past its opening exchange (a handshake). Until then the connection
  // has SettleDeadlineMs from its accept, and then it is closed with tcrDeadline.
  virtual bool Settled() const { return true; }
  // The connection ends, for aReason; called before the filter is destroyed.
  virtual void Closing(TlynTCPCloseReason aReason) { (void)aReason; }
};

// One accepted connection as the message handler sees it.
class TlynTCPConnection {
public:
  // The client: the socket's peer, or the address a trusted balancer's PROXY header names.
  const TlynEndpoint& Remote() const { return FRemote; }
  // The local address the client reached (the balancer's destination when it names one).
  const TlynEndpoint& Local() const { return FLocal; }
  // The socket's own peer and local address.
  const TlynEndpoint& SocketRemote() const { return FSocketRemote; }
  const TlynEndpoint& SocketLocal() const { return FSocketLocal; }
  // Whether the addresses came from a PROXY header.
  bool Proxied() const { return FProxied; }
  // The index of the binding that accepted it.
  int Binding() const { return FBinding; }

  // Queues aData behind the answers before it; only on the connection's own thread (from the
  // message handler). A queue beyond SendQueueLimit closes the connection.
  void Send(const uint8_t* aData, size_t aSize);
  // Ends the connection once the handler returns; queued answers are written first if the
  // socket takes them at once.
  void Close() { FCloseRequested = true; }

protected:
  TlynTCPConnection() = default;
  ~TlynTCPConnection() = default;

  TlynEndpoint FRemote;
  TlynEndpoint FLocal;
  TlynEndpoint FSocketRemote;
  TlynEndpoint FSocketLocal;
  bool FProxied = false;
  bool FCloseRequested = false;
  bool FOverflow = false;
  int FBinding = 0;
  size_t FSendQueueLimit = 0;
  TlynBytes FOut;
  size_t FOutOffset = 0;
  std::unique_ptr<TlynTCPStreamFilter> FFilter;
  // While the connection's received bytes are handled: the answers they produce, gathered so
  // that the filter seals them together (one TLS record for the batch, not one per answer).
  TlynBytes* FBatch = nullptr;
};

// One address to listen on; port 0 lets the system pick (BoundEndpoints tells which).
struct TlynTCPBinding {
  TlynEndpoint Endpoint;
  // Makes the byte-stream filter of each connection of this binding, at accept; none for plain
  // bytes. The connection outlives its filter, which may keep the reference and read Remote()
  // once bytes arrive (after a PROXY header has named the client). May return null to refuse
  // the connection (counted as tcrFilter).
  std::function<std::unique_ptr<TlynTCPStreamFilter>(const TlynTCPConnection& Connection)> Filter;
};

// A whole message of a connection; the handler may Send answers and Close the connection.
using TlynTCPMessageEvent =
    std::function<void(TlynTCPConnection& Connection, const uint8_t* aData, size_t aSize)>;
// A connection that ends (after it was accepted): why, and its addresses.
using TlynTCPCloseEvent =
    std::function<void(const TlynTCPConnection& Connection, TlynTCPCloseReason aReason)>;
// A failure that belongs to no connection (accept failed, an event thread could not wait).
using TlynTCPErrorEvent = std::function<void(const std::string& aText)>;

class TlynTCPServer {
public:
  TlynTCPServer();
  ~TlynTCPServer();
  TlynTCPServer(const TlynTCPServer&) = delete;
  TlynTCPServer& operator=(const TlynTCPServer&) = delete;

  // Listens on every binding and starts the event threads; false with aError (nothing left
  // open) when a binding cannot be bound. The handlers are read at start.
  bool Start(const std::vector<TlynTCPBinding>& aBindings, const TlynTCPServerOptions& aOptions,
             std::string& aError);
  // Closes every connection (counted as shutdown) and the listeners; waits for the threads.
  // Never waits on a client.
  void Stop();
  bool Active() const { return FActive; }
  // The addresses listened on, with the ports the system picked.
  const std::vector<TlynEndpoint>& BoundEndpoints() const { return FBound; }

  // Callable from any thread.
  TlynTCPCounters Counters() const;

  TlynTCPMessageEvent OnMessage;
  TlynTCPCloseEvent OnClose;
  TlynTCPErrorEvent OnError;

private:
  class TEventThread;
  friend class TEventThread;
  struct TConnection;

  enum TCounterSlot : uint8_t {
    csAccepted,
    csMessages,
    csBytesReceived,
    csBytesSent,
    csClosed, // tcrCount slots from here
    csCount = csClosed + tcrCount
  };

  bool Trusted(const TlynEndpoint& aSource) const;

  TlynTCPServerOptions FOptions;
  std::vector<TlynTCPBinding> FBindings;
  std::vector<int> FListeners;
  std::vector<TlynEndpoint> FBound;
  std::vector<std::unique_ptr<TEventThread>> FThreads;
  bool FActive = false;
  std::atomic<int32_t> FOpen{0};
  TlynSourceSlots FSources;
  // One descriptor kept in reserve: out of descriptors, it is given up to accept and close the
  // waiting connection, so the listener does not stay readable and spin.
  std::mutex FReserveLock;
  int FReserveFd = -1;
  TlynThreadCounters FCounters{csCount};
};

} // namespace lyn
