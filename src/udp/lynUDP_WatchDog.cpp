/*
 * Implements the timer slot, which keeps one lazily created TlynTimer behind a mutex, and the free
 * functions the watchdog monitor uses to decide, count and send its probe. Every slot method takes
 * FLock. Release moves the timer out under the lock and frees it afterwards, so the wait inside
 * FreeWorkerThread never holds the lock. The probe functions keep no state of their own: the
 * caller passes in the atomics for the wait flag, its start and the attempt count.
 */
#include "lynUDP_WatchDog.h"

#include "lynBase_Helpers.h"
#include "lynEndpoint.h"
#include "lynIdStack.h"
#include "lynIdUDPBase.h"

namespace lyn {

// ---- TlynUDPTimerSlot ----------------------------------------------------------------------

TlynUDPTimerSlot::~TlynUDPTimerSlot() {
  Release();
}

bool TlynUDPTimerSlot::Assigned() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FTimer != nullptr;
}

bool TlynUDPTimerSlot::Enabled() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FTimer && FTimer->Enabled();
}

void TlynUDPTimerSlot::SetClock(TlynTickClock aClock) {
  std::lock_guard<std::mutex> lock(FLock);
  FClock = std::move(aClock);
}

uint64_t TlynUDPTimerSlot::Tick() const {
  TlynTickClock clock;
  {
    std::lock_guard<std::mutex> lock(FLock);
    clock = FClock;
  }
  // The clock is copied under the lock and then called outside it, so a slow or reentrant clock
  // never runs while FLock is held.
  return clock ? clock() : GetTickCount64();
}

void TlynUDPTimerSlot::Start(const std::string& aDebugName, TwsNotifyEvent aNotifyEvents,
                             TlynTimerOnTimerEvent aOnTimer, TlynTimerOnErrorEvent aOnException,
                             int32_t aIntervalMs) {
  std::lock_guard<std::mutex> lock(FLock);
  if (!FTimer) {
    // A timer is built on the clock set at this moment. A later SetClock reaches only timers
    // created after a Release.
    auto* timer = new TlynTimer(FClock);
    timer->SetDebugName(aDebugName);
    timer->SetNotifyEvents(aNotifyEvents);
    timer->OnTimer = std::move(aOnTimer);
    timer->OnException = std::move(aOnException);
    FTimer = timer;
  }
  // The interval is applied on every call, also to an existing timer. With aIntervalMs at 0 or
  // below, this call does not enable the timer.
  FTimer->SetInterval(aIntervalMs);
  if (aIntervalMs > 0 && !FTimer->Enabled()) FTimer->SetEnabled(true);
}

void TlynUDPTimerSlot::Disable() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FTimer) FTimer->SetEnabled(false);
}

void TlynUDPTimerSlot::Release() {
  TlynTimer* timer = nullptr;
  {
    std::lock_guard<std::mutex> lock(FLock);
    std::swap(timer, FTimer);
  }
  // FreeWorkerThread is told whether the timer raises its events synchronized, which is any mode
  // but neNoSync.
  if (timer) FreeWorkerThread(timer, timer->NotifyEvents() != neNoSync);
}

// ---- Watchdog monitor ----------------------------------------------------------------------

uint32_t WatchDogTick32() {
  // Keeps only the low 32 bits of the 64-bit tick. It wraps about every 49.7 days, and
  // WatchDogProbeAction's unsigned difference covers that wrap.
  return static_cast<uint32_t>(GetTickCount64());
}

TlynWatchDogProbeAction WatchDogProbeAction(bool aHaveSecret, std::atomic<bool>& aWaiting,
                                            std::atomic<uint32_t>& aStart, int32_t aTimeOutSeconds,
                                            uint32_t aNow) {
  if (!aHaveSecret) return wpaNone;
  if (aWaiting.load()) {
    // Unsigned 32-bit difference: right across a wrap of the counter.
    const uint32_t elapsed = aNow - aStart.load();
    // Widening both sides to 64 bits keeps a large aTimeOutSeconds * 1000 from overflowing.
    // Example: a start of 4294967000 and a now of 704 give an elapsed 1000 across the wrap, and a
    // 1-second time-out then restarts.
    if (static_cast<int64_t>(elapsed) >= static_cast<int64_t>(aTimeOutSeconds) * 1000) {
      // Clearing the wait makes the first call after the restart begin a fresh wait.
      aWaiting.store(false);
      return wpaRestart;
    }
  } else {
    // Only a new wait takes a new start. A probe already waiting keeps its start, so sending again
    // does not push the time-out back.
    aStart.store(aNow);
  }
  aWaiting.store(true);
  return wpaSend;
}

bool WatchDogCountTick(std::atomic<int32_t>& aAttempts, int32_t aLimit) {
  if (aLimit <= 0) return false;
  // fetch_add returns the old count. With aLimit 3 the third call sees 2 + 1 and returns true, and
  // every later call returns true as well.
  return aAttempts.fetch_add(1) + 1 >= aLimit;
}

// ---- Probe ---------------------------------------------------------------------------------

namespace {

constexpr const char* cProbeLoopback = "127.0.0.1";

} // namespace

std::string WatchDogProbeHost(const TIdSocketHandles* aBindings) {
  std::string host = cProbeLoopback;
  if (aBindings && aBindings->Count() > 0) host = aBindings->Items(0)->IP();
  if (host.empty() || host == IdIPv4Any || host == IdIPv6Any) host = cProbeLoopback;
  return host;
}

int32_t WatchDogProbePort(const TIdSocketHandles* aBindings, int32_t aServerPort) {
  // A first binding with port 0 falls back to aServerPort.
  if (aBindings && aBindings->Count() > 0 && aBindings->Items(0)->Port() != 0)
    return aBindings->Items(0)->Port();
  return aServerPort;
}

void SendWatchDogProbe(const std::string& aHost, int32_t aPort, const std::string& aSecret) {
  if (aPort <= 0 || aPort > 0xFFFF) return;
  // A binding's address literal tells its family; anything else is probed over IPv4.
  TlynEndpoint literal;
  // Port 0 is given only to parse the literal. A host name does not parse and is probed over IPv4.
  const TIdIPVersion family = literal.Parse(aHost, 0) ? literal.Family() : Id_IPv4;
  TIdStackSocketHandle handle = Id_INVALID_SOCKET;
  try {
    handle = IdNewSocket(family, Id_SOCK_DGRAM, 0);
    IdSendTo(handle, aSecret.data(), aSecret.size(), aHost, static_cast<uint16_t>(aPort), family);
  } catch (const Exception&) {
    // Dropped: the monitor acts on the probe that stays unanswered.
  }
  // The socket is closed whether sending raised or not. A socket that never opened stays invalid
  // and is not closed.
  if (handle != Id_INVALID_SOCKET) IdCloseSocket(handle);
}

} // namespace lyn
