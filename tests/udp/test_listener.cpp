// The multi-binding listener on real loopback sockets: activation and roll-back, default
// dual-stack bindings, delivery (empty, oversized, bursts, handler failures), answers through
// the receiving binding, prompt deactivation and events on the main thread.
#include "lynTest_LoopbackPeer.h"
#include "lynBase_MainThread.h"
#include "lynIdUDPServer.h"
#include "lynTest_Wait.h"
#include "lynTest_IPv6.h"
#include "lynTest_WaitingListeners.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace lyn;
using namespace lyn::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Records what the listener hands on, from whichever thread. Declared before the server, which
// stops its listeners only when it is destroyed.
struct Recorder {
  struct Read {
    TlynBytes Data;
    TIdSocketHandle* Binding;
    std::string PeerIP;
    uint16_t PeerPort;
    std::thread::id Thread;
  };
  struct Failure {
    std::string Message;
    std::string Class;
    TIdSocketHandle* Binding;
    uint16_t PeerPort;
  };

  void Attach(TIdUDPServer& aServer) {
    aServer.OnUDPRead = [this](TIdUDPListenerThread*, const TlynBytes& aData,
                               TIdSocketHandle* aBinding) {
      if (OnRead) OnRead(aData, aBinding);
      std::lock_guard<std::mutex> lock(Mutex);
      Reads.push_back(
          {aData, aBinding, aBinding->PeerIP(), aBinding->PeerPort(), std::this_thread::get_id()});
      Changed.notify_all();
    };
    aServer.OnUDPException = [this](TIdUDPListenerThread*, TIdSocketHandle* aBinding,
                                    const std::string& aMessage, const std::string& aClass) {
      std::lock_guard<std::mutex> lock(Mutex);
      Failures.push_back({aMessage, aClass, aBinding, aBinding->PeerPort()});
      Changed.notify_all();
    };
  }
  // Waits until at least aReads reads and aFailures failures have arrived; on the main thread
  // it serves the main thread's queue meanwhile.
  bool WaitFor(size_t aReads, size_t aFailures = 0, std::chrono::milliseconds aLimit = 3000ms) {
    const auto deadline = Clock::now() + aLimit;
    std::unique_lock<std::mutex> lock(Mutex);
    while (Reads.size() < aReads || Failures.size() < aFailures) {
      if (Clock::now() > deadline) return false;
      lock.unlock();
      ProcessMainThreadQueue();
      lock.lock();
      Changed.wait_for(lock, 5ms);
    }
    return true;
  }
  size_t ReadCount() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Reads.size();
  }

  std::function<void(const TlynBytes&, TIdSocketHandle*)> OnRead; // runs before recording
  std::mutex Mutex;
  std::condition_variable Changed;
  std::vector<Read> Reads;
  std::vector<Failure> Failures;
};

using Peer = TLoopbackPeer;

void AddBinding(TIdUDPServer& aServer, const std::string& aIP, uint16_t aPort = 0,
                TIdIPVersion aVersion = Id_IPv4) {
  TIdSocketHandle* binding = aServer.Bindings()->Add();
  binding->SetIPVersion(aVersion);
  binding->SetIP(aIP);
  binding->SetPort(aPort);
}

// A listener class that counts its instances and records the name each thread runs under.
struct ThreadLog {
  std::mutex Mutex;
  std::vector<std::string> Names;
  int Created = 0;
};

class LoggedListener : public TIdUDPListenerThread {
public:
  LoggedListener(TIdUDPServer* aServer, TIdSocketHandle* aBinding, ThreadLog* aLog)
      : TIdUDPListenerThread(aServer, aBinding), FLog(aLog) {
    std::lock_guard<std::mutex> lock(FLog->Mutex);
    ++FLog->Created;
  }
  ~LoggedListener() override { EndThread(); }

protected:
  void RunOnce() override {
    if (!FNamed) {
      FNamed = true;
      std::lock_guard<std::mutex> lock(FLog->Mutex);
      FLog->Names.push_back(Name());
    }
    TIdUDPListenerThread::RunOnce();
  }

private:
  ThreadLog* FLog;
  bool FNamed = false;
};

void UseLoggedListeners(TIdUDPServer& aServer, ThreadLog& aLog) {
  aServer.SetThreadClass([&aLog](TIdUDPServer* aOwner, TIdSocketHandle* aBinding) {
    return std::unique_ptr<TIdUDPListenerThread>(new LoggedListener(aOwner, aBinding, &aLog));
  });
}

// A port that is free on the IPv4 and the IPv6 wildcard at this moment.
uint16_t FreeDualStackPort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    TIdSocketHandle v4;
    v4.AllocateSocket();
    v4.Bind();
    TIdSocketHandle v6;
    v6.SetIPVersion(Id_IPv6);
    v6.SetPort(v4.Port());
    v6.AllocateSocket();
    try {
      v6.Bind();
      return v4.Port();
    } catch (const EIdCouldNotBindSocket&) {
    }
  }
  return 0;
}

} // namespace

TEST(TIdUDPServer, ActivationBindsEveryBindingAndDeliversWithTheBinding) {
  ThreadLog log;
  Recorder rec;
  TIdUDPServer server;
  UseLoggedListeners(server, log);
  rec.Attach(server);
  server.SetThreadedEvent(true);
  std::vector<TIdSocketHandle*> beforeBind;
  int afterBind = 0;
  server.OnBeforeBind = [&](TIdSocketHandle* aBinding) {
    EXPECT_TRUE(aBinding->HandleAllocated()); // opened, not yet bound
    beforeBind.push_back(aBinding);
  };
  server.OnAfterBind = [&](TObject* aSender) {
    EXPECT_EQ(aSender, &server);
    ++afterBind;
  };
  for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
    AddBinding(server, ip);

  server.SetActive(true);
  server.SetActive(true); // harmless: nothing is opened or started twice
  ASSERT_TRUE(server.Active());
  EXPECT_EQ(log.Created, 3);
  EXPECT_EQ(afterBind, 1);
  ASSERT_EQ(beforeBind.size(), 3u);
  EXPECT_EQ(server.CurrentBinding(), server.Bindings()->Items(0));
  EXPECT_EQ(server.Binding(), server.Bindings()->Items(0));

  Peer peer;
  for (int i = 0; i < 3; ++i) {
    TIdSocketHandle* binding = server.Bindings()->Items(i);
    EXPECT_EQ(beforeBind[static_cast<size_t>(i)], binding);
    EXPECT_EQ(binding->IP(), "127.0.0." + std::to_string(i + 1));
    EXPECT_NE(binding->Port(), 0); // the port the OS chose
    peer.Send(binding, {static_cast<uint8_t>(i)});
  }
  ASSERT_TRUE(rec.WaitFor(3));
  for (const Recorder::Read& read : rec.Reads) {
    ASSERT_EQ(read.Data.size(), 1u);
    EXPECT_EQ(read.Binding, server.Bindings()->Items(read.Data[0]));
    EXPECT_EQ(read.PeerIP, "127.0.0.1");
    EXPECT_EQ(read.PeerPort, peer.Socket.Port());
  }

  // Bindings in use cannot be removed.
  EXPECT_THROW(server.Bindings()->Clear(), EIdBindingsInUse);

  server.SetActive(false);
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.CurrentBinding(), nullptr);
  ASSERT_EQ(server.Bindings()->Count(), 3);
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(server.Bindings()->Items(i)->HandleAllocated());
  server.SetActive(false); // a second deactivation does nothing
  server.Bindings()->Clear();
}

TEST(TIdUDPServer, RollBackWhenTheSecondOfThreeBindsFails) {
  TIdSocketHandle holder; // keeps the second binding's port busy
  holder.SetIP("127.0.0.2");
  holder.AllocateSocket();
  holder.Bind();

  ThreadLog log;
  TIdUDPServer server;
  UseLoggedListeners(server, log);
  int afterBind = 0;
  server.OnAfterBind = [&](TObject*) { ++afterBind; };
  AddBinding(server, "127.0.0.1");
  AddBinding(server, "127.0.0.2", holder.Port());
  AddBinding(server, "127.0.0.3");

  try {
    server.SetActive(true);
    FAIL() << "activation succeeded on a busy port";
  } catch (const EIdCouldNotBindSocket& e) {
    EXPECT_EQ(e.Message(), "Could not bind socket. Address already in use");
  }
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.CurrentBinding(), nullptr);
  EXPECT_EQ(log.Created, 0);
  EXPECT_EQ(afterBind, 0);
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(server.Bindings()->Items(i)->HandleAllocated()) << i;
  EXPECT_FALSE(server.Bindings()->InUse());

  // Once the port is free the same bindings activate.
  holder.CloseSocket();
  server.SetActive(true);
  EXPECT_TRUE(server.Active());
  EXPECT_EQ(log.Created, 3);
}

TEST(TIdUDPServer, DefaultBindingsAreIPv4AndIPv6WildcardsOnOnePort) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  const uint16_t port = FreeDualStackPort();
  ASSERT_NE(port, 0);
  ThreadLog log;
  Recorder rec;
  TIdUDPServer server; // unnamed: listener names begin with the blank
  UseLoggedListeners(server, log);
  rec.Attach(server);
  server.SetThreadedEvent(true);
  server.SetDefaultPort(port);

  server.SetActive(true);
  ASSERT_EQ(server.Bindings()->Count(), 2);
  TIdSocketHandle* v4 = server.Bindings()->Items(0);
  TIdSocketHandle* v6 = server.Bindings()->Items(1);
  EXPECT_EQ(v4->IP(), "0.0.0.0");
  EXPECT_EQ(v6->IP(), "0:0:0:0:0:0:0:0");
  EXPECT_EQ(v4->IPVersion(), Id_IPv4);
  EXPECT_EQ(v6->IPVersion(), Id_IPv6);
  EXPECT_EQ(v4->Port(), port);
  EXPECT_EQ(v6->Port(), port);

  Peer peer4;
  Peer peer6("::1", Id_IPv6);
  peer4.Send(v4, {4}, "127.0.0.1");
  ASSERT_TRUE(rec.WaitFor(1));
  peer6.Send(v6, {6}, "::1");
  ASSERT_TRUE(rec.WaitFor(2));
  EXPECT_EQ(rec.Reads[0].Binding, v4);
  EXPECT_EQ(rec.Reads[0].PeerIP, "127.0.0.1");
  EXPECT_EQ(rec.Reads[1].Binding, v6);
  EXPECT_EQ(rec.Reads[1].PeerIP, "0:0:0:0:0:0:0:1");
  EXPECT_EQ(rec.Reads[1].PeerPort, peer6.Socket.Port());
  {
    std::lock_guard<std::mutex> lock(log.Mutex);
    std::sort(log.Names.begin(), log.Names.end());
    EXPECT_EQ(log.Names, (std::vector<std::string>{" Listener #1", " Listener #2"}));
  }

  // The default bindings stay and are reused by the next activation.
  server.SetActive(false);
  EXPECT_EQ(server.Bindings()->Count(), 2);
  server.SetActive(true);
  EXPECT_EQ(server.Bindings()->Count(), 2);
  EXPECT_EQ(server.Bindings()->Items(1)->Port(), port);
}

TEST(TIdUDPServer, EmptyDatagramIsDeliveredAndOversizedOneIsReportedNotDelivered) {
  Recorder rec;
  TlynIdUDPServer server;
  rec.Attach(server);
  server.SetThreadedEvent(true);
  AddBinding(server, "127.0.0.1");
  server.SetActive(true);
  TIdSocketHandle* binding = server.Bindings()->Items(0);

  Peer peer;
  Peer big;
  peer.Send(binding, {});
  ASSERT_TRUE(rec.WaitFor(1));
  {
    // Read under the recorder's lock: the listener appends to the same vectors.
    std::lock_guard<std::mutex> lock(rec.Mutex);
    EXPECT_TRUE(rec.Reads[0].Data.empty());
    EXPECT_EQ(rec.Reads[0].PeerPort, peer.Socket.Port());
  }

  big.Send(binding, TlynBytes(9000, 0x5A));
  peer.Send(binding, {1, 2, 3});
  ASSERT_TRUE(rec.WaitFor(2, 1));
  {
    std::lock_guard<std::mutex> lock(rec.Mutex);
    ASSERT_EQ(rec.Failures.size(), 1u);
    EXPECT_EQ(rec.Failures[0].Message, RSPackageSizeTooBig);
    EXPECT_EQ(rec.Failures[0].Class, "EIdPackageSizeTooBig");
    EXPECT_EQ(rec.Failures[0].Binding, binding);
    EXPECT_EQ(rec.Failures[0].PeerPort, big.Socket.Port()); // the report names the sender
    ASSERT_EQ(rec.Reads.size(), 2u);
    EXPECT_EQ(rec.Reads[1].Data, (TlynBytes{1, 2, 3}));
  }

  // A datagram of exactly BufferSize bytes still fits.
  big.Send(binding, TlynBytes(8192, 1));
  ASSERT_TRUE(rec.WaitFor(3, 1));
  std::lock_guard<std::mutex> lock(rec.Mutex);
  EXPECT_EQ(rec.Reads[2].Data.size(), 8192u);
}

TEST(TIdUDPServer, BurstIsDeliveredCompleteAndInOrder) {
  Recorder rec;
  TIdUDPServer server;
  rec.Attach(server);
  server.SetThreadedEvent(true);
  AddBinding(server, "127.0.0.1");
  server.SetActive(true);
  Peer peer;
  const int count = 100;
  for (int i = 0; i < count; ++i)
    peer.Send(server.Bindings()->Items(0), {static_cast<uint8_t>(i), 0xEE});
  ASSERT_TRUE(rec.WaitFor(count));
  for (int i = 0; i < count; ++i)
    EXPECT_EQ(rec.Reads[static_cast<size_t>(i)].Data, (TlynBytes{static_cast<uint8_t>(i), 0xEE}));
}

TEST(TIdUDPServer, HandlerFailuresAreReportedAndTheListenerGoesOn) {
  Recorder rec;
  TIdUDPServer server;
  rec.Attach(server);
  rec.OnRead = [](const TlynBytes& aData, TIdSocketHandle*) {
    if (aData == TlynBytes{1}) throw EConvertError("first refused");
    if (aData == TlynBytes{2}) throw std::runtime_error("second refused");
  };
  server.SetThreadedEvent(true);
  AddBinding(server, "127.0.0.1");
  server.SetActive(true);
  Peer peer;
  for (uint8_t b : {1, 2, 3})
    peer.Send(server.Bindings()->Items(0), {b});
  ASSERT_TRUE(rec.WaitFor(1, 2));
  EXPECT_EQ(rec.Reads[0].Data, TlynBytes{3});
  ASSERT_EQ(rec.Failures.size(), 2u);
  EXPECT_EQ(rec.Failures[0].Message, "first refused");
  EXPECT_EQ(rec.Failures[0].Class, "EConvertError");
  EXPECT_EQ(rec.Failures[1].Message, "second refused");
  EXPECT_EQ(rec.Failures[1].Class, "runtime_error");
}

TEST(TIdUDPServer, AnswerLeavesThroughTheReceivingBinding) {
  Recorder rec;
  TlynIdUDPServer server;
  rec.Attach(server);
  server.SetThreadedEvent(true);
  // Answer every datagram through the binding it arrived at.
  rec.OnRead = [&server](const TlynBytes& aData, TIdSocketHandle* aBinding) {
    server.SendBuffer(aBinding, aBinding->PeerIP(), aBinding->PeerPort(), Id_IPv4, aData);
  };
  for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"})
    AddBinding(server, ip);
  server.SetActive(true);

  Peer peer;
  for (int i = 2; i >= 0; --i) {
    TIdSocketHandle* binding = server.Bindings()->Items(i);
    peer.Send(binding, {static_cast<uint8_t>(i)});
    TlynBytes answer;
    std::string fromIP;
    uint16_t fromPort = 0;
    ASSERT_TRUE(peer.Receive(answer, fromIP, fromPort)) << i;
    EXPECT_EQ(answer, TlynBytes{static_cast<uint8_t>(i)});
    EXPECT_EQ(fromIP, binding->IP());
    EXPECT_EQ(fromPort, binding->Port());
  }

  // Without a binding the first one sends.
  server.SendBuffer(nullptr, "127.0.0.1", peer.Socket.Port(), Id_IPv4, {9});
  TlynBytes answer;
  std::string fromIP;
  uint16_t fromPort = 0;
  ASSERT_TRUE(peer.Receive(answer, fromIP, fromPort));
  EXPECT_EQ(fromIP, "127.0.0.1");
  EXPECT_EQ(fromPort, server.Bindings()->Items(0)->Port());

  // A binding that is not one of the listener's is refused like a closed socket.
  TIdSocketHandle stranger;
  EXPECT_THROW(server.SendBuffer(&stranger, "127.0.0.1", peer.Socket.Port(), Id_IPv4, {1}),
               EIdNotASocket);
  // So is an answer through a binding after deactivation.
  TIdSocketHandle* second = server.Bindings()->Items(1);
  server.SetActive(false);
  EXPECT_THROW(server.SendBuffer(second, "127.0.0.1", peer.Socket.Port(), Id_IPv4, {1}),
               EIdNotASocket);
  EXPECT_FALSE(server.Active()); // and it does not re-activate the listener
}

TEST(TIdUDPServer, DeactivationIsPromptForManyIdleBindings) {
  TWaitingListeners listeners;
  TlynIdUDPServer server;
  server.SetThreadedEvent(true);
  server.SetThreadClass(listeners.ThreadClass());
  for (int i = 0; i < 8; ++i)
    AddBinding(server, "127.0.0.1");
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  // Every listener is in its readiness wait of up to a second now.
  ASSERT_TRUE(PollUntil([&] { return listeners.Started() == 8; }));
  const auto start = Clock::now();
  server.SetActive(false);
  const auto took = Clock::now() - start;
  EXPECT_FALSE(server.Active());
  // Each listener waits up to 1000 ms for data; deactivation must not wait that out.
  EXPECT_LT(took, 250ms);
  for (int i = 0; i < 8; ++i)
    EXPECT_FALSE(server.Bindings()->Items(i)->HandleAllocated());

  // The listener starts again after a deactivation.
  server.SetActive(true);
  EXPECT_TRUE(server.Active());
  // Destruction while active stops the listeners.
}

TEST(TIdUDPServer, WithoutThreadedEventHandlersRunOnTheMainThread) {
  Recorder rec;
  TIdUDPServer server;
  rec.Attach(server);
  AddBinding(server, "127.0.0.1");
  server.SetActive(true);
  Peer peer;
  peer.Send(server.Bindings()->Items(0), {1});
  ASSERT_TRUE(rec.WaitFor(1)); // serves the main thread's queue while it waits
  EXPECT_EQ(rec.Reads[0].Thread, std::this_thread::get_id());

  // A listener that waits for the main thread does not block a deactivation on it.
  peer.Send(server.Bindings()->Items(0), {2});
  PollUntil([] { return MainThreadQueueCount() > 0; }, 2s);
  ASSERT_GT(MainThreadQueueCount(), 0);
  const auto start = Clock::now();
  server.SetActive(false);
  EXPECT_LT(Clock::now() - start, 1000ms);
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(rec.ReadCount(), 2u); // the waiting datagram was handed on before the end
}

TEST(TIdUDPServer, BroadcastFlagIsPushedToEveryBinding) {
  TIdUDPServer server;
  AddBinding(server, "127.0.0.1");
  AddBinding(server, "127.0.0.2");
  server.SetBroadcastEnabled(true);
  server.SetActive(true);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(IdGetSockOpt(server.Bindings()->Items(i)->Handle(), SOL_SOCKET, SO_BROADCAST), 1);
  server.SetBroadcastEnabled(false);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(IdGetSockOpt(server.Bindings()->Items(i)->Handle(), SOL_SOCKET, SO_BROADCAST), 0);
}
