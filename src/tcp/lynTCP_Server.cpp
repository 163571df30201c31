#include "lynTCP_Server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace lyn {

namespace {

constexpr const char* cReasonNames[tcrCount] = {
    "peer",           "idle",     "deadline",      "not_stun", "send_queue_full", "max_connections",
    "max_per_source", "fd_limit", "proxy_invalid", "filter",   "handler",         "error",
    "shutdown"};

// How often an event thread looks for connections past their deadlines, and how long a thread
// that could not accept for want of descriptors waits before it listens again.
constexpr int cSweepMs = 200;
constexpr int cAcceptPauseMs = 100;
// Bytes one read takes at most; connections accepted per wake-up of a listener.
constexpr size_t cReadChunk = 65536;
constexpr int cAcceptBatch = 64;
constexpr int cSendBuffer = 16384;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string SourceKey(const TlynEndpoint& aSource) {
  return std::string(reinterpret_cast<const char*>(aSource.Address()), aSource.AddressLength());
}

std::string ErrnoText(int aError) {
  return std::strerror(aError);
}

// 0.0.0.0 or ::, where the address a client reached is known only per connection.
bool Wildcard(const TlynEndpoint& aEndpoint) {
  return std::all_of(aEndpoint.Address(), aEndpoint.Address() + aEndpoint.AddressLength(),
                     [](uint8_t b) { return b == 0; });
}

} // namespace

bool TlynSourceSlots::Take(const TlynEndpoint& aSource) {
  std::lock_guard<std::mutex> hold(FLock);
  int32_t& count = FCounts[SourceKey(aSource)];
  if (count >= FLimit) {
    if (count == 0) FCounts.erase(SourceKey(aSource));
    return false;
  }
  ++count;
  return true;
}

void TlynSourceSlots::Release(const TlynEndpoint& aSource) {
  std::lock_guard<std::mutex> hold(FLock);
  auto it = FCounts.find(SourceKey(aSource));
  if (it == FCounts.end()) return;
  if (--it->second <= 0) FCounts.erase(it);
}

void TlynSourceSlots::Clear() {
  std::lock_guard<std::mutex> hold(FLock);
  FCounts.clear();
}

const char* TCPCloseReasonName(TlynTCPCloseReason aReason) {
  return aReason < tcrCount ? cReasonNames[aReason] : "unknown";
}

uint64_t TlynTCPCounters::Open() const {
  uint64_t closed = 0;
  for (uint64_t c : Closed)
    closed += c;
  return Accepted >= closed ? Accepted - closed : 0;
}

void TlynTCPConnection::Send(const uint8_t* aData, size_t aSize) {
  if (FOverflow || aSize == 0) return;
  if (FBatch) {
    FBatch->insert(FBatch->end(), aData, aData + aSize);
    if (FOut.size() - FOutOffset + FBatch->size() > FSendQueueLimit) FOverflow = true;
    return;
  }
  if (FFilter) {
    if (!FFilter->Outgoing(aData, aSize, FOut)) FOverflow = FCloseRequested = true;
  } else {
    FOut.insert(FOut.end(), aData, aData + aSize);
  }
  if (FOut.size() - FOutOffset > FSendQueueLimit) FOverflow = true;
}

// ---- Connections ------------------------------------------------------------------------------

// What epoll hands back: a listener, the wake-up descriptor or a connection.
struct TEpollTag {
  enum TKind : uint8_t { kListener, kWake, kConnection } Kind;
  int Index = 0;         // the listener's binding
  void* Owner = nullptr; // the connection
};

struct TlynTCPServer::TConnection : public TlynTCPConnection {
  TEpollTag Tag{TEpollTag::kConnection, 0, this};
  int Fd = -1;
  size_t Slot = 0;            // place in its thread's list
  bool SourceCounted = false; // holds a slot of its source
  bool Direct = true;         // the client itself, not a balancer speaking for clients
  uint32_t Watched = 0;       // the events it is registered for
  // The client ended its side of the stream: its answers still unsent are written, nothing more
  // is read.
  bool PeerClosed = false;
  // An answer was made after the client had already ended its side, so it may not have read
  // that answer yet (a client that half-closes after its request).
  bool AnsweredAfterPeerClose = false;
  int64_t LastActivity = 0;
  int64_t PartialSince = 0; // 0: no message started
  int64_t SettleBy = 0;     // 0: no filter waiting to settle
  TlynStreamReader Reader;  // the header and messages as they arrive

  TlynTCPConnection& Base() { return *this; }
  bool& CloseRequested() { return FCloseRequested; }
  bool Overflow() const { return FOverflow; }
  TlynBytes& Out() { return FOut; }
  size_t& OutOffset() { return FOutOffset; }
  std::unique_ptr<TlynTCPStreamFilter>& Filter() { return FFilter; }
  // Answers from here on gather in aBatch until Seal hands them to the filter at once.
  void Gather(TlynBytes& aBatch) {
    aBatch.clear();
    FBatch = &aBatch;
  }
  void Seal() {
    TlynBytes* batch = FBatch;
    FBatch = nullptr;
    if (!batch || batch->empty() || FOverflow) return;
    if (!FFilter->Outgoing(batch->data(), batch->size(), FOut))
      FOverflow = FCloseRequested = true;
    else if (FOut.size() - FOutOffset > FSendQueueLimit)
      FOverflow = true;
  }
  void Setup(int aBinding, size_t aLimit) {
    FBinding = aBinding;
    FSendQueueLimit = aLimit;
  }
  void SetAddresses(const TlynEndpoint& aRemote, const TlynEndpoint& aLocal) {
    FSocketRemote = FRemote = aRemote;
    FSocketLocal = FLocal = aLocal;
  }
  void SetProxied(const TlynProxyHeader& aHeader) {
    if (aHeader.Local) return;
    FRemote = aHeader.Source;
    FLocal = aHeader.Destination;
    FProxied = true;
  }
};

// ---- Event threads ----------------------------------------------------------------------------

class TlynTCPServer::TEventThread {
public:
  explicit TEventThread(TlynTCPServer& aServer) : FServer(aServer) {}
  ~TEventThread() {
    if (FEpoll >= 0) close(FEpoll);
    if (FWake >= 0) close(FWake);
  }

  bool Open(std::string& aError) {
    FEpoll = epoll_create1(EPOLL_CLOEXEC);
    FWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FEpoll < 0 || FWake < 0) {
      aError = "cannot create the event queue: " + ErrnoText(errno);
      return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = &FWakeTag;
    if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, FWake, &ev) != 0) {
      aError = "cannot watch the wake-up descriptor: " + ErrnoText(errno);
      return false;
    }
    FListenTags.resize(FServer.FListeners.size());
    for (size_t i = 0; i < FServer.FListeners.size(); ++i) {
      FListenTags[i] = TEpollTag{TEpollTag::kListener, static_cast<int>(i)};
      if (!WatchListener(i)) {
        aError = "cannot watch a listener: " + ErrnoText(errno);
        return false;
      }
    }
    return true;
  }

  void Start() {
    FThread = std::thread([this] { Run(); });
  }

  void Stop() {
    FStop.store(true);
    const uint64_t one = 1;
    ssize_t n = write(FWake, &one, sizeof one);
    (void)n;
    if (FThread.joinable()) FThread.join();
  }

private:
  // Every thread waits on every listener; EPOLLEXCLUSIVE wakes one of them per connection, so
  // accepting spreads over the threads without a socket per thread.
  bool WatchListener(size_t aIndex) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &FListenTags[aIndex];
    return epoll_ctl(FEpoll, EPOLL_CTL_ADD, FServer.FListeners[aIndex], &ev) == 0;
  }

  void PauseAccepting(int64_t aNow) {
    if (FAcceptPausedUntil != 0) return;
    for (int fd : FServer.FListeners)
      epoll_ctl(FEpoll, EPOLL_CTL_DEL, fd, nullptr);
    FAcceptPausedUntil = aNow + cAcceptPauseMs;
  }

  void ResumeAccepting(int64_t aNow) {
    if (FAcceptPausedUntil == 0 || aNow < FAcceptPausedUntil) return;
    FAcceptPausedUntil = 0;
    for (size_t i = 0; i < FServer.FListeners.size(); ++i)
      WatchListener(i);
  }

  void Run() {
    epoll_event events[128];
    int64_t nextSweep = NowMs() + cSweepMs;
    while (!FStop.load(std::memory_order_relaxed)) {
      const int n = epoll_wait(FEpoll, events, 128, cSweepMs);
      if (n < 0 && errno != EINTR) {
        Report("waiting for events failed: " + ErrnoText(errno));
        std::this_thread::sleep_for(std::chrono::milliseconds(cSweepMs));
      }
      const int64_t now = NowMs();
      for (int i = 0; i < n; ++i) {
        auto* tag = static_cast<TEpollTag*>(events[i].data.ptr);
        switch (tag->Kind) {
        case TEpollTag::kWake:
          break;
        case TEpollTag::kListener:
          Accept(tag->Index, now);
          break;
        case TEpollTag::kConnection:
          Serve(static_cast<TConnection*>(tag->Owner), events[i].events, now);
          break;
        }
      }
      if (now >= nextSweep) {
        Sweep(now);
        ResumeAccepting(now);
        nextSweep = now + cSweepMs;
      }
    }
    while (!FConnections.empty())
      Finish(FConnections.back(), tcrShutdown);
  }

  void Report(const std::string& aText) {
    if (FServer.OnError) FServer.OnError(aText);
  }

  void CountRefused(int aFd, TlynTCPCloseReason aReason) {
    close(aFd);
    FServer.FCounters.Add(csAccepted);
    FServer.FCounters.Add(static_cast<size_t>(csClosed) + aReason);
  }

  // Out of descriptors: the reserve one is given up for a moment to take the waiting
  // connection off the queue and close it; without a reserve, this thread stops accepting
  // for a moment instead of waking for the same connection again and again.
  void RefuseForWantOfDescriptors(int aListener, int64_t aNow) {
    std::lock_guard<std::mutex> hold(FServer.FReserveLock);
    if (FServer.FReserveFd >= 0) {
      close(FServer.FReserveFd);
      FServer.FReserveFd = -1;
      const int fd = accept4(aListener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) CountRefused(fd, tcrFDLimit);
      FServer.FReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (FServer.FReserveFd >= 0 && fd >= 0) return;
    }
    PauseAccepting(aNow);
  }

  void Accept(int aIndex, int64_t aNow) {
    const int listener = FServer.FListeners[aIndex];
    const TlynTCPServerOptions& options = FServer.FOptions;
    for (int round = 0; round < cAcceptBatch; ++round) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int fd = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) return;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO || error == EPERM) continue;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
          RefuseForWantOfDescriptors(listener, aNow);
          return;
        }
        Report("accepting a connection failed: " + ErrnoText(error));
        PauseAccepting(aNow);
        return;
      }
      TlynEndpoint remote;
      remote.FromSockAddr(peer);
      if (FServer.FOpen.fetch_add(1, std::memory_order_relaxed) >= options.MaxConnections) {
        FServer.FOpen.fetch_sub(1, std::memory_order_relaxed);
        CountRefused(fd, tcrMaxConnections);
        continue;
      }
      const bool trusted = FServer.Trusted(remote);
      // A balancer speaks for many clients: its connections count against the client its
      // header names.
      if (!trusted && !FServer.FSources.Take(remote)) {
        FServer.FOpen.fetch_sub(1, std::memory_order_relaxed);
        CountRefused(fd, tcrMaxPerSource);
        continue;
      }
      FServer.FCounters.Add(csAccepted);
      auto* connection = new TConnection();
      connection->Fd = fd;
      connection->SourceCounted = !trusted;
      connection->Direct = !trusted;
      connection->Reader = TlynStreamReader(trusted);
      connection->Setup(aIndex, options.SendQueueLimit);
      // A binding of one address is the address every client of it reached; only a wildcard
      // binding needs to ask.
      TlynEndpoint localEndpoint = FServer.FBound[aIndex];
      if (Wildcard(localEndpoint)) {
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0)
          localEndpoint.FromSockAddr(local);
      }
      connection->SetAddresses(remote, localEndpoint);
      connection->LastActivity = aNow;
      // The header is due within the message deadline.
      if (trusted) connection->PartialSince = aNow;
      connection->Slot = FConnections.size();
      FConnections.push_back(connection);
      if (FServer.FBindings[aIndex].Filter) {
        connection->Filter() = FServer.FBindings[aIndex].Filter(connection->Base());
        if (!connection->Filter()) {
          Finish(connection, tcrFilter);
          continue;
        }
        connection->SettleBy = aNow + options.SettleDeadlineMs;
      }
      epoll_event ev{};
      ev.events = connection->Watched = EPOLLIN | EPOLLRDHUP;
      ev.data.ptr = &connection->Tag;
      if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, fd, &ev) != 0) Finish(connection, tcrError);
    }
  }

  void Serve(TConnection* aConnection, uint32_t aEvents, int64_t aNow) {
    if (aEvents & EPOLLIN) {
      if (!Receive(aConnection, (aEvents & EPOLLRDHUP) != 0, aNow)) return;
    } else if (aEvents & (EPOLLERR | EPOLLHUP)) {
      Finish(aConnection, (aEvents & EPOLLERR) ? tcrError : tcrPeer);
      return;
    }
    if (aEvents & EPOLLOUT) {
      Flush(aConnection, aNow);
      if (aConnection->PeerClosed && aConnection->Out().empty()) Finish(aConnection, tcrPeer);
    }
  }

  // Reads what is there and handles every whole message; false when the connection ended.
  // aPeerClosed: the client had ended its side when the bytes were read.
  bool Receive(TConnection* aConnection, bool aPeerClosed, int64_t aNow) {
    const ssize_t n = recv(aConnection->Fd, FScratch, sizeof FScratch, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
      Finish(aConnection, tcrError);
      return false;
    }
    if (n == 0) {
      // The client sends nothing more, but the answers it asked for are still its own: those
      // the socket does not take at once are written as it drains.
      Flush(aConnection, aNow);
      if (aConnection->Out().empty()) {
        Finish(aConnection, tcrPeer);
        return false;
      }
      aConnection->PeerClosed = true;
      Watch(aConnection);
      return false;
    }
    FServer.FCounters.Add(csBytesReceived, static_cast<uint64_t>(n));
    aConnection->LastActivity = aNow;
    const uint8_t* data = FScratch;
    size_t size = static_cast<size_t>(n);
    TlynStreamReader& reader = aConnection->Reader;
    const size_t maxMessage = FServer.FOptions.MaxMessage;

    if (reader.AwaitingProxy()) {
      switch (reader.Next(data, size, maxMessage)) {
      case TlynStreamReader::rsNeedMore:
        return true;
      case TlynStreamReader::rsProxyHeader:
        break;
      default:
        Finish(aConnection, tcrProxyInvalid);
        return false;
      }
      aConnection->SetProxied(reader.ProxyHeader());
      aConnection->PartialSince = 0;
      // The client the header names counts against its own limit; a balancer speaking for
      // itself (a health check) counts against none.
      if (aConnection->Proxied()) {
        if (!FServer.FSources.Take(aConnection->Remote())) {
          Finish(aConnection, tcrMaxPerSource);
          return false;
        }
        aConnection->SourceCounted = true;
      }
    }

    if (aConnection->Filter()) {
      FPlain.clear();
      const size_t queued = aConnection->Out().size();
      if (!aConnection->Filter()->Incoming(data, size, FPlain, aConnection->Out())) {
        Flush(aConnection, aNow); // the filter's last word (an alert), if the socket takes it
        Finish(aConnection, tcrFilter);
        return false;
      }
      if (aConnection->Out().size() != queued) aConnection->LastActivity = aNow;
      if (aConnection->SettleBy != 0 && aConnection->Filter()->Settled()) aConnection->SettleBy = 0;
      data = FPlain.data();
      size = FPlain.size();
    }

    // Every whole message is handed on; the handler may close, or overfill the send queue.
    if (aConnection->Filter()) aConnection->Gather(FBatch);
    bool more = true;
    bool notSTUN = false;
    while (more && !aConnection->CloseRequested() && !aConnection->Overflow()) {
      switch (reader.Next(data, size, maxMessage)) {
      case TlynStreamReader::rsMessage:
        FServer.FCounters.Add(csMessages);
        if (aPeerClosed) aConnection->AnsweredAfterPeerClose = true;
        if (FServer.OnMessage)
          FServer.OnMessage(aConnection->Base(), reader.Message(), reader.MessageSize());
        break;
      case TlynStreamReader::rsNeedMore:
        more = false;
        break;
      default:
        more = false;
        notSTUN = true;
        break;
      }
    }
    aConnection->Seal();
    if (notSTUN) {
      Finish(aConnection, tcrNotSTUN);
      return false;
    }
    // The deadline runs from the first byte of a message until its last.
    if (!reader.Partial())
      aConnection->PartialSince = 0;
    else if (aConnection->PartialSince == 0)
      aConnection->PartialSince = aNow;

    if (aConnection->Overflow() && !aConnection->CloseRequested()) {
      Finish(aConnection, tcrSendQueueFull);
      return false;
    }
    Flush(aConnection, aNow);
    if (aConnection->CloseRequested()) {
      Finish(aConnection, aConnection->Overflow() ? tcrFilter : tcrHandler);
      return false;
    }
    return true;
  }

  // Writes what the socket takes; watches for room when some is left.
  void Flush(TConnection* aConnection, int64_t aNow) {
    TlynBytes& out = aConnection->Out();
    size_t& offset = aConnection->OutOffset();
    while (offset < out.size()) {
      const ssize_t n = send(aConnection->Fd, out.data() + offset, out.size() - offset,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        break; // full (EAGAIN) or failing: the next event tells
      }
      offset += static_cast<size_t>(n);
      FServer.FCounters.Add(csBytesSent, static_cast<uint64_t>(n));
      aConnection->LastActivity = aNow;
    }
    if (offset == out.size()) {
      TlynBytes().swap(out);
      offset = 0;
    }
    Watch(aConnection);
  }

  // Registers the connection for what it waits for: bytes from the client, room for its unsent
  // answers. A client that ended its side stays readable for good: it is watched for room only.
  void Watch(TConnection* aConnection) {
    const uint32_t watch = (aConnection->PeerClosed ? 0u : EPOLLIN | EPOLLRDHUP) |
                           (aConnection->Out().empty() ? 0u : EPOLLOUT);
    if (watch != aConnection->Watched) {
      aConnection->Watched = watch;
      epoll_event ev{};
      ev.events = watch;
      ev.data.ptr = &aConnection->Tag;
      epoll_ctl(FEpoll, EPOLL_CTL_MOD, aConnection->Fd, &ev);
    }
  }

  // Whether a connection the client ended can be reset rather than closed in turn. Answering
  // the client's close with our own leaves the client a socket in TIME_WAIT for a minute, which
  // holds its port: a client that connects anew for each request (or from one fixed port, as a
  // port-mapping tool does) runs into its own closed connections. A reset leaves nothing behind,
  // and loses nothing once the client has acknowledged every byte and had every answer before
  // it closed. A balancer's connections and filtered streams (a session with its own closing
  // words) end the ordinary way.
  bool MayReset(TConnection* aConnection) const {
    if (!aConnection->Direct || aConnection->Filter() || aConnection->AnsweredAfterPeerClose ||
        !aConnection->Out().empty() || aConnection->Reader.Partial())
      return false;
    int unacknowledged = -1;
    return ioctl(aConnection->Fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
  }

  void Sweep(int64_t aNow) {
    const TlynTCPServerOptions& options = FServer.FOptions;
    for (size_t i = FConnections.size(); i-- > 0;) {
      TConnection* connection = FConnections[i];
      if (connection->SettleBy != 0 && aNow >= connection->SettleBy)
        Finish(connection, tcrDeadline);
      else if (connection->PartialSince != 0 &&
               aNow - connection->PartialSince >= options.MessageDeadlineMs)
        Finish(connection, connection->Reader.AwaitingProxy() ? tcrProxyInvalid : tcrDeadline);
      else if (aNow - connection->LastActivity >= options.IdleTimeoutMs)
        Finish(connection, tcrIdle);
    }
  }

  void Finish(TConnection* aConnection, TlynTCPCloseReason aReason) {
    epoll_ctl(FEpoll, EPOLL_CTL_DEL, aConnection->Fd, nullptr);
    if (aReason == tcrPeer && MayReset(aConnection)) {
      const linger reset{1, 0};
      setsockopt(aConnection->Fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    close(aConnection->Fd);
    if (aConnection->SourceCounted) FServer.FSources.Release(aConnection->Remote());
    FServer.FOpen.fetch_sub(1, std::memory_order_relaxed);
    FServer.FCounters.Add(static_cast<size_t>(csClosed) + aReason);
    if (FServer.OnClose) FServer.OnClose(aConnection->Base(), aReason);
    if (aConnection->Filter()) aConnection->Filter()->Closing(aReason);
    TConnection* last = FConnections.back();
    last->Slot = aConnection->Slot;
    FConnections[aConnection->Slot] = last;
    FConnections.pop_back();
    delete aConnection;
  }

  TlynTCPServer& FServer;
  int FEpoll = -1;
  int FWake = -1;
  TEpollTag FWakeTag{TEpollTag::kWake, 0};
  std::vector<TEpollTag> FListenTags;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  int64_t FAcceptPausedUntil = 0;
  std::vector<TConnection*> FConnections;
  uint8_t FScratch[cReadChunk];
  TlynBytes FPlain;
  TlynBytes FBatch; // the answers to one read, before the filter seals them
};

// ---- Server -----------------------------------------------------------------------------------

TlynTCPServer::TlynTCPServer() = default;

TlynTCPServer::~TlynTCPServer() {
  Stop();
}

bool TlynTCPServer::Trusted(const TlynEndpoint& aSource) const {
  for (const TlynCIDR& cidr : FOptions.ProxyFrom)
    if (cidr.Contains(aSource)) return true;
  return false;
}

bool TlynTCPServer::Start(const std::vector<TlynTCPBinding>& aBindings,
                          const TlynTCPServerOptions& aOptions, std::string& aError) {
  Stop();
  FOptions = aOptions;
  FSources.SetLimit(FOptions.MaxPerSource);
  if (FOptions.Threads < 1) FOptions.Threads = 1;
  if (FOptions.MaxMessage < cTCPFrameHeaderSize) FOptions.MaxMessage = cTCPFrameHeaderSize;
  FBindings = aBindings;
  // Nothing stays open after a failure.
  auto fail = [this, &aError](const std::string& aText) {
    aError = aText;
    Stop();
    return false;
  };
  for (const TlynTCPBinding& binding : FBindings) {
    sockaddr_storage address{};
    const socklen_t length = binding.Endpoint.ToSockAddr(address);
    const std::string where = binding.Endpoint.Text();
    const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (length == 0 || fd < 0) return fail("cannot open a TCP socket for " + where);
    FListeners.push_back(fd);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // Set once here, every accepted socket inherits them. Answers go out at once rather than
    // waiting for the client's acknowledgement, and are small: a fixed send buffer keeps what a
    // client that does not read can pin in the kernel small too (the system would let it grow
    // to megabytes).
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &cSendBuffer, sizeof cSendBuffer);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0)
      return fail("cannot bind TCP " + where + ": " + ErrnoText(errno));
    if (listen(fd, 1024) != 0)
      return fail("cannot listen on TCP " + where + ": " + ErrnoText(errno));
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    TlynEndpoint endpoint = binding.Endpoint;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) == 0)
      endpoint.FromSockAddr(bound);
    FBound.push_back(endpoint);
  }
  {
    std::lock_guard<std::mutex> hold(FReserveLock);
    if (FReserveFd < 0) FReserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  for (int i = 0; i < FOptions.Threads; ++i) {
    auto thread = std::make_unique<TEventThread>(*this);
    std::string error;
    if (!thread->Open(error)) return fail(error);
    FThreads.push_back(std::move(thread));
  }
  for (auto& thread : FThreads)
    thread->Start();
  FActive = true;
  return true;
}

void TlynTCPServer::Stop() {
  for (auto& thread : FThreads)
    thread->Stop();
  FThreads.clear();
  for (int fd : FListeners)
    close(fd);
  FListeners.clear();
  FBound.clear();
  {
    std::lock_guard<std::mutex> hold(FReserveLock);
    if (FReserveFd >= 0) close(FReserveFd);
    FReserveFd = -1;
  }
  FSources.Clear();
  FActive = false;
}

TlynTCPCounters TlynTCPServer::Counters() const {
  const std::vector<uint64_t> sums = FCounters.Snapshot();
  TlynTCPCounters result;
  result.Accepted = sums[csAccepted];
  result.Messages = sums[csMessages];
  result.BytesReceived = sums[csBytesReceived];
  result.BytesSent = sums[csBytesSent];
  for (int r = 0; r < tcrCount; ++r)
    result.Closed[r] = sums[static_cast<size_t>(csClosed) + static_cast<size_t>(r)];
  return result;
}

} // namespace lyn
