// The page server of lynstun-http.so, on the HTTP library.
//
// Whoever reaches the port must not be able to hold the page from the scraper, nor the program
// from its exit, nor its file handles: a fixed number of worker threads serve the connections,
// and while they are all busy no further connection is accepted (the system's backlog holds it,
// which costs no handle of the process). A connection that has sent
// nothing is not even handed over by the system until its first bytes arrive, so idle ones never
// take a worker; reads and writes time out, and a connection older than cMaxConnectionMs (a
// client that trickles its request) is shut down. Stop shuts every connection down at once.
#include "lynPageServer.h"

// The library listens with a backlog of 5. Connections that have not yet sent their first bytes
// wait in the system's queue (TCP_DEFER_ACCEPT) and count against it, so a handful of idle ones
// would hold every scrape and probe back; a queue of this size costs no handle of the process.
#define CPPHTTPLIB_LISTEN_BACKLOG 1024
#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

constexpr size_t cWorkers = 16;       // connections served at once
constexpr int cFirstBytesWaitSec = 3; // the system hands over a connection once it sends
constexpr time_t cIoTimeoutSec = 2;   // each read and write
constexpr int cMaxConnectionMs = 2500;
constexpr int cReaperStepMs = 250;

// The workers: a fixed set of threads. The library's accept loop calls enqueue for each
// connection it accepted, which waits until a worker is free to take it, so the loop accepts no
// more while all are busy, and every accepted connection is being served (its age is its time
// with a worker).
class TBoundedPool final : public httplib::TaskQueue {
public:
  explicit TBoundedPool(const std::atomic<bool>& aStopping) : FStopping(aStopping) {
    for (size_t i = 0; i < cWorkers; ++i)
      FThreads.emplace_back([this] { Work(); });
  }
  ~TBoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> lock(FLock);
    // Checked in steps: a stop is told by a flag the pool does not own.
    while (FJobs.size() >= FIdle && !FShutdown && !FStopping.load())
      FChanged.wait_for(lock, std::chrono::milliseconds(50));
    FJobs.push_back(std::move(fn));
    FChanged.notify_all();
  }

  void shutdown() override {
    {
      std::lock_guard<std::mutex> lock(FLock);
      if (FShutdown && FThreads.empty()) return;
      FShutdown = true;
    }
    FChanged.notify_all();
    for (std::thread& t : FThreads)
      if (t.joinable()) t.join();
    FThreads.clear();
  }

private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> lock(FLock);
        ++FIdle;
        FChanged.notify_all();
        FChanged.wait(lock, [this] { return FShutdown || !FJobs.empty(); });
        --FIdle;
        if (FJobs.empty()) return;
        job = std::move(FJobs.front());
        FJobs.pop_front();
      }
      FChanged.notify_all();
      // Each job serves one connection and closes it; the connections of a stop are shut
      // down already, so it ends at once.
      job();
    }
  }

  const std::atomic<bool>& FStopping;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<std::function<void()>> FJobs;
  std::vector<std::thread> FThreads;
  size_t FIdle = 0; // workers waiting for a job
  bool FShutdown = false;
};

// The connections the server accepted on its port, found among the process's handles: the
// library keeps them to itself. Shut down (not closed: the library closes its handles) when
// too old, or all at once.
class TConnectionReaper {
public:
  void SetPort(uint16_t aPort) { FPort = aPort; }

  // Shuts down the connections older than aMaxMs (all of them with 0).
  void Reap(int aMaxMs) {
    const TClock::time_point now = TClock::now();
    std::map<ino_t, TClock::time_point> seen;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const long fd = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
      ino_t inode = 0;
      if (!IsConnection(static_cast<int>(fd), inode)) continue;
      auto known = FFirstSeen.find(inode);
      const TClock::time_point since = known == FFirstSeen.end() ? now : known->second;
      seen.emplace(inode, since);
      if (aMaxMs == 0 || now - since >= std::chrono::milliseconds(aMaxMs))
        ::shutdown(static_cast<int>(fd), SHUT_RDWR);
    }
    closedir(dir);
    FFirstSeen.swap(seen);
  }

private:
  // A connected stream socket whose local port is the server's, not the listening one.
  bool IsConnection(int aFd, ino_t& aInode) const {
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof type;
    if (getsockopt(aFd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
      return false;
    length = sizeof listening;
    if (getsockopt(aFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening)
      return false;
    sockaddr_storage local{};
    length = sizeof local;
    if (getsockname(aFd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    uint16_t port = 0;
    if (local.ss_family == AF_INET)
      port = ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    else if (local.ss_family == AF_INET6)
      port = ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    if (port == 0 || port != FPort) return false;
    struct stat info {};
    if (fstat(aFd, &info) != 0) return false;
    aInode = info.st_ino;
    return true;
  }

  uint16_t FPort = 0;
  std::map<ino_t, TClock::time_point> FFirstSeen;
};

class THttpPageServer final : public lyn::TlynPageServer {
public:
  ~THttpPageServer() override { Stop(); }

  void AddPage(const std::string& aPath, std::function<lyn::TlynPageAnswer()> aPage) override {
    FPages.emplace_back(aPath, std::move(aPage));
  }

  bool Start(const std::string& aIP, uint16_t aPort, const std::string& aPath,
             const std::string& aContentType, std::function<std::string()> aPage,
             std::string& aError) override {
    Stop();
    FStopping.store(false);
    auto server = std::make_unique<httplib::Server>();
    server->Get(aPath, [page = std::move(aPage), aContentType](const httplib::Request&,
                                                               httplib::Response& aResponse) {
      aResponse.set_content(page(), aContentType.c_str());
    });
    server->new_task_queue = [this] { return new TBoundedPool(FStopping); };
    server->set_read_timeout(cIoTimeoutSec, 0);
    server->set_write_timeout(cIoTimeoutSec, 0);
    // One request a connection: a connection lives for one page, which bounds its time.
    server->set_keep_alive_max_count(1);
    server->set_keep_alive_timeout(cIoTimeoutSec);
    for (const auto& [path, page] : FPages)
      server->Get(path, [page](const httplib::Request&, httplib::Response& aResponse) {
        const lyn::TlynPageAnswer answer = page();
        aResponse.status = answer.Status;
        aResponse.set_content(answer.Text + "\n", "text/plain; charset=utf-8");
      });
    // The library's default is SO_REUSEPORT, which lets a second instance of the same user bind
    // the same port and take every other request; SO_REUSEADDR alone still allows a quick
    // restart while connections of the previous run linger.
    server->set_socket_options([](socket_t aSocket) {
      const int yes = 1;
      setsockopt(aSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      const int wait = cFirstBytesWaitSec;
      setsockopt(aSocket, IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait, sizeof wait);
    });
    int port = aPort;
    errno = 0;
    if (aPort == 0) {
      port = server->bind_to_any_port(aIP);
      if (port < 0) port = 0;
    } else if (!server->bind_to_port(aIP, aPort)) {
      port = 0;
    }
    if (port <= 0) {
      aError = errno != 0 ? std::strerror(errno) : "cannot bind";
      return false;
    }
    FPort = static_cast<uint16_t>(port);
    FReaper.SetPort(FPort);
    httplib::Server* raw = server.get();
    FServer = std::move(server);
    FListening.store(true);
    FThread = std::thread([this, raw] {
      raw->listen_after_bind();
      FListening.store(false);
    });
    FReaperThread = std::thread([this] {
      std::unique_lock<std::mutex> lock(FReaperLock);
      while (!FReaperWake.wait_for(lock, std::chrono::milliseconds(cReaperStepMs),
                                   [this] { return FStopping.load(); }))
        FReaper.Reap(cMaxConnectionMs);
    });
    return true;
  }

  void Stop() override {
    if (!FServer) return;
    {
      std::lock_guard<std::mutex> lock(FReaperLock);
      FStopping.store(true);
    }
    FReaperWake.notify_all();
    if (FReaperThread.joinable()) FReaperThread.join();
    FServer->stop();
    // Until the accept loop has ended and its workers are joined, every connection it still
    // holds is shut down, so none of them waits for its client.
    while (FListening.load()) {
      FReaper.Reap(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (FThread.joinable()) FThread.join();
    FServer.reset();
    FPort = 0;
  }

  uint16_t Port() const override { return FPort; }

private:
  std::unique_ptr<httplib::Server> FServer;
  std::thread FThread;
  std::atomic<bool> FListening{false};
  std::atomic<bool> FStopping{false};
  TConnectionReaper FReaper;
  std::mutex FReaperLock;
  std::condition_variable FReaperWake;
  std::thread FReaperThread;
  uint16_t FPort = 0;
  std::vector<std::pair<std::string, std::function<lyn::TlynPageAnswer()>>> FPages;
};

} // namespace

extern "C" __attribute__((visibility("default"))) lyn::TlynPageServer* lynNewPageServer() {
  return new THttpPageServer;
}
