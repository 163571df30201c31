// The UDP server's watchdog on loopback: it starts a server that is not active, skips the ticks
// OnBeforeWatchDog handles, releases itself after Attempts counted ticks, probes an active
// server (which consumes its own probe) and restarts one whose probe never comes back. The
// probe's decision and address are checked on their own.
#include "lynBase_MainThread.h"
#include "lynIdStack.h"
#include "lynIdUDPBase.h"
#include "lynTest_ManualClock.h"
#include "lynTest_RawSocket.h"
#include "lynTest_Wait.h"
#include "lynUDP_Server.h"
#include "lynUDP_WatchDog.h"
#include "lynTest_IPv6.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

using namespace lyn;
using namespace lyn::test;
using namespace std::chrono_literals;

namespace {

// A server whose probe replies can be counted, or lost on purpose. Its watchdog runs on a clock
// the test moves, one Interval (a second) per tick.
class TWatchedServer : public TlynUDPServer_Base {
public:
  TWatchedServer() {
    SetWatchDogClock(Clock.Function());
    OnBeforeWatchDog = [this](TObject*, bool& Handled) {
      ++Ticks;
      Handled = HandleTicks.load();
    };
    OnStartup = [this](TObject*) { ++Startups; };
    OnShutdown = [this](TObject*) { ++Shutdowns; };
    OnUDPRead = [this](TObject*, TlynUDPSocket*, const TlynBytes&) { ++Reads; };
  }
  // Stops the listeners and the watchdog while the handlers above still exist; the lock waits
  // for a start or stop thread that is switching Active.
  ~TWatchedServer() override {
    EnterCS();
    SetActive(false);
    LeaveCS();
  }

  // Once the watchdog's timer counts (it reads its clock), moves the clock on by one Interval
  // and waits for the tick that follows. After a tick the next countdown has begun by the time
  // the clock is read again, so the clock never moves before a countdown has read its start.
  bool NextTick() {
    const int before = Ticks.load();
    if (!Clock.WaitForReads(1)) return false;
    Clock.Advance(1000);
    return WaitUntil([&] { return Ticks.load() > before; });
  }
  // Moves the clock on by several Intervals and gives a live timer the time to tick on them.
  void NoTimerLeft() {
    Clock.Advance(5000);
    ServeFor(300ms);
  }

  TManualClock Clock;
  std::atomic<int> Ticks{0};
  std::atomic<int> Startups{0};
  std::atomic<int> Shutdowns{0};
  std::atomic<int> Reads{0};
  std::atomic<int> Replies{0};
  std::atomic<bool> HandleTicks{false};
  std::atomic<bool> LoseProbes{false};

protected:
  bool IsWatchDogMonitorReply(const TlynBytes& Bytes) override {
    if (LoseProbes.load()) return false; // as if the listener never saw it
    const bool reply = TlynUDPServer_Base::IsWatchDogMonitorReply(Bytes);
    if (reply) ++Replies;
    return reply;
  }
};

// One binding on 127.0.0.1 and the given port; the watchdog ticks every second of its clock.
void Configure(TWatchedServer& aServer, uint16_t aPort, TwsNotifyEvent aMode) {
  aServer.SetNotifyEvents(aMode);
  aServer.SetPort(aPort);
  TIdSocketHandle* binding = aServer.Bindings()->Add();
  binding->SetIP("127.0.0.1");
  binding->SetPort(aPort);
  TlynUDPWatchDogServer_Options watchdog;
  watchdog.SetEnabled(true);
  watchdog.SetInterval(1);
  aServer.SetWatchDog(&watchdog);
}

// A loopback port that was free a moment ago.
uint16_t FreePort() {
  return TRawSocket().Port();
}

// Turns the watchdog's probe on with aTimeOut seconds; aMonitor must outlive the server's use.
void EnableMonitor(TWatchedServer& aServer, TlynUDPWatchDogMonitorServer_Options& aMonitor,
                   int aTimeOut) {
  aMonitor.SetEnabled(true);
  aMonitor.SetTimeOut(aTimeOut);
  aServer.WatchDog()->SetMonitor(&aMonitor);
}

} // namespace

// A failed activation arms the watchdog; once the port is free the next tick starts the server.
TEST(UDPWatchDog, StartsAnInactiveServerWithinOneTick) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TRawSocket holder;
    TWatchedServer server;
    Configure(server, holder.Port(), mode);
    server.SetActive(true);
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.Startups.load(), 0);

    holder.Close();
    ASSERT_TRUE(server.NextTick());
    EXPECT_TRUE(WaitUntil([&] { return server.Active(); })); // one tick, and a thread to start it
    EXPECT_GE(server.Ticks.load(), 1);
    EXPECT_TRUE(WaitUntil([&] { return server.Startups.load() == 1; }, 2s));
  }
}

// A handled tick does nothing and is not counted: with Attempts 1 the watchdog keeps ticking.
TEST(UDPWatchDog, HandledSkipsTheTick) {
  TRawSocket holder;
  TWatchedServer server;
  Configure(server, holder.Port(), neNoSync);
  TlynUDPWatchDogServer_Options watchdog;
  watchdog.Assign(server.WatchDog());
  watchdog.SetAttempts(1);
  server.SetWatchDog(&watchdog);
  server.HandleTicks = true;
  server.SetActive(true);
  holder.Close();

  for (int tick = 0; tick < 3; ++tick)
    ASSERT_TRUE(server.NextTick());
  EXPECT_FALSE(server.Active());

  server.HandleTicks = false;
  ASSERT_TRUE(server.NextTick());
  EXPECT_TRUE(WaitUntil([&] { return server.Active(); }));
}

// Attempts counted ticks release the timer, also while the server is active all along; the
// count is kept, so after a new activation the first counted tick releases it again.
TEST(UDPWatchDog, AttemptsReleaseTheTimer) {
  const uint16_t port = FreePort();
  TWatchedServer server;
  Configure(server, port, neNoSync);
  TlynUDPWatchDogServer_Options watchdog;
  watchdog.Assign(server.WatchDog());
  watchdog.SetAttempts(3);
  server.SetWatchDog(&watchdog);
  server.SetActive(true);
  ASSERT_TRUE(server.Active());

  for (int tick = 0; tick < 3; ++tick)
    ASSERT_TRUE(server.NextTick());
  server.NoTimerLeft();
  EXPECT_EQ(server.Ticks.load(), 3);
  EXPECT_TRUE(server.Active());

  server.SetActive(false);
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  ASSERT_TRUE(server.NextTick());
  server.NoTimerLeft();
  EXPECT_EQ(server.Ticks.load(), 4);
}

// With the monitor on, an active server is probed at each tick on the main thread and consumes
// its probe: no read event, no restart. Under neNoSync the timer's own thread sends it.
TEST(UDPWatchDog, MonitorProbeIsConsumed) {
  // The probe is consumed by whichever listener thread of the binding it reaches.
  const std::pair<TwsNotifyEvent, int> cases[] = {
      {neAsynchronous, 1}, {neNoSync, 1}, {neNoSync, 3}};
  for (const auto& [mode, threads] : cases) {
    SCOPED_TRACE(static_cast<int>(mode) * 10 + threads);
    const uint16_t port = FreePort();
    TWatchedServer server;
    Configure(server, port, mode);
    server.SetListenerThreads(threads);
    TlynUDPWatchDogMonitorServer_Options monitor;
    EnableMonitor(server, monitor, 2);
    server.SetActive(true);
    ASSERT_TRUE(server.Active());

    for (int tick = 1; tick <= 3; ++tick) {
      ASSERT_TRUE(server.NextTick());
      // Each probe is back before the clock moves on, as it is within a real second.
      ASSERT_TRUE(WaitUntil([&] { return server.Replies.load() >= tick; }));
      EXPECT_EQ(server.WatchDogProbeWaitingMs(), 0u);
    }
    ServeFor(200ms); // the last probe's way back
    EXPECT_EQ(server.Reads.load(), 0);
    EXPECT_EQ(server.Shutdowns.load(), 0);
    EXPECT_EQ(server.Startups.load(), 1);
    EXPECT_EQ(server.Replies.load(), 3);
  }
}

// A probe that never comes back restarts the server at the first tick TimeOut seconds after it;
// meanwhile it counts as waiting.
TEST(UDPWatchDog, UnansweredProbeRestartsTheServer) {
  for (TwsNotifyEvent mode : {neAsynchronous, neNoSync}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const uint16_t port = FreePort();
    TWatchedServer server;
    Configure(server, port, mode);
    TlynUDPWatchDogMonitorServer_Options monitor;
    EnableMonitor(server, monitor, 1);
    server.LoseProbes = true;
    server.SetActive(true);
    ASSERT_TRUE(server.Active());

    ASSERT_TRUE(server.NextTick());
    // The lost probe reaches OnUDPRead: it went out, and its wait began, at this tick's time.
    ASSERT_TRUE(WaitUntil([&] { return server.Reads.load() >= 1; }));
    ASSERT_TRUE(server.Clock.WaitForReads(1));
    server.Clock.Advance(400);
    EXPECT_GE(server.WatchDogProbeWaitingMs(), 400u);
    server.Clock.Advance(600);
    ASSERT_TRUE(server.NextTick());
    ASSERT_TRUE(WaitUntil([&] { return server.Shutdowns.load() >= 1; }));
    EXPECT_GE(server.Ticks.load(), 2); // one to send, one to find it late
    // Stopped and started again by the restart thread; the lost probes reached OnUDPRead.
    ASSERT_TRUE(WaitUntil([&] { return server.Startups.load() >= 2 && server.Active(); }));
    EXPECT_GE(server.Reads.load(), 1);
  }
}

TEST(UDPWatchDog, ProbeDecision) {
  std::atomic<bool> waiting{false};
  std::atomic<uint32_t> start{0};
  EXPECT_EQ(WatchDogProbeAction(false, waiting, start, 10, 5000), wpaNone);
  EXPECT_FALSE(waiting.load());

  // The first probe marks the wait and its start; later ones keep the start.
  const uint32_t first = 0xFFFFFC00u; // 1024 ms before the 32-bit counter wraps
  EXPECT_EQ(WatchDogProbeAction(true, waiting, start, 10, first), wpaSend);
  EXPECT_TRUE(waiting.load());
  EXPECT_EQ(start.load(), first);
  EXPECT_EQ(WatchDogProbeAction(true, waiting, start, 10, first + 5000), wpaSend); // wrapped
  EXPECT_EQ(start.load(), first);

  // Ten seconds after the first unanswered probe, across the wrap: restart, wait over.
  EXPECT_EQ(WatchDogProbeAction(true, waiting, start, 10, first + 10000), wpaRestart);
  EXPECT_FALSE(waiting.load());

  // An answered probe lets the clock start again with the next one.
  EXPECT_EQ(WatchDogProbeAction(true, waiting, start, 10, 20000), wpaSend);
  waiting = false; // the reply
  EXPECT_EQ(WatchDogProbeAction(true, waiting, start, 10, 40000), wpaSend);
  EXPECT_EQ(start.load(), 40000u);
}

TEST(UDPWatchDog, CountTick) {
  std::atomic<int32_t> attempts{0};
  EXPECT_FALSE(WatchDogCountTick(attempts, 0)); // no limit: nothing counted
  EXPECT_EQ(attempts.load(), 0);
  EXPECT_FALSE(WatchDogCountTick(attempts, 2));
  EXPECT_TRUE(WatchDogCountTick(attempts, 2));
  EXPECT_TRUE(WatchDogCountTick(attempts, 2)); // never reset
  EXPECT_EQ(attempts.load(), 3);
}

TEST(UDPWatchDog, ProbeAddress) {
  struct Case {
    const char* IP;
    TIdIPVersion Version;
    const char* Host;
  };
  const Case cases[] = {{"0.0.0.0", Id_IPv4, "127.0.0.1"},
                        {"0:0:0:0:0:0:0:0", Id_IPv6, "127.0.0.1"},
                        {"", Id_IPv4, "127.0.0.1"},
                        {"127.0.0.2", Id_IPv4, "127.0.0.2"},
                        {"0:0:0:0:0:0:0:1", Id_IPv6, "0:0:0:0:0:0:0:1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.IP);
    TIdSocketHandles bindings;
    bindings.SetDefaultPort(4000);
    TIdSocketHandle* binding = bindings.Add();
    binding->SetIP(c.IP);
    binding->SetIPVersion(c.Version);
    EXPECT_EQ(WatchDogProbeHost(&bindings), c.Host);
    EXPECT_EQ(WatchDogProbePort(&bindings, 3478), 4000);
  }
  TIdSocketHandles none;
  EXPECT_EQ(WatchDogProbeHost(&none), "127.0.0.1");
  EXPECT_EQ(WatchDogProbePort(&none, 3478), 3478);
}

// The next datagram that reaches aTarget within 2 s, as text; a marker when none does.
std::string NextDatagram(TIdSocketHandle& aTarget) {
  if (!aTarget.Readable(2000)) return "(nothing within 2 s)";
  TlynBytes data(8192);
  std::string ip;
  uint16_t port = 0;
  TIdIPVersion family;
  data.resize(static_cast<size_t>(aTarget.RecvFrom(data, ip, port, family)));
  return std::string(data.begin(), data.end());
}

// The probe sender reaches an IPv6 address too.
TEST(UDPWatchDog, ProbeGoesOutAsOneDatagram) {
  struct Case {
    const char* Bind;
    TIdIPVersion Version;
    const char* Host;
  };
  const Case cases[] = {{"127.0.0.1", Id_IPv4, "127.0.0.1"}, {"::1", Id_IPv6, "0:0:0:0:0:0:0:1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Bind);
    if (c.Version == Id_IPv6 && !lyn::test::HaveIPv6Loopback()) continue;
    TIdSocketHandle target;
    target.SetIPVersion(c.Version);
    target.SetIP(c.Bind);
    target.AllocateSocket();
    target.Bind();
    SendWatchDogProbe(c.Host, target.Port(), "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(NextDatagram(target), "0123456789ABCDEF0123456789ABCDEF");
  }
}

// A probe that cannot go out is dropped without an error, and a port beyond 16 bits is not cut
// down to another port: only the good probe sent after it arrives.
TEST(UDPWatchDog, ProbeThatCannotGoOutIsDropped) {
  TIdSocketHandle target;
  target.SetIP("127.0.0.1");
  target.AllocateSocket();
  target.Bind();
  const std::string lost = "LOSTLOSTLOSTLOSTLOSTLOSTLOSTLOST";
  EXPECT_NO_THROW(SendWatchDogProbe("127.0.0.1", 0, lost));
  EXPECT_NO_THROW(SendWatchDogProbe("127.0.0.1", target.Port() + 0x10000, lost));
  EXPECT_NO_THROW(SendWatchDogProbe("127.0.0.1", -1, lost));
  SendWatchDogProbe("127.0.0.1", target.Port(), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(NextDatagram(target), "0123456789ABCDEF0123456789ABCDEF");
}
