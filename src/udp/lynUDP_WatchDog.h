// What the UDP server's self-supervision is made of: a timer slot that several threads may
// start, stop and release (the watchdog and heartbeat timers), the watchdog monitor's probe
// decision and tick count, and the probe itself.
//
// The watchdog ticks on its timer. At each tick it starts the server again when it is not
// active; with the monitor on it also sends the server a probe datagram of 32 hexadecimal
// characters and restarts the server when a probe stays unanswered for Monitor.TimeOut seconds.
// The server consumes its own probe before building a peer, so the owner never sees it.
#pragma once

#include "lynBase_Runtime.h"
#include "lynBase_Threads.h"
#include "lynBase_Types.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace lyn {

class TIdSocketHandles;

// ---- Timer slot ----------------------------------------------------------------------------

using TlynTimerOnTimerEvent = std::function<void(TObject* Sender)>;
using TlynTimerOnErrorEvent = std::function<void(TObject* Sender, const Exception& E)>;

// A component's timer (watchdog, heartbeat) that its timer thread, the main thread and the
// start/stop threads may all start, stop or release: every change happens under the slot's
// lock, and a released timer is freed outside it, so a tick that releases its own timer, or
// waits for the lock meanwhile, cannot deadlock. Releasing from another thread waits for a tick
// under way (see FreeWorkerThread).
class TlynUDPTimerSlot {
public:
  TlynUDPTimerSlot() = default;
  TlynUDPTimerSlot(const TlynUDPTimerSlot&) = delete;
  TlynUDPTimerSlot& operator=(const TlynUDPTimerSlot&) = delete;
  ~TlynUDPTimerSlot();

  bool Assigned() const;
  bool Enabled() const;

  // The clock the timers the slot creates from now on count down on, and Tick() reads: the real
  // monotonic tick (GetTickCount64) unless one is set. Tests set a clock they move themselves.
  void SetClock(TlynTickClock aClock);
  uint64_t Tick() const;

  // Creates the timer when there is none (named aDebugName, raising its events as
  // aNotifyEvents says, with the two handlers, on the slot's clock), sets its Interval to
  // aIntervalMs and enables it when that is above 0 and it is not enabled yet.
  void Start(const std::string& aDebugName, TwsNotifyEvent aNotifyEvents,
             TlynTimerOnTimerEvent aOnTimer, TlynTimerOnErrorEvent aOnException,
             int32_t aIntervalMs);
  // Disables the timer when there is one; a disabled timer stays silent until released.
  void Disable();
  // Takes the timer out of the slot and frees it.
  void Release();

private:
  mutable std::mutex FLock;
  TlynTimer* FTimer = nullptr;
  TlynTickClock FClock; // under FLock; empty: GetTickCount64
};

// ---- Watchdog monitor ----------------------------------------------------------------------

// What the monitor does at a probe.
enum TlynWatchDogProbeAction : uint8_t { wpaNone, wpaRestart, wpaSend };

// The 32-bit millisecond tick the monitor measures with (differences wrap around).
uint32_t WatchDogTick32();

// Decides one probe of the monitor. Without a probe text (aHaveSecret false), nothing. When a
// probe has been waiting for at least aTimeOutSeconds since aStart (measured to aNow across a
// wrap of the counter), the wait ends and the server is to be restarted. Otherwise a probe is
// to be sent: the wait (and its start, when no probe was waiting) is marked first, so that an
// answer that comes back before the sender has returned cannot be overwritten by the marking.
TlynWatchDogProbeAction WatchDogProbeAction(bool aHaveSecret, std::atomic<bool>& aWaiting,
                                            std::atomic<uint32_t>& aStart, int32_t aTimeOutSeconds,
                                            uint32_t aNow);

// Counts one watchdog tick when aLimit is above 0; True once aLimit ticks have been counted in
// all (the watchdog then releases its timer). The count is never reset.
bool WatchDogCountTick(std::atomic<int32_t>& aAttempts, int32_t aLimit);

// Where the probe goes: the first binding's address, and 127.0.0.1 without bindings or instead
// of a wildcard or empty address.
std::string WatchDogProbeHost(const TIdSocketHandles* aBindings);
// The port the probe goes to: the first binding's port, which is the port that binding is
// bound to, or aServerPort without bindings (or while the first one has no port).
int32_t WatchDogProbePort(const TIdSocketHandles* aBindings, int32_t aServerPort);

// Sends aSecret as one datagram to aHost:aPort (IPv6 when the address holds a colon) from a
// socket opened for it and closed again; nothing waits for an answer, which reaches the server.
// Failures are dropped, a port outside 1..65535 among them: an unanswered probe is what the
// monitor acts on.
void SendWatchDogProbe(const std::string& aHost, int32_t aPort, const std::string& aSecret);

} // namespace lyn
