#include "lynHeadless.h"

#include "lynMetrics.h"
#include "lynOutput.h"
#include "lynQueuedError.h"
#include "lynUDP_Server.h"
#include "lynSystemd.h"

#include "lynBase_MainThread.h"
#include "lynP2P.h"
#include "lynSTUN_TCP.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace lyn {

namespace {

// ---- Display probe -----------------------------------------------------------------------

bool UnixSocketAccepts(const std::string& aPath, bool aAbstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  size_t offset = aAbstract ? 1 : 0; // abstract names start with a NUL byte
  if (aPath.size() + offset >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path + offset, aPath.data(), aPath.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + aPath.size() +
                                         (aAbstract ? 0 : 1));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  close(fd);
  return ok;
}

bool XDisplayReachable() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return false;
  std::string d = display;
  size_t colon = d.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = d.substr(0, colon);
  if (!host.empty() && host != "unix") return true; // another host: left to the toolkit
  std::string number = d.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
  std::string path = "/tmp/.X11-unix/X" + number;
  return UnixSocketAccepts(path, true) || UnixSocketAccepts(path, false);
}

bool WaylandReachable() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return false;
  std::string path = name;
  if (path[0] != '/') {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    path = std::string(runtime) + "/" + path;
  }
  return UnixSocketAccepts(path, false);
}

// ---- Main loop -----------------------------------------------------------------------------

// A pipe rather than an eventfd: its write wakes the reader as a synchronous hand-over, which
// lets the scheduler run the main thread on the core of the listener that has just posted.
int gWakeFd = -1;                          // write end of the pipe the main loop sleeps on
int gWaitFd = -1;                          // its read end
std::atomic<bool> gStopRequested{false};   // set by SIGINT / SIGTERM
std::atomic<bool> gReloadRequested{false}; // set by SIGHUP

void Wake() {
  const char one = 1;
  ssize_t n = write(gWakeFd, &one, 1);
  (void)n; // a full pipe still wakes the loop
}

extern "C" void OnStopSignal(int) {
  int saved = errno;
  gStopRequested.store(true);
  Wake();
  errno = saved;
}

extern "C" void OnReloadSignal(int) {
  int saved = errno;
  gReloadRequested.store(true);
  Wake();
  errno = saved;
}

// Pings the service manager's watchdog from the main thread, so a main loop that hangs stops
// the pings; runs only when the manager asks for them.
class TWatchdogPinger {
public:
  TWatchdogPinger() {
    const uint64_t interval = WatchdogPingInterval();
    if (interval == 0) return;
    FThread = std::thread([this, interval] {
      std::unique_lock<std::mutex> lock(FLock);
      while (!FStop) {
        QueueToMainThread([] { NotifyWatchdog(); });
        FWake.wait_for(lock, std::chrono::microseconds(interval), [this] { return FStop; });
      }
    });
  }
  TWatchdogPinger(const TWatchdogPinger&) = delete;
  TWatchdogPinger& operator=(const TWatchdogPinger&) = delete;
  ~TWatchdogPinger() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FStop = true;
    }
    FWake.notify_all();
    if (FThread.joinable()) FThread.join();
  }

private:
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStop = false;
  std::thread FThread;
};

// The fixed users, replaced whole on reload while the password hook may be reading them on
// any thread that processes requests.
class TUserTable {
public:
  using TUsers = std::map<std::string, std::string>;
  explicit TUserTable(const TUsers& aUsers) : FUsers(std::make_shared<const TUsers>(aUsers)) {}
  void Set(const TUsers& aUsers) {
    auto users = std::make_shared<const TUsers>(aUsers);
    std::lock_guard<std::mutex> lock(FLock);
    FUsers = std::move(users);
  }
  std::string PasswordOf(const std::string& aName) const {
    std::shared_ptr<const TUsers> users;
    {
      std::lock_guard<std::mutex> lock(FLock);
      users = FUsers;
    }
    auto it = users->find(aName);
    return it == users->end() ? std::string() : it->second;
  }

private:
  mutable std::mutex FLock;
  std::shared_ptr<const TUsers> FUsers;
};

// The program's standard output while RunHeadless runs.
TlynOutputLines* gOutput = nullptr;

void Line(const std::string& aText) {
  if (gOutput) gOutput->Line(aText);
}

std::string EndpointText(const std::string& aIP, int aPort) {
  if (aIP.find(':') != std::string::npos) return "[" + aIP + "]:" + std::to_string(aPort);
  return aIP + ":" + std::to_string(aPort);
}

// ---- Probes --------------------------------------------------------------------------------

// Runs aCall on the main thread and returns its answer, or a 503 when the main loop has not run
// it within two seconds: a loop that hangs is not healthy. Called on the HTTP server's threads;
// aCall runs only while *aAlive, which the main thread clears before the server goes, and once
// it is cleared nothing waits for the loop, so a probe never holds up the stop.
TlynPageAnswer AskMainLoop(const std::shared_ptr<std::atomic<bool>>& aAlive,
                           std::function<TlynPageAnswer()> aCall) {
  if (!*aAlive) return {503, "stopping"};
  auto result = std::make_shared<std::promise<TlynPageAnswer>>();
  std::future<TlynPageAnswer> answer = result->get_future();
  QueueToMainThread([result, aAlive, call = std::move(aCall)] {
    result->set_value(*aAlive ? call() : TlynPageAnswer{503, "stopping"});
  });
  if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
    return {503, "the main loop does not answer"};
  return answer.get();
}

// /readyz: ready while the server is active, every binding has its socket, and the watchdog,
// when on, has had its last probe back within a tick.
TlynPageAnswer Readiness(TlynSTUNServer& aServer) {
  if (!aServer.Active()) return {503, "not ready: the server is not listening"};
  TIdSocketHandles* bindings = aServer.Bindings();
  for (int i = 0; i < bindings->Count(); ++i) {
    TIdSocketHandle* h = bindings->Items(i);
    if (!h->HandleAllocated())
      return {503, "not ready: " + EndpointText(h->IP(), h->Port()) + " does not listen"};
  }
  const TlynUDPWatchDogServer_Options* watchdog = aServer.WatchDog();
  const uint32_t late = aServer.WatchDogProbeWaitingMs();
  if (watchdog->Enabled() && bindings->Count() > 0 &&
      late > static_cast<uint32_t>(watchdog->Interval()) * 1000) {
    TIdSocketHandle* first = bindings->Items(0);
    return {503, "not ready: the watchdog's probe of " + EndpointText(first->IP(), first->Port()) +
                     " is unanswered for " + std::to_string(late) + " ms"};
  }
  return {200, "ready"};
}

} // namespace

bool DisplayAvailable() {
  const char* qpa = std::getenv("QT_QPA_PLATFORM");
  if (qpa && *qpa) {
    std::string platform = qpa;
    platform = platform.substr(0, platform.find_first_of(";:"));
    if (platform == "xcb") return XDisplayReachable();
    if (platform.rfind("wayland", 0) == 0) return WaylandReachable();
    return true; // offscreen, vnc, linuxfb, eglfs... draw without a display server
  }
  return XDisplayReachable() || WaylandReachable();
}

void InstallSignalHandlers() {
  // Restarted, not failed, are the calls a signal meets during the start (the reading of a
  // config file that is a pipe, for one): the handlers only raise flags the loop reads.
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  struct sigaction hup {};
  hup.sa_handler = OnReloadSignal;
  hup.sa_flags = SA_RESTART;
  sigemptyset(&hup.sa_mask);
  sigaction(SIGHUP, &hup, nullptr);
}

int RunHeadless(const TlynHeadlessOptions& aOptions) {
  InstallSignalHandlers();
  // Checked now: a log that cannot be written would otherwise show up only as the count of its
  // lost lines.
  if (const std::string error = CheckStartFiles(aOptions, true); !error.empty()) {
    std::fprintf(stderr, "lynstun: %s\n", error.c_str());
    return cExitBadValue;
  }
  TlynOutputLines output;
  gOutput = &output;

  // The loop sleeps in its read; the writers (the signal handler, threads posting to the main
  // thread) must never block.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "lynstun: cannot create the wake-up pipe: %s\n", std::strerror(errno));
    return 1;
  }
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    std::fprintf(stderr, "lynstun: cannot set up the wake-up pipe: %s\n", std::strerror(errno));
    close(fds[0]);
    close(fds[1]);
    return 1;
  }
  gWaitFd = fds[0];
  gWakeFd = fds[1];
  // A signal that came before the pipe could not wake the loop: it is seen on its first pass.
  if (gReloadRequested.load() || gStopRequested.load()) Wake();
  SetMainThreadExceptionHandler(ReportQueuedError);
  SetMainThreadWakeup(Wake);

  // Each TCP connection holds a descriptor: the connection limit, not the common soft limit of
  // 1024, is what should hold. The hard limit is the operator's (or the service manager's).
  rlimit files{};
  if ((aOptions.TCP || aOptions.TLS()) && getrlimit(RLIMIT_NOFILE, &files) == 0 &&
      files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  int status = 0;
  {
    TlynSTUNServer server(nullptr);
    server.SetName("stun_server");
    auto users = std::make_shared<TUserTable>(aOptions.Users);
    server.OnSTUNException = [&output](TObject*, const Exception& E) {
      output.Exception(E.Message());
    };
    server.OnSTUNRequestAuthorization =
        [users](TObject*, const TlynSTUN_Message*, const std::string& aUsername, const std::string&,
                std::string& Password) { Password = users->PasswordOf(aUsername); };

    TlynSTUNServer_Options* o = server.STUNOptions();
    o->SetFingerprint(aOptions.Fingerprint);
    o->SetSoftware(aOptions.Software);
    // Minimal answers (the default): no more than the protocol needs, so that a forged request
    // draws as few bytes as it can. SOURCE-ADDRESS stays: the classic protocol requires it of a
    // Binding answer, and the server sends it to cookie-less requests only.
    if (!aOptions.FullAnswers) {
      o->SetSoftware(false);
      o->SetFingerprintAsRequested(true);
      o->SetSilentUnserved(true);
      o->SetErrorReasons(false);
      o->BindingAttributes()->SetResponseOrigin(false);
      o->BindingAttributes()->SetOtherAddress(false);
    }
    o->SetClassicRequests(aOptions.ClassicRequests);
    o->Authentication()->LongTermCredentials()->SetRealm(aOptions.Realm);
    o->Authentication()->LongTermCredentials()->SetStaleNonce(aOptions.StaleNonce);
    // Stateless nonces: a flood of challenges costs no memory, and instances that share
    // --nonce-secret-file accept each other's nonces. Without it the component keys them with a
    // random secret of its own.
    TlynSTUNServer_Authentication_LongTermCredentials* longTerm =
        o->Authentication()->LongTermCredentials();
    longTerm->StatelessNonce()->SetEnabled(true);
    longTerm->StatelessNonce()->SetSecrets(aOptions.NonceSecrets);
    longTerm->SharedSecret()->SetSecrets(aOptions.AuthSecrets);
    if (aOptions.Alternate) {
      TlynSTUNServer_AlternateServer* alt = o->BindingAttributes()->AlternateServer();
      alt->SetIPAddress(aOptions.AlternateIP);
      alt->SetPort(aOptions.AlternatePort);
      alt->SetFamily(aOptions.AlternateIPv6 ? ipV6 : ipV4);
      alt->SetDomain(aOptions.AlternateDomain);
      alt->SetEnabled(true);
    }
    o->RateLimit()->SetErrorAnswers(aOptions.RateLimit);
    if (aOptions.WatchDog > 0) {
      // The listeners probe their first binding; a probe lost for three ticks restarts them.
      TlynUDPWatchDogServer_Options* watchdog = server.WatchDog();
      watchdog->SetEnabled(true);
      watchdog->SetInterval(aOptions.WatchDog);
      watchdog->Monitor()->SetEnabled(true);
      watchdog->Monitor()->SetTimeOut(3 * aOptions.WatchDog);
    }
    o->RateLimit()->SetReflectionBudget(aOptions.ReflectionBudget);
    o->RateLimit()->SetReflectionBudgetPrefix(aOptions.ReflectionBudgetPrefix);
    if (!aOptions.LogFile.empty()) {
      server.LogFile()->SetFileName(aOptions.LogFile);
      server.LogFile()->SetEnabled(true);
    }

    // The window's Start, with the bindings and the switch taken from the command line, except
    // that the datagrams are answered on the listener threads: there is no window whose thread
    // must run the handlers, and handing every datagram to the main thread costs about as much
    // as answering it.
    if (server.Active()) server.SetActive(false);
    server.SetNotifyEvents(neNoSync);
    server.SetListenerThreads(aOptions.Threads);
    server.SetHost(aOptions.Host);
    server.SetPort(aOptions.Port);
    server.Bindings()->Clear();
    const std::vector<TlynHeadlessBinding> bindings = aOptions.Bindings();
    for (const TlynHeadlessBinding& b : bindings) {
      TIdSocketHandle* h = server.Bindings()->Add();
      h->SetIP(b.IP);
      h->SetPort(b.Port);
      h->SetIPVersion(b.IPv6 ? Id_IPv6 : Id_IPv4);
    }
    // With NAT behaviour discovery on, activation replaces these bindings by its four.
    aOptions.ApplyNATDiscovery(server.STUNOptions()->BindingAttributes()->NATDiscovery());
    TlynSTUNServer_TCP_Options* tcp = server.TCPOptions();
    tcp->SetEnabled(aOptions.TCP);
    tcp->SetMaxConnections(aOptions.TCPMaxConnections);
    tcp->SetMaxPerSource(aOptions.TCPMaxPerSource);
    tcp->SetIdleTimeout(aOptions.TCPIdleTimeout);
    tcp->SetProxyProtocolFrom(aOptions.ProxyProtocolFrom);
    if (aOptions.TLS()) {
      server.TLSOptions()->SetEnabled(true);
      server.TLSOptions()->SetPort(aOptions.TLSPort);
      server.SetTLSCertificate(aOptions.TLSCertificate);
    }
    server.STUNOptions()->Authentication()->SetEnabled(aOptions.LongTerm);
    server.STUNOptions()->Authentication()->LongTermCredentials()->SetEnabled(aOptions.LongTerm);
    // The threads the server starts inherit a mask that blocks the stop and reload signals, so
    // the signals reach this thread alone and never interrupt a listener in the middle of a
    // datagram.
    sigset_t handledSignals, previous;
    sigemptyset(&handledSignals);
    sigaddset(&handledSignals, SIGINT);
    sigaddset(&handledSignals, SIGTERM);
    sigaddset(&handledSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &handledSignals, &previous);
    server.SetActive(true);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    if (!server.Active()) {
      std::string where;
      for (const TlynHeadlessBinding& b : bindings)
        where += (where.empty() ? "" : ", ") + EndpointText(b.IP, b.Port);
      // With the system's reason: a port in use, a privileged port, no file handles left.
      Line(StartFailureLine(where, server.ActivationError()));
      status = 1;
    } else {
      Line("#start server");
      std::string listening;
      for (int i = 0; i < server.Bindings()->Count(); ++i) {
        TIdSocketHandle* h = server.Bindings()->Items(i);
        const std::string endpoint = EndpointText(h->IP(), h->Port());
        std::fprintf(stderr, "lynstun: listening on %s\n", endpoint.c_str());
        listening += (listening.empty() ? "listening on " : ", ") + endpoint;
      }
      for (const TlynEndpoint& endpoint : server.TCPEndpoints()) {
        std::fprintf(stderr, "lynstun: listening on tcp %s\n", endpoint.Text().c_str());
        listening += ", tcp " + endpoint.Text();
      }
      for (const TlynEndpoint& endpoint : server.TLSEndpoints()) {
        std::fprintf(stderr, "lynstun: listening on tls %s\n", endpoint.Text().c_str());
        listening += ", tls " + endpoint.Text();
      }
      if (aOptions.TLS()) Line("#tls certificate " + aOptions.TLSCertificate->Fingerprint());
      std::fflush(stderr);

      // Serves from its own threads; stopped before the server goes.
      TlynMetricsServer metrics;
      auto alive = std::make_shared<std::atomic<bool>>(true);
      metrics.AddPage("/healthz", [alive] {
        return AskMainLoop(alive, [] { return TlynPageAnswer{200, "ok"}; });
      });
      metrics.AddPage("/readyz", [alive, &server] {
        return AskMainLoop(alive, [&server] { return Readiness(server); });
      });
      if (!aOptions.MetricsIP.empty()) {
        std::string error;
        const std::string endpoint = EndpointText(aOptions.MetricsIP, aOptions.MetricsPort);
        if (metrics.Start(
                aOptions.MetricsIP, aOptions.MetricsPort,
                [&server, &output] {
                  return MetricsText(server.Counters(), server.TCPCounters(), server.TLSCounters(),
                                     output.Dropped());
                },
                error)) {
          std::fprintf(stderr, "lynstun: metrics on http://%s/metrics\n",
                       EndpointText(aOptions.MetricsIP, metrics.Port()).c_str());
          listening += "; metrics on " + EndpointText(aOptions.MetricsIP, metrics.Port());
        } else {
          std::fprintf(stderr, "lynstun: --metrics: cannot listen on %s: %s\n", endpoint.c_str(),
                       error.c_str());
          gStopRequested.store(true);
          status = 1;
        }
        std::fflush(stderr);
      }
      if (status == 0) NotifyReady(listening);
      TWatchdogPinger pinger;

      while (!gStopRequested.load()) {
        char drained[64];
        ssize_t n = read(gWaitFd, drained, sizeof drained);
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
          std::fprintf(stderr, "lynstun: waiting failed: %s\n", std::strerror(errno));
          break;
        }
        ProcessMainThreadQueue();
        if (gReloadRequested.exchange(false)) {
          // Log rotation: the traffic log's next line goes to a new file of its name.
          server.ReopenLogFile();
          // Everything is read again, but only the credentials change: addresses and ports
          // stay, and a file that no longer reads leaves the old set in force.
          const TlynHeadlessParseResult again = ParseHeadlessOptions(aOptions.Arguments);
          if (!again.Ok) {
            Line("#reload failed: " + again.Error);
          } else {
            users->Set(again.Options.Users);
            longTerm->SharedSecret()->SetSecrets(again.Options.AuthSecrets);
            longTerm->StatelessNonce()->SetSecrets(again.Options.NonceSecrets);
            // New connections take the new pair; open ones keep theirs.
            const std::shared_ptr<const TlynTLSCertificate> running = server.TLSCertificate();
            if (running && again.Options.TLS())
              server.SetTLSCertificate(again.Options.TLSCertificate);
            Line("#reload");
            if (running && again.Options.TLS() &&
                running->Fingerprint() != again.Options.TLSCertificate->Fingerprint())
              Line("#tls certificate " + again.Options.TLSCertificate->Fingerprint());
            // What a reload leaves as it is must not look as if it took effect.
            for (const std::string& name : NotReloadedChanges(aOptions, again.Options))
              Line("#reload warning: " + name + " changed; it takes effect only at a restart");
          }
        }
      }
      NotifyStopping();
      *alive = false;
      ProcessMainThreadQueue(); // a probe waiting for the loop is answered now
      metrics.Stop();
      server.SetActive(false);
      Line("#stop server");
    }
  }

  SetMainThreadWakeup(nullptr);
  SetMainThreadExceptionHandler(nullptr);
  // The last lines get a moment to leave; an output nobody reads does not hold the exit.
  output.Finish(500);
  gOutput = nullptr;
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
  close(gWakeFd);
  close(gWaitFd);
  gWakeFd = gWaitFd = -1;
  return status;
}

} // namespace lyn
