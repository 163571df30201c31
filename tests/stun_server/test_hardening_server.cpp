// The embedded STUN server under hostile traffic and faults, on loopback: floods of malformed
// datagrams and of unauthenticated requests, vanished peers, a port already in use,
// deactivation under load and destruction with events still queued. Every flood is bounded in
// count and in time and stops by itself. The clients here are plain POSIX sockets, so they do
// not lean on the code under test.
#include "lynSTUNServer_TestSupport.h"

#include "lynBase_MainThread.h"
#include "lynBase_Threads.h"
#include "lynIdUDPBase.h"
#include "lynP2P.h"
#include "lynTest_Modes.h"
#include "lynTest_RawSocket.h"
#include "lynTest_Wait.h"
#include "lynUDP_Server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace lyn::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool cSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool cSanitized = true;
#else
constexpr bool cSanitized = false;
#endif
#else
constexpr bool cSanitized = false;
#endif

// ---- Helpers -------------------------------------------------------------------------------

// A Binding request whose transaction ID carries aId.
TlynBytes RequestWithId(uint32_t aId) {
  TlynBytes bytes = BuildMessage();
  for (int i = 0; i < 4; ++i)
    bytes[16 + i] = static_cast<uint8_t>(aId >> (24 - 8 * i));
  return bytes;
}

// Requests with ids 0 .. aCount-1.
std::vector<TlynBytes> RequestsWithIds(uint32_t aCount) {
  std::vector<TlynBytes> requests;
  for (uint32_t i = 0; i < aCount; ++i)
    requests.push_back(RequestWithId(i));
  return requests;
}

uint32_t AnswerId(const TlynBytes& aAnswer) {
  return aAnswer.size() < 20 ? UINT32_MAX : BytesToCardinal(aAnswer, 16);
}

// Sends aRequest and waits for the answer with the same transaction ID, sending again every
// 100 ms (a flood may crowd a datagram out of the server's buffer) until aTimeout. Runs the
// main thread's queue meanwhile, where queued events are delivered.
bool Exchange(TRawSocket& aClient, uint16_t aPort, const TlynBytes& aRequest, TlynBytes& aAnswer,
              std::chrono::milliseconds aTimeout = 3s) {
  const uint32_t id = BytesToCardinal(aRequest, 16);
  const auto deadline = Clock::now() + aTimeout;
  auto resend = Clock::now();
  while (Clock::now() < deadline) {
    if (Clock::now() >= resend) {
      aClient.Send(aPort, aRequest);
      resend = Clock::now() + 100ms;
    }
    ProcessMainThreadQueue();
    TlynBytes bytes;
    if (aClient.Receive(bytes, 5) && AnswerId(bytes) == id &&
        BytesToCardinal(bytes, 8) == BytesToCardinal(aRequest, 8)) {
      aAnswer = std::move(bytes);
      return true;
    }
  }
  return false;
}

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// What the server reported; outlives the server, whose destruction may still raise events.
struct TCounters {
  std::atomic<int> Successes{0};
  std::atomic<int> Errors{0};
  std::atomic<int> Exceptions{0};
  std::atomic<int> Refusals{0};           // "Connection refused" among the exceptions
  std::atomic<long> QueueFullReported{0}; // datagrams named by "... dropped" reports

  void Attach(TlynSTUNServer& aServer) {
    aServer.OnSTUNRequestSuccess = [this](TObject*, const TlynSTUN_Message*, TlynSTUN_Message*,
                                          bool&) { ++Successes; };
    aServer.OnSTUNRequestError = [this](TObject*, const TlynSTUN_Message*, TlynSTUN_Message*,
                                        bool&) { ++Errors; };
    aServer.OnSTUNException = [this](TObject*, const Exception& E) {
      ++Exceptions;
      if (E.Message().find("Connection refused") != std::string::npos) ++Refusals;
      if (E.Message().find("datagrams dropped: the queue") != std::string::npos)
        QueueFullReported += std::stol(E.Message());
    };
  }
};

// A server on one ephemeral port of 127.0.0.1.
std::unique_ptr<TlynSTUNServer> StartServer(TCounters& aCounters, TwsNotifyEvent aMode = neNoSync) {
  auto server = std::make_unique<TlynSTUNServer>();
  server->SetNotifyEvents(aMode);
  TIdSocketHandle* binding = server->Bindings()->Add();
  binding->SetIP("127.0.0.1");
  binding->SetPort(0);
  aCounters.Attach(*server);
  server->SetActive(true);
  EXPECT_TRUE(server->Active());
  return server;
}

uint16_t ServerPort(TlynSTUNServer& aServer) {
  return aServer.Bindings()->Items(0)->Port();
}

// Malformed datagrams of 0 to 9000 bytes: random bytes, requests with flipped bits and a wrong
// length, and a valid header followed by random attribute frames.
std::vector<TlynBytes> MalformedDatagrams(size_t aCount) {
  std::mt19937 random(20251212);
  auto below = [&](size_t aLimit) { return static_cast<size_t>(random() % aLimit); };
  const TlynBytes templates[] = {
      BuildMessage(),
      BuildMessage([](TlynSTUN_Message& m) { UseLongTerm(m, "alice", "Velmora", "N", "pw"); }),
      BuildMessage([](TlynSTUN_Message& m) { m.SetFingerprint(stfsFingerprintValid); }),
  };
  std::vector<TlynBytes> result;
  result.reserve(aCount);
  for (size_t i = 0; i < aCount; ++i) {
    const size_t size = i == 0 ? 0 : below(9001);
    TlynBytes bytes(size);
    switch (i % 3) {
    case 0:
      for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(random());
      break;
    case 1: {
      const TlynBytes& base = templates[below(3)];
      for (size_t k = 0; k < size; ++k)
        bytes[k] = k < base.size() ? base[k] : static_cast<uint8_t>(random());
      for (int flips = 0; flips < 4 && size > 0; ++flips)
        bytes[below(std::min<size_t>(size, base.size() + 1))] ^=
            static_cast<uint8_t>(1 << below(8));
      break;
    }
    default: {
      for (size_t k = 0; k < size; ++k)
        bytes[k] = k < 20 ? templates[0][k] : static_cast<uint8_t>(random());
      for (size_t at = 20; at + 4 <= size; at += 4 + below(64)) {
        PutWord(bytes, at, static_cast<uint16_t>(below(2) ? below(0x30) : random()));
        PutWord(bytes, at + 2, static_cast<uint16_t>(below(80)));
      }
      if (size >= 4) PutWord(bytes, 2, static_cast<uint16_t>(random()));
      break;
    }
    }
    result.push_back(std::move(bytes));
  }
  return result;
}

// Sends the datagrams round and round from its own socket, as fast as it can, until stopped,
// until aMaxCount or until aMaxTime, whichever comes first.
class TFlood {
public:
  TFlood(uint16_t aPort, std::vector<TlynBytes> aDatagrams, std::chrono::milliseconds aMaxTime,
         size_t aMaxCount = 5000000)
      : FDatagrams(std::move(aDatagrams)) {
    FThread = std::thread([this, aPort, aMaxTime, aMaxCount] {
      TRawSocket socket;
      const auto deadline = Clock::now() + aMaxTime;
      for (size_t i = 0; i < aMaxCount && !FStop.load(); ++i) {
        if (i % 64 == 0 && Clock::now() >= deadline) break;
        socket.Send(aPort, FDatagrams[i % FDatagrams.size()]);
        FSent.store(i + 1, std::memory_order_relaxed);
      }
      FDone.store(true);
    });
  }
  ~TFlood() { Stop(); }
  void Stop() {
    FStop.store(true);
    if (FThread.joinable()) FThread.join();
  }
  bool Done() const { return FDone.load(); }
  size_t Sent() const { return FSent.load(); }

private:
  std::vector<TlynBytes> FDatagrams;
  std::atomic<bool> FStop{false};
  std::atomic<bool> FDone{false};
  std::atomic<size_t> FSent{0};
  std::thread FThread;
};

// ---- Malformed input -----------------------------------------------------------------------

class MalformedFloodTest : public ::testing::TestWithParam<TwsNotifyEvent> {};

TEST_P(MalformedFloodTest, ValidRequestsKeepBeingAnswered) {
  TCounters counters;
  auto server = StartServer(counters, GetParam());
  ASSERT_TRUE(server->Active());
  const uint16_t port = ServerPort(*server);

  TRawSocket client;
  int asked = 0, answered = 0, peakQueue = 0;
  {
    TFlood flood(port, MalformedDatagrams(512), 3s);
    for (uint32_t id = 1; !flood.Done() && id <= 100000; ++id) {
      ++asked;
      TlynBytes answer;
      if (Exchange(client, port, RequestWithId(id), answer, 2s)) {
        ++answered;
        const TAnswer read = ReadAnswer(answer);
        EXPECT_EQ(read.Type, 0x0101);
        auto* mapped = read.Get<TlynSTUN_Attribute>(stmaXOR_Mapped_Address);
        ASSERT_NE(mapped, nullptr);
        EXPECT_EQ(mapped->Port(), client.Port());
      }
      peakQueue = std::max(peakQueue, MainThreadQueueCount());
      std::this_thread::sleep_for(2ms); // valid requests spread over the whole flood
    }
    flood.Stop();
    std::printf("[ flood    ] %zu malformed datagrams sent; %d of %d valid requests answered "
                "during the flood; peak main-thread queue %d\n",
                flood.Sent(), answered, asked, peakQueue);
  }
  // The flood reached the processing, and the server kept answering through it.
  EXPECT_TRUE(server->Active());
  EXPECT_GT(counters.Exceptions.load(), 0);
  EXPECT_GT(counters.Errors.load(), 0); // 400 for the header bits, among others
  // Oversized datagrams are counted, not reported.
  EXPECT_GT(server->Counters().Dropped[sdrTruncated], 0u);
  // How many get through depends on how far the flood outpaces the server (the kernel drops
  // what does not fit in the socket's buffer); that some do is what counts.
  EXPECT_GT(answered, 0) << asked << " asked";

  // Once it is over, every request is answered again.
  for (uint32_t id = 2000; id < 2010; ++id) {
    TlynBytes answer;
    EXPECT_TRUE(Exchange(client, port, RequestWithId(id), answer)) << "request " << id;
  }
  server->SetActive(false);
  ProcessMainThreadQueue();
}

INSTANTIATE_TEST_SUITE_P(Modes, MalformedFloodTest, ::testing::Values(neNoSync, neAsynchronous),
                         ModeName);

// ---- State exhaustion ----------------------------------------------------------------------

// The server with its nonce queue open to the test.
class TNonceServer : public TlynSTUNServer {
public:
  using TlynSTUNServer::GetNonces;
};

TEST(NonceFloodTest, NoncesStayCappedAndLongTermExchangesStillWork) {
  TCounters counters;
  TNonceServer server;
  TIdSocketHandle* binding = server.Bindings()->Add();
  binding->SetIP("127.0.0.1");
  binding->SetPort(0);
  auto* longTerm = server.STUNOptions()->Authentication()->LongTermCredentials();
  server.STUNOptions()->Authentication()->SetEnabled(true);
  longTerm->SetEnabled(true);
  const int cap = cSanitized ? 1000 : 4000;
  longTerm->SetMaxNonces(cap);
  counters.Attach(server);
  server.OnSTUNRequestAuthorization = [](TObject*, const TlynSTUN_Message*,
                                         const std::string& aUser, const std::string&,
                                         std::string& Password) {
    if (aUser == "alice") Password = "secret";
  };
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  const uint16_t port = ServerPort(server);

  // Challenged and answered with the nonce of the challenge, retried when a flood drops it.
  TRawSocket client;
  auto longTermExchange = [&](uint32_t aId) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      TlynBytes challenge;
      if (!Exchange(client, port, RequestWithId(aId), challenge)) continue;
      const std::string nonce = ReadAnswer(challenge).Nonce();
      TlynBytes request = BuildMessage(
          [&](TlynSTUN_Message& m) { UseLongTerm(m, "alice", "Velmora", nonce, "secret"); });
      TlynBytes answer;
      if (Exchange(client, port, request, answer) && ReadAnswer(answer).Type == 0x0101) return true;
    }
    return false;
  };

  // Requests without credentials, each answered 401 with a fresh nonce.
  std::vector<TlynBytes> requests;
  for (uint32_t i = 0; i < 256; ++i)
    requests.push_back(RequestWithId(0x10000 + i));
  const long residentBefore = ResidentKiB();
  long residentAtCap = 0;
  int peak = 0;
  bool duringFlood = false;
  {
    TFlood flood(port, requests, 20s, 2000000);
    auto processedAtLeast = [&](int aCount) {
      return WaitUntil(
          [&] {
            peak = std::max(peak, server.GetNonces()->Count());
            return counters.Errors.load() >= aCount || flood.Done();
          },
          20s);
    };
    processedAtLeast(2 * cap);
    residentAtCap = ResidentKiB();
    duringFlood = longTermExchange(1);
    processedAtLeast(cSanitized ? 5 * cap : 2 * cap + 40000);
    flood.Stop();
  }
  const int challenged = counters.Errors.load();
  const long residentAfter = ResidentKiB();
  std::printf("[ nonces   ] %d challenges, peak %d nonces (cap %d); resident %ld KiB before, "
              "%ld KiB at the cap, %ld KiB after\n",
              challenged, peak, cap, residentBefore, residentAtCap, residentAfter);

  EXPECT_GE(challenged, 5 * cap); // the cap was reached several times over
  EXPECT_LE(peak, cap);
  EXPECT_LE(server.GetNonces()->Count(), cap);
  EXPECT_TRUE(duringFlood);
  EXPECT_TRUE(longTermExchange(2));
  if (!cSanitized) {
    // Memory stays flat once the cap is reached: tens of thousands of further nonces, each
    // with its index entry, would add megabytes if they were kept.
    EXPECT_LT(residentAfter - residentAtCap, 4 * 1024) << "KiB";
  }
  server.SetActive(false);
}

// While the main thread does not run its queue, the asynchronous events of a flood wait for it,
// each with a copy of its datagram. Their number is capped, so a stalled main thread does not
// let remote traffic grow the process without bound (it grew by hundreds of megabytes per
// second of stall before).
TEST(StalledMainThreadTest, QueuedEventsStayCapped) {
  TCounters counters;
  auto server = StartServer(counters, neAsynchronous);
  ASSERT_TRUE(server->Active());
  const uint16_t port = ServerPort(*server);
  const std::vector<TlynBytes> requests = RequestsWithIds(64);
  size_t sent = 0;
  {
    TFlood flood(port, requests, 2s, 3 * cUDPMaxQueuedNotifications * 10);
    // The main thread stalls: it waits without serving its queue.
    ASSERT_TRUE(PollUntil([&] { return flood.Done(); }, 10s));
    sent = flood.Sent();
  }
  ProcessMainThreadQueue();
  const int delivered = counters.Successes.load();
  std::printf("[ stalled  ] %zu requests sent while the main thread stalled; %d delivered "
              "afterwards (cap %d)\n",
              sent, delivered, cUDPMaxQueuedNotifications);
  EXPECT_GT(delivered, 0);
  EXPECT_LE(delivered, cUDPMaxQueuedNotifications);
  // What did not fit was counted and reported (the report waits in the main thread's queue,
  // as every event does under neAsynchronous); the tail after the last report is counted only.
  const uint64_t dropped = server->Counters().Dropped[sdrQueueFull];
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(counters.QueueFullReported.load(), 0);
  EXPECT_LE(static_cast<uint64_t>(counters.QueueFullReported.load()), dropped);
  EXPECT_EQ(server->Counters().Answers[0], static_cast<uint64_t>(delivered));

  // Nothing is left behind that would keep the server from answering.
  TRawSocket client;
  TlynBytes answer;
  EXPECT_TRUE(Exchange(client, port, RequestWithId(100000), answer));
  server->SetActive(false);
  ProcessMainThreadQueue();
}

// ---- Limit on error answers ----------------------------------------------------------------

// A 20-byte datagram that is no STUN header (a high bit in its first byte): each one would get a
// 400 of 52 bytes or more.
TlynBytes NoHeader() {
  TlynBytes bytes(20, 0x41);
  bytes[0] = 0xFF;
  return bytes;
}

// 1,000 such datagrams from one source in about a second, against a limit of 20 a second: the
// source gets no more than the limit allows, a Binding request from it is still answered, and
// the rest are counted as rate-limited.
TEST(ErrorRateLimitTest, OneSourceGetsNoMoreThanTheLimit) {
  constexpr uint32_t cLimit = 20;
  constexpr int cSent = 1000;
  TCounters counters;
  auto server = std::make_unique<TlynSTUNServer>();
  server->STUNOptions()->RateLimit()->SetErrorAnswers(cLimit);
  server->Bindings()->Add()->SetIP("127.0.0.1");
  counters.Attach(*server);
  server->SetActive(true);
  ASSERT_TRUE(server->Active());
  const uint16_t port = ServerPort(*server);

  TRawSocket client;
  const TlynBytes datagram = NoHeader();
  const auto start = Clock::now();
  for (int i = 0; i < cSent; ++i) {
    ASSERT_TRUE(client.Send(port, datagram));
    std::this_thread::sleep_for(1ms); // one source sending over about a second, not one burst
  }
  ASSERT_TRUE(WaitUntil([&] {
    const TlynSTUNServerCounters c = server->Counters();
    return c.Answers[STUNAnswerCodeIndex(400)] + c.Dropped[sdrRateLimited] >= cSent;
  })) << "the server did not see every datagram";

  // Every datagram was processed within this time, so no bucket refilled for longer.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  int answers = 0;
  TlynBytes bytes;
  while (client.Receive(bytes, 200))
    ++answers;
  // The burst, then the rate for as long as the processing took (plus the refill of the
  // millisecond the last one may have straddled).
  const int allowed = static_cast<int>(cLimit + cLimit * seconds) + 1;
  std::printf("[ limit    ] %d datagrams in %.2f s, %d answered (limit %u/s allows %d)\n", cSent,
              seconds, answers, cLimit, allowed);
  EXPECT_GE(answers, static_cast<int>(cLimit));
  EXPECT_LE(answers, allowed);

  const TlynSTUNServerCounters c = server->Counters();
  EXPECT_EQ(c.Answers[STUNAnswerCodeIndex(400)], static_cast<uint64_t>(answers));
  EXPECT_EQ(c.Dropped[sdrRateLimited], static_cast<uint64_t>(cSent - answers));

  // Success answers are not limited, also for a source that is being limited.
  for (uint32_t id = 1; id <= 3; ++id) {
    TlynBytes answer;
    EXPECT_TRUE(Exchange(client, port, RequestWithId(id), answer)) << id;
  }
  EXPECT_EQ(server->Counters().Dropped[sdrRateLimited], static_cast<uint64_t>(cSent - answers));
  server->SetActive(false);
}

// Error-provoking datagrams from 40,000 loopback addresses, each a new source for the limiter:
// its table stays at its fixed size, so the process does not grow, and every source gets its
// one answer.
TEST(ErrorRateLimitTest, FloodFromManySourcesLeavesMemoryFlat) {
  TCounters counters;
  auto server = std::make_unique<TlynSTUNServer>();
  server->STUNOptions()->RateLimit()->SetErrorAnswers(5);
  server->Bindings()->Add()->SetIP("127.0.0.1");
  counters.Attach(*server);
  server->SetActive(true);
  ASSERT_TRUE(server->Active());
  const uint16_t port = ServerPort(*server);
  const TlynBytes datagram = NoHeader();

  const auto seen = [&] {
    const TlynSTUNServerCounters c = server->Counters();
    return c.Answers[STUNAnswerCodeIndex(400)] + c.Dropped[sdrRateLimited];
  };
  // From 127.1.0.0 upwards, each datagram with its own source address (set per datagram, so
  // the answers come back to this one socket); the first few thousand make the limiter's table.
  // Every 64 datagrams the sender waits until the server has handled them all, so no socket
  // buffer overflows however slowly the server runs (sanitizers, a busy machine).
  TRawSocket source(0, INADDR_ANY);
  const auto sendFrom = [&](uint32_t aFirst, uint32_t aCount) {
    for (uint32_t i = 0; i < aCount; ++i) {
      EXPECT_TRUE(source.SendFrom(0x7F010000 + aFirst + i, port, datagram));
      if (i % 64 == 63 || i + 1 == aCount) {
        const uint64_t sent = aFirst + i + 1;
        const bool handled = WaitUntil([&] {
          TlynBytes answer;
          while (source.Receive(answer, 0)) {
          }
          return seen() >= sent;
        });
        if (!handled) {
          ADD_FAILURE() << "the server handled " << seen() << " of " << sent << " datagrams";
          return;
        }
      }
    }
  };
  sendFrom(0, 4000);
  ASSERT_EQ(seen(), 4000u);
  const long before = ResidentKiB();
  sendFrom(4000, 36000);
  ASSERT_EQ(seen(), 40000u);
  const long after = ResidentKiB();
  std::printf("[ limit    ] 40,000 sources: resident memory %+ld KiB over the last 36,000\n",
              after - before);
  EXPECT_EQ(server->Counters().Dropped[sdrRateLimited], 0u);
  if (!cSanitized) {
    EXPECT_LT(after - before, 1024) << "KiB";
  }
  server->SetActive(false);
}

// ---- Faults --------------------------------------------------------------------------------

// Linux reports an ICMP refusal on an unconnected socket only when asked to (IP_RECVERR);
// other systems hand it to the next receive. The listener must survive both.
TEST(VanishedPeerTest, RefusedAnswersDoNotStopTheListener) {
  TCounters counters;
  auto server = StartServer(counters);
  ASSERT_TRUE(server->Active());
  const uint16_t port = ServerPort(*server);
  const int handle = server->Bindings()->Items(0)->Handle();

  auto vanish = [&](uint32_t aId) {
    TRawSocket peer;
    peer.Send(port, RequestWithId(aId));
    peer.Close(); // gone before the answer arrives
  };
  for (uint32_t id = 1; id <= 20; ++id)
    vanish(id);
  TRawSocket client;
  TlynBytes answer;
  EXPECT_TRUE(Exchange(client, port, RequestWithId(100), answer));

  // Now the refusal reaches the next receive, as it does elsewhere.
  const int on = 1;
  ASSERT_EQ(::setsockopt(handle, IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
  for (uint32_t id = 21; id <= 40 && counters.Refusals.load() == 0; ++id) {
    vanish(id);
    WaitUntil([&] { return counters.Refusals.load() > 0; }, 200ms);
  }
  EXPECT_GT(counters.Refusals.load(), 0);
  // Switching the option off drops the queued ICMP reports, so the wait does not spin on them.
  const int off = 0;
  ASSERT_EQ(::setsockopt(handle, IPPROTO_IP, IP_RECVERR, &off, sizeof off), 0);

  EXPECT_TRUE(server->Active());
  for (uint32_t id = 101; id <= 105; ++id)
    EXPECT_TRUE(Exchange(client, port, RequestWithId(id), answer)) << "request " << id;
  EXPECT_EQ(ReadAnswer(answer).Type, 0x0101);
}

TEST(PortInUseTest, ActivationFailsQuietlyAndReleasesWhatItBound) {
  const int descriptorsBefore = OpenDescriptors();
  // A port held without address reuse: the server's bind on it must fail.
  TRawSocket holder;
  const uint16_t taken = holder.Port();
  uint16_t firstPort = 0;
  {
    TRawSocket probe; // a free port, released again
    firstPort = probe.Port();
  }
  TCounters counters;
  {
    TlynSTUNServer server;
    counters.Attach(server);
    TIdSocketHandle* first = server.Bindings()->Add();
    first->SetIP("127.0.0.1");
    first->SetPort(firstPort);
    TIdSocketHandle* second = server.Bindings()->Add();
    second->SetIP("127.0.0.1");
    second->SetPort(taken);

    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_NO_THROW(server.SetActive(true));
      EXPECT_FALSE(server.Active());
    }
    // The first binding was closed again: its port can be bound without address reuse.
    EXPECT_TRUE(TRawSocket(firstPort).Bound()) << "port " << firstPort;

    // Once the port is free, the same server activates and answers.
    holder.Close();
    server.SetActive(true);
    if (server.Active()) {
      TRawSocket client;
      TlynBytes answer;
      EXPECT_TRUE(Exchange(client, taken, RequestWithId(1), answer));
    } else {
      ADD_FAILURE() << "port " << taken << " or " << firstPort << " was taken meanwhile";
    }
    server.SetActive(false);
  }
  EXPECT_EQ(counters.Exceptions.load(), 0); // a failed activation is not reported
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
}

// While the port stays taken, the watchdog tries again at every tick; each failed try closes
// what it bound, and the server starts as soon as the port is free.
TEST(PortInUseTest, WatchDogRetriesWithoutLeaking) {
  const int descriptorsBefore = OpenDescriptors();
  {
    TRawSocket holder;
    uint16_t freePort = 0;
    {
      TRawSocket probe;
      freePort = probe.Port();
    }
    std::atomic<int> ticks{0};
    std::atomic<int> startups{0};
    TlynUDPServer_Base server;
    server.OnBeforeWatchDog = [&](TObject*, bool&) { ++ticks; };
    server.OnStartup = [&](TObject*) { ++startups; };
    for (uint16_t port : {freePort, holder.Port()}) {
      TIdSocketHandle* binding = server.Bindings()->Add();
      binding->SetIP("127.0.0.1");
      binding->SetPort(port);
    }
    TlynUDPWatchDogServer_Options watchdog;
    watchdog.SetEnabled(true);
    watchdog.SetInterval(1);
    server.SetWatchDog(&watchdog);

    server.SetActive(true);
    EXPECT_FALSE(server.Active());
    const int descriptorsFailing = OpenDescriptors();
    ASSERT_TRUE(WaitUntil([&] { return ticks.load() >= 3; }, 10s));
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(startups.load(), 0);
    // Waiting for the start thread of the last tick to settle, the count is back where it was.
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors() == descriptorsFailing; }, 2s))
        << OpenDescriptors() << " descriptors, " << descriptorsFailing << " before the retries";

    holder.Close();
    EXPECT_TRUE(WaitUntil([&] { return server.Active() && startups.load() == 1; }, 5s));
    server.SetActive(false);
  }
  EXPECT_TRUE(WaitUntil([] { return TIdThread::LiveThreadCount() == 0; }));
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
}

class DeactivationUnderLoadTest : public ::testing::TestWithParam<TwsNotifyEvent> {};

TEST_P(DeactivationUnderLoadTest, ReturnsPromptlyAndLeavesNothingBehind) {
  const int descriptorsBefore = OpenDescriptors();
  TCounters counters;
  auto server = StartServer(counters, GetParam());
  ASSERT_TRUE(server->Active());
  const uint16_t port = ServerPort(*server);

  const std::vector<TlynBytes> requests = RequestsWithIds(64);
  TFlood flood(port, requests, 10s);
  ASSERT_TRUE(WaitUntil([&] { return counters.Successes.load() >= 50; }));

  const auto start = Clock::now();
  server->SetActive(false);
  const auto took = Clock::now() - start;
  std::printf(
      "[ stop     ] Active := False under load took %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_FALSE(server->Active());
  // One readiness wait at most; the listener is woken at once in fact.
  EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  flood.Stop();

  // Queued events of the stopped server run harmlessly; then nothing more arrives.
  ProcessMainThreadQueue();
  const int successes = counters.Successes.load();
  // Whatever a listener still posted before its thread ended is run by the wait (it serves the
  // main thread's queue); once no thread lives, nothing can post any more.
  EXPECT_TRUE(WaitUntil([] { return TIdThread::LiveThreadCount() == 0; }));
  ProcessMainThreadQueue();
  EXPECT_EQ(counters.Successes.load(), successes);
  server.reset();
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore);
}

INSTANTIATE_TEST_SUITE_P(Modes, DeactivationUnderLoadTest,
                         ::testing::Values(neNoSync, neAsynchronous, neSynchronous), ModeName);

class DestructionWithQueuedCallsTest : public ::testing::TestWithParam<TwsNotifyEvent> {};

TEST_P(DestructionWithQueuedCallsTest, IsHarmless) {
  for (int round = 0; round < 3; ++round) {
    TCounters counters;
    auto server = StartServer(counters, GetParam());
    ASSERT_TRUE(server->Active());
    const uint16_t port = ServerPort(*server);
    const std::vector<TlynBytes> requests = RequestsWithIds(16);
    TFlood flood(port, requests, 10s);
    // Calls of the server wait in the main thread's queue (the asynchronous events, or a
    // listener that waits for its synchronous one).
    PollUntil([] { return MainThreadQueueCount() > 0; });
    ASSERT_GT(MainThreadQueueCount(), 0);

    server.reset();
    const int successes = counters.Successes.load();
    ProcessMainThreadQueue();
    EXPECT_EQ(counters.Successes.load(), successes) << "an event reached a destroyed server";
    flood.Stop();
  }
  EXPECT_TRUE(WaitUntil([] { return TIdThread::LiveThreadCount() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Modes, DestructionWithQueuedCallsTest,
                         ::testing::Values(neAsynchronous, neSynchronous), ModeName);

} // namespace
} // namespace lyn::test
