// Event dispatch of the UDP component in its three modes, driven from worker threads with
// peers built by hand; the test's thread is the main thread and runs the posted drains.
#include "lynBase_MainThread.h"
#include "lynTest_Wait.h"
#include "lynUDP_Classes.h"
#include "lynUDP_Classes_Kelp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace lyn;
using namespace lyn::test;

namespace {

// A test-only exception type derived from Exception, so catches and handlers can tell test errors
// apart by class; the queued-exception test checks that this class survives queuing.
LYN_DECLARE_EXCEPTION(ETestError, Exception);

// Builds a standalone peer with a fixed local address and IPv4, attached to no socket. aBytes
// becomes its MsgRead, which is what DispatchUDPRead hands the handler as Bytes in these tests.
std::unique_ptr<TlynUDPSocket> MakePeer(const std::string& aIP, int aPort, TlynBytes aBytes = {}) {
  auto peer = std::make_unique<TlynUDPSocket>();
  peer->SetIP(aIP);
  peer->SetPort(aPort);
  peer->SetLocalIP("127.0.0.1");
  peer->SetLocalPort(3478);
  peer->SetIPVersion(ipV4);
  peer->SetMsgRead(std::move(aBytes));
  return peer;
}

// What one read handler saw.
struct TSeenRead {
  // Only compared with the dispatched peer afterwards: equal means the handler got the caller's
  // own peer, different means a copy.
  TlynUDPSocket* Socket;
  std::string IP;
  int Port;
  std::string Guid;
  // Captured during the call: queued copies arrive with MsgRead empty while Bytes still carries
  // the data.
  bool MsgReadEmpty;
  TlynBytes Bytes;
  // Tells the modes apart: neNoSync runs handlers on the dispatching thread, the queued modes run
  // them on the main thread.
  std::thread::id Thread;
};

struct Dispatch : ::testing::Test {
  // Clears the main thread's exception handler and runs the queue until a pass processes nothing,
  // so no drain from an earlier test runs inside this one or skews its counts.
  void SetUp() override {
    SetMainThreadExceptionHandler(nullptr);
    while (ProcessMainThreadQueue() > 0) {
    }
    Component = std::make_unique<TlynUDPComponent>();
    // Fields are read while the handler runs because the tests keep only the socket pointer, for
    // comparison.
    Component->OnUDPRead = [this](TObject* Sender, TlynUDPSocket* Socket, const TlynBytes& Bytes) {
      EXPECT_EQ(Sender, Component.get());
      Reads.push_back({Socket, Socket->IP(), Socket->Port(), Socket->Guid(),
                       Socket->MsgRead().empty(), Bytes, std::this_thread::get_id()});
    };
  }
  // The component goes first, so any drain still queued runs against a destroyed component and
  // must deliver nothing; draining afterwards leaves an empty queue for the next test.
  void TearDown() override {
    Component.reset();
    while (ProcessMainThreadQueue() > 0) {
    }
  }
  // Runs aWork on a worker thread and waits for it without running posted calls.
  static void OnWorker(const std::function<void()>& aWork) { std::thread(aWork).join(); }

  std::unique_ptr<TlynUDPComponent> Component;
  // Filled only by the default OnUDPRead; tests that replace the handler record elsewhere.
  std::vector<TSeenRead> Reads;
};

// In neNoSync the handler runs inside DispatchUDPRead on the worker, so Reads is complete once
// join returns, and it sees the caller's peer with MsgRead still filled.
TEST_F(Dispatch, NoSyncRaisesAtOnceInTheCallingThreadWithThePeerItself) {
  Component->SetNotifyEvents(neNoSync);
  auto peer = MakePeer("127.0.0.9", 5000, {1, 2, 3});
  std::thread::id worker;
  OnWorker([&] {
    worker = std::this_thread::get_id();
    Component->DispatchUDPRead(peer.get());
  });
  ASSERT_EQ(Reads.size(), 1u);
  EXPECT_EQ(Reads[0].Socket, peer.get());
  EXPECT_EQ(Reads[0].Thread, worker);
  EXPECT_FALSE(Reads[0].MsgReadEmpty);
  EXPECT_EQ(Reads[0].Bytes, (TlynBytes{1, 2, 3}));
}

// Three dispatches from one worker only queue; one pass of the main thread's queue then delivers
// all three, by port 5000, 5001, 5002.
TEST_F(Dispatch, AsynchronousDeliversCopiesInArrivalOrderOnTheMainThread) {
  Component->SetNotifyEvents(neAsynchronous);
  std::vector<std::unique_ptr<TlynUDPSocket>> peers;
  for (int i = 0; i < 3; ++i)
    peers.push_back(MakePeer("127.0.0.9", 5000 + i, {uint8_t(i)}));
  OnWorker([&] {
    for (auto& peer : peers)
      Component->DispatchUDPRead(peer.get());
  });
  EXPECT_TRUE(Reads.empty()) << "queued events wait for the main thread";
  ProcessMainThreadQueue();
  ASSERT_EQ(Reads.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const TSeenRead& seen = Reads[size_t(i)];
    // A different pointer shows a copy was queued, while the matching Guid shows the copy still
    // names the same peer.
    EXPECT_NE(seen.Socket, peers[size_t(i)].get());
    EXPECT_EQ(seen.Port, 5000 + i);
    EXPECT_EQ(seen.IP, "127.0.0.9");
    EXPECT_EQ(seen.Guid, peers[size_t(i)]->Guid());
    EXPECT_TRUE(seen.MsgReadEmpty);
    EXPECT_EQ(seen.Bytes, TlynBytes{uint8_t(i)});
    EXPECT_EQ(seen.Thread, std::this_thread::get_id());
  }
  EXPECT_EQ(ProcessMainThreadQueue(), 0) << "a burst shares the drains it posted";
}

// Events dispatched by one thread reach their handlers in dispatch order within each list, with
// the state their peers had at dispatch; an error event dispatched among reads joins the queue
// of its own list and does not hold the reads up.
TEST_F(Dispatch, QueuedEventsCarryTheirStateAtDispatchInOrder) {
  Component->SetNotifyEvents(neAsynchronous);
  std::vector<std::string> events;
  Component->OnUDPRead = [&](TObject*, TlynUDPSocket* Socket, const TlynBytes& Bytes) {
    events.push_back("read " + std::to_string(Socket->Port()) + " " + std::to_string(Bytes.at(0)));
  };
  Component->OnUDPException = [&](TObject*, TlynUDPSocket*, const Exception& E) {
    events.push_back("exception " + E.Message());
  };
  auto first = MakePeer("127.0.0.9", 5000, {10});
  auto second = MakePeer("127.0.0.9", 5001, {11});
  auto third = MakePeer("127.0.0.9", 5002, {12});
  OnWorker([&] {
    Component->DispatchUDPRead(first.get());
    Component->DispatchUDPRead(second.get());
    // Copies are taken at dispatch: changing the peer now changes nothing queued.
    second->SetPort(6001);
    second->MsgRead() = {99};
    Component->HandleUDPError(third.get(), ETestError("failed"));
    Component->DispatchUDPRead(third.get());
  });
  // Runs passes until one reports nothing processed, so every drain either list posted is run
  // whatever their number.
  while (ProcessMainThreadQueue() > 0) {
  }
  // The exception comes last although it was raised before the third read, so in these drains the
  // reads are delivered ahead of the exception list.
  EXPECT_EQ(events, (std::vector<std::string>{"read 5000 10", "read 5001 11", "read 5002 12",
                                              "exception failed"}));
}

// A dispatch while a drain delivers (its handlers run without the list locked) does not wait
// for the drain: its notifications wait for the drain it posts, which delivers them in order.
TEST_F(Dispatch, ADispatchDuringADrainDoesNotWaitForIt) {
  Component->SetNotifyEvents(neAsynchronous);
  auto early = MakePeer("127.0.0.9", 5000, {1});
  auto late = MakePeer("127.0.0.9", 5001, {2});
  auto later = MakePeer("127.0.0.9", 5002, {3});
  std::vector<int> ports;
  std::atomic<bool> dispatched{false};
  bool dispatchedWhileDraining = false;
  std::thread worker;
  Component->OnUDPRead = [&](TObject*, TlynUDPSocket* Socket, const TlynBytes&) {
    ports.push_back(Socket->Port());
    // Only the first delivery starts the worker; later deliveries just record their port.
    if (ports.size() != 1) return;
    // Started from inside the handler, so both dispatches happen while the drain for port 5000 is
    // still delivering.
    worker = std::thread([&] {
      Component->DispatchUDPRead(late.get());
      Component->DispatchUDPRead(later.get());
      dispatched = true;
    });
    // Holds the drain until the worker has dispatched both; a dispatch that waited for this drain
    // would never set dispatched, and the poll would give up with the flag still false.
    PollUntil([&] { return dispatched.load(); });
    dispatchedWhileDraining = dispatched.load();
  };
  OnWorker([&] { Component->DispatchUDPRead(early.get()); });
  EXPECT_EQ(ProcessMainThreadQueue(), 1);
  // Joined before the checks because the worker's lambda refers to this test's locals.
  worker.join();
  EXPECT_TRUE(dispatchedWhileDraining) << "the dispatch waited for the drain";
  EXPECT_EQ(ports, (std::vector<int>{5000})) << "a drain delivers only what it found";
  EXPECT_EQ(ProcessMainThreadQueue(), 1) << "the two dispatches posted one drain";
  EXPECT_EQ(ports, (std::vector<int>{5000, 5001, 5002}));
  EXPECT_EQ(ProcessMainThreadQueue(), 0);
}

// The handler runs on the main thread while the worker is blocked in DispatchUDPRead, so
// OnWaitingWorker has to serve the main thread's queue meanwhile; seenWhenReturned of 1 shows
// delivery finished before the dispatch returned.
TEST_F(Dispatch, SynchronousRunsOnTheMainThreadWhileTheCallerWaits) {
  Component->SetNotifyEvents(neSynchronous);
  auto peer = MakePeer("127.0.0.9", 5000, {7});
  size_t seenWhenReturned = 0;
  OnWaitingWorker([&] {
    Component->DispatchUDPRead(peer.get());
    seenWhenReturned = Reads.size();
  });
  EXPECT_EQ(seenWhenReturned, 1u);
  ASSERT_EQ(Reads.size(), 1u);
  EXPECT_EQ(Reads[0].Thread, std::this_thread::get_id());
  // Synchronous delivery also hands on a copy, not the worker's peer.
  EXPECT_NE(Reads[0].Socket, peer.get());

  // A handler's error comes back to the waiting thread with its class.
  Component->OnUDPRead = [](TObject*, TlynUDPSocket*, const TlynBytes&) {
    throw ETestError("handler failed");
  };
  std::string caught;
  OnWaitingWorker([&] {
    try {
      Component->DispatchUDPRead(peer.get());
    } catch (const ETestError& E) {
      caught = E.Message();
    }
  });
  EXPECT_EQ(caught, "handler failed");
}

// Null peers are dispatched in every mode; the final checks cover them too, since no queue pass
// runs in between.
TEST_F(Dispatch, NilPeerAndDestroyingComponentDispatchNothing) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    Component->SetNotifyEvents(mode);
    Component->DispatchUDPRead(nullptr);
    Component->DispatchUDPException(nullptr);
  }
  Component->SetNotifyEvents(neNoSync);
  auto peer = MakePeer("127.0.0.9", 5000, {1});
  Component->Destroying();
  Component->DispatchUDPRead(peer.get());
  // Zero pending calls shows that neither the null dispatches in the queued modes nor the read
  // after Destroying() posted a drain.
  EXPECT_EQ(ProcessMainThreadQueue(), 0);
  EXPECT_TRUE(Reads.empty());
}

TEST_F(Dispatch, HandleUDPErrorWithoutPeerIsImmediateAndSwallowsHandlerFailures) {
  Component->SetNotifyEvents(neAsynchronous);
  ETestError error("boom");
  Component->HandleUDPError(nullptr, error); // no handler: nothing
  int calls = 0;
  Component->OnUDPException = [&](TObject*, TlynUDPSocket* Socket, const Exception& E) {
    ++calls;
    EXPECT_EQ(Socket, nullptr);
    // The very object passed in: with no peer nothing is queued, so the handler gets the caller's
    // error by reference.
    EXPECT_EQ(&E, &error);
    throw ETestError("handler failed too");
  };
  // The handler's throw happens on the worker and HandleUDPError is expected to keep it from the
  // caller.
  OnWorker([&] { EXPECT_NO_THROW(Component->HandleUDPError(nullptr, error)); });
  EXPECT_EQ(calls, 1) << "at once, whatever NotifyEvents says";
}

TEST_F(Dispatch, QueuedExceptionCarriesACopyOfTheErrorAndThePeer) {
  Component->SetNotifyEvents(neAsynchronous);
  auto peer = MakePeer("127.0.0.9", 5000);
  std::string className, message, ip;
  const Exception* seen = nullptr;
  Component->OnUDPException = [&](TObject*, TlynUDPSocket* Socket, const Exception& E) {
    seen = &E;
    className = E.ClassName();
    message = E.Message();
    ip = Socket ? Socket->IP() : "nil";
    // The queued copy keeps its dynamic type, not only the Exception base.
    EXPECT_NE(dynamic_cast<const ETestError*>(&E), nullptr);
  };
  {
    // The error lives only in this block and the handler runs after HandleUDPError has returned,
    // so the notification must hold its own copy; seen differing from &error shows it does.
    ETestError error("send failed");
    OnWorker([&] { Component->HandleUDPError(peer.get(), error); });
    EXPECT_EQ(peer->RawException(), nullptr) << "the peer must not keep a borrowed error";
    ProcessMainThreadQueue();
    EXPECT_NE(seen, &error);
  }
  EXPECT_EQ(className, "ETestError");
  EXPECT_EQ(message, "send failed");
  EXPECT_EQ(ip, "127.0.0.9");
}

TEST_F(Dispatch, DestroyingTheComponentWithQueuedDrainsIsHarmless) {
  Component->SetNotifyEvents(neAsynchronous);
  auto peer = MakePeer("127.0.0.9", 5000, {1});
  ETestError error("x");
  // An exception reaching its handler after the component is gone fails the test.
  Component->OnUDPException = [&](TObject*, TlynUDPSocket*, const Exception&) { ADD_FAILURE(); };
  OnWorker([&] {
    Component->DispatchUDPRead(peer.get());
    Component->HandleUDPError(peer.get(), error);
  });
  // Drains must be pending so the reset is tested against them.
  ASSERT_GT(MainThreadQueueCount(), 0);
  Component.reset();
  ProcessMainThreadQueue();
  EXPECT_TRUE(Reads.empty());
}

TEST_F(Dispatch, HandlerMayDestroyItsComponentDuringADrain) {
  Component->SetNotifyEvents(neAsynchronous);
  int calls = 0;
  Component->OnUDPRead = [&](TObject*, TlynUDPSocket*, const TlynBytes&) {
    ++calls;
    // Destroys the component from inside its own drain; the two reads queued behind this one must
    // not be delivered, so calls stays 1.
    Component.reset();
  };
  auto peer = MakePeer("127.0.0.9", 5000, {1});
  OnWorker([&] {
    for (int i = 0; i < 3; ++i)
      Component->DispatchUDPRead(peer.get());
  });
  ProcessMainThreadQueue();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Component, nullptr);
}

// A long queue leaves the list in runs once delivered: every notification is delivered once, in
// order, its place counts as free again afterwards (a full list's worth is accepted next), and a
// handler that destroys the component in the middle of a run leaves nothing behind.
TEST_F(Dispatch, ALongQueueIsDeliveredOnceInOrderAndFreesItsPlaces) {
  Component->SetNotifyEvents(neAsynchronous);
  std::vector<int> ports;
  Component->OnUDPRead = [&](TObject*, TlynUDPSocket* Socket, const TlynBytes&) {
    ports.push_back(Socket->Port());
  };
  // Reuses one peer and sets its port before each dispatch, so each queued copy records its place:
  // dispatch(3) queues ports 0, 1, 2.
  const auto dispatch = [&](int aCount) {
    auto peer = MakePeer("127.0.0.9", 0);
    OnWorker([&] {
      for (int i = 0; i < aCount; ++i) {
        peer->SetPort(i);
        Component->DispatchUDPRead(peer.get());
      }
    });
  };
  dispatch(200);
  ProcessMainThreadQueue();
  ASSERT_EQ(ports.size(), 200u);
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(ports[size_t(i)], i);
  ports.clear();
  // After the 200 are delivered, a full cUDPMaxQueuedNotifications more must all be accepted,
  // which holds only if delivered places were freed.
  dispatch(cUDPMaxQueuedNotifications);
  ProcessMainThreadQueue();
  EXPECT_EQ(ports.size(), size_t(cUDPMaxQueuedNotifications));

  int calls = 0;
  Component->OnUDPRead = [&](TObject*, TlynUDPSocket*, const TlynBytes&) {
    // Destroys the component at the 100th of 150 deliveries; the remaining 50 must reach no
    // handler.
    if (++calls == 100) Component.reset();
  };
  dispatch(150);
  ProcessMainThreadQueue();
  EXPECT_EQ(calls, 100);
  EXPECT_EQ(Component, nullptr);
}

TEST_F(Dispatch, FailingHandlerNeitherStallsNorRepeatsTheQueue) {
  Component->SetNotifyEvents(neAsynchronous);
  std::vector<int> ports;
  Component->OnUDPRead = [&](TObject*, TlynUDPSocket* Socket, const TlynBytes&) {
    ports.push_back(Socket->Port());
    if (Socket->Port() == 1) throw ETestError("first fails");
  };
  auto dispatch = [&](int aPort) {
    auto peer = MakePeer("127.0.0.9", aPort);
    OnWorker([&] { Component->DispatchUDPRead(peer.get()); });
  };
  dispatch(1);
  dispatch(2);
  // The throw for port 1 escapes this pass, yet port 2 was delivered in the same pass.
  EXPECT_THROW(ProcessMainThreadQueue(), ETestError);
  EXPECT_EQ(ports, (std::vector<int>{1, 2})) << "the failing notification is dropped";
  // A fresh dispatch after the failure is delivered, and port 1 does not appear again.
  dispatch(3);
  ProcessMainThreadQueue();
  EXPECT_EQ(ports, (std::vector<int>{1, 2, 3}));
}

TEST_F(Dispatch, DispatchFromAMainThreadHandlerJoinsTheRunningDrain) {
  Component->SetNotifyEvents(neAsynchronous);
  std::vector<int> ports;
  auto nested = MakePeer("127.0.0.9", 99);
  Component->OnUDPRead = [&](TObject*, TlynUDPSocket* Socket, const TlynBytes&) {
    ports.push_back(Socket->Port());
    // A dispatch from a main-thread handler during a drain: the nested read is expected in the
    // same pass, right after port 1.
    if (Socket->Port() == 1) Component->DispatchUDPRead(nested.get());
  };
  auto first = MakePeer("127.0.0.9", 1);
  OnWorker([&] { Component->DispatchUDPRead(first.get()); });
  ProcessMainThreadQueue();
  EXPECT_EQ(ports, (std::vector<int>{1, 99}));
  // The nested dispatch must not leave the list believing a drain is still pending.
  auto later = MakePeer("127.0.0.9", 2);
  OnWorker([&] { Component->DispatchUDPRead(later.get()); });
  ProcessMainThreadQueue();
  EXPECT_EQ(ports, (std::vector<int>{1, 99, 2}));
}

TEST_F(Dispatch, DisconnectReleasesThePeerInEveryMode) {
  int calls = 0;
  Component->OnUDPDisconnect = [&](TObject*, TlynUDPSocket* Socket) {
    ++calls;
    EXPECT_EQ(Socket->IP(), "127.0.0.9");
  };
  Component->SetNotifyEvents(neNoSync);
  Component->DispatchUDPDisconnect(MakePeer("127.0.0.9", 1).release()); // released by dispatch
  Component->SetNotifyEvents(neAsynchronous);
  auto peer = MakePeer("127.0.0.9", 2);
  // The caller keeps its peer; only the queued copy is released after its handler runs.
  OnWorker([&] { Component->DispatchUDPDisconnect(peer.get()); }); // the copy is released
  ProcessMainThreadQueue();
  EXPECT_EQ(calls, 2);
  // One still queued is released with the component.
  OnWorker([&] { Component->DispatchUDPDisconnect(peer.get()); });
  Component.reset();
  ProcessMainThreadQueue();
  // Still 2: the disconnect queued before the reset is dropped with the component, not delivered.
  EXPECT_EQ(calls, 2);
}

// ---- Peers ---------------------------------------------------------------------------------

TEST(UDPPeer, AssignCopiesAddressesGuidAndHandlersButNotTheData) {
  auto source = MakePeer("0:0:0:0:0:0:0:1", 4000, {1, 2});
  source->SetIPVersion(ipV6);
  source->SetLocalIP("0:0:0:0:0:0:0:1");
  int handled = 0;
  source->OnException = [&](TObject*, const Exception&) { ++handled; };
  TlynUDPSocket copy;
  copy.Assign(source.get()); // the source has no Guid yet: both get the same new one
  EXPECT_EQ(copy.Guid(), source->Guid());
  EXPECT_EQ(copy.Guid().size(), 32u);
  EXPECT_EQ(copy.IP(), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(copy.Port(), 4000);
  EXPECT_EQ(copy.LocalIP(), "0:0:0:0:0:0:0:1");
  EXPECT_EQ(copy.LocalPort(), 3478);
  EXPECT_EQ(copy.IPVersion(), ipV6);
  // The source still holds {1, 2}, yet the copy's MsgRead is empty.
  EXPECT_TRUE(copy.MsgRead().empty());
  // Calling the copy's OnException runs the source's handler, so handlers are copied as callables.
  copy.OnException(&copy, Exception("x"));
  EXPECT_EQ(handled, 1);
  // Assign(nullptr) leaves the copy as it was, with port 4000.
  copy.Assign(nullptr);
  EXPECT_EQ(copy.Port(), 4000);
}

// A peer holds its addresses as endpoints; the texts are made from them when read. A text given
// stands as given and takes the place of the endpoint's address, so that no bytes of an earlier
// address outlive it.
TEST(UDPPeer, EndpointsAndTextsStandForTheSameAddress) {
  TlynEndpoint remote;
  ASSERT_TRUE(remote.Parse("2001:db8::1", 40000));
  TlynEndpoint local;
  ASSERT_TRUE(local.Parse("192.0.2.7", 3478));
  TlynUDPSocket peer;
  peer.SetRemoteEndpoint(remote);
  peer.SetLocalEndpoint(local);
  // The text is built from the endpoint's bytes, eight uppercase groups with no shortening, not
  // the text that was parsed.
  EXPECT_EQ(peer.IP(), "2001:DB8:0:0:0:0:0:1");
  EXPECT_EQ(peer.Port(), 40000);
  EXPECT_EQ(peer.IPVersion(), ipV6);
  EXPECT_EQ(peer.IPBytes().size(), 16u);
  EXPECT_EQ(peer.LocalIP(), "192.0.2.7");
  EXPECT_EQ(peer.LocalPort(), 3478);

  TlynUDPSocket copy; // a queued copy keeps the values, and the same texts come from them
  copy.Assign(&peer);
  EXPECT_EQ(copy.RemoteEndpoint(), remote);
  EXPECT_EQ(copy.LocalEndpoint(), local);
  EXPECT_EQ(copy.IP(), peer.IP());

  // A text replaces the address: IP returns it as given and IPBytes becomes empty, while the
  // endpoint keeps port 40000.
  peer.SetIP("::1");
  EXPECT_EQ(peer.IP(), "::1");
  EXPECT_TRUE(peer.IPBytes().empty());
  EXPECT_EQ(peer.RemoteEndpoint().Port(), 40000);
  // The port still goes into the endpoint while the address is held as text.
  peer.SetPort(40001);
  EXPECT_EQ(peer.RemoteEndpoint().Port(), 40001);
  peer.SetRemoteEndpoint(remote); // and back: the text goes
  EXPECT_EQ(peer.IP(), "2001:DB8:0:0:0:0:0:1");
  EXPECT_EQ(peer.Port(), 40000);
}

TEST(UDPPeer, WriteAndLogFailuresGoToOnExceptionNotToTheCaller) {
  // Each of the three low-level operations throws, so the public WriteData and LogData must route
  // the failures to OnException.
  struct TFailingPeer : TlynUDPSocket {
    void WriteBytes(const TlynBytes&) override { throw ETestError("send failed"); }
    void WriteText(const std::string&) override { throw ETestError("text failed"); }
    void LogReceivedBytes(const TlynBytes&) override { throw ETestError("log failed"); }
  } peer;
  std::vector<std::string> messages;
  EXPECT_NO_THROW(peer.WriteData(TlynBytes{1})) << "without a handler the failure is dropped";
  peer.OnException = [&](TObject* Sender, const Exception& E) {
    EXPECT_EQ(Sender, &peer);
    messages.push_back(E.Message());
    // The handler's own throw is also kept inside the peer, as the calls below expect no
    // exception.
    throw ETestError("handler fails too");
  };
  EXPECT_NO_THROW(peer.WriteData(TlynBytes{1}));
  EXPECT_NO_THROW(peer.WriteData(std::string("abc")));
  EXPECT_NO_THROW(peer.LogData(TlynBytes{1}));
  // One message per call, from the override each used: the bytes overload reached WriteBytes, the
  // string overload WriteText.
  EXPECT_EQ(messages, (std::vector<std::string>{"send failed", "text failed", "log failed"}));
}

TEST(UDPPeer, KelpPeerFillsItsAddressesFromItsBindingAndKeepsItsClassWhenCopied) {
  TIdSocketHandle binding;
  binding.SetBinding("127.0.0.1", 3478, Id_IPv4);
  binding.SetPeer("127.0.0.5", 6000, Id_IPv4);
  TlynUDPSocket_Kelp peer;
  EXPECT_FALSE(peer.Active());
  // Attaching the binding makes the peer active and fills its addresses from the binding's peer
  // and local ends.
  peer.SetSocket(&binding);
  EXPECT_TRUE(peer.Active());
  EXPECT_EQ(peer.IP(), "127.0.0.5");
  EXPECT_EQ(peer.Port(), 6000);
  EXPECT_EQ(peer.LocalIP(), "127.0.0.1");
  EXPECT_EQ(peer.LocalPort(), 3478);
  // The later peer address on the binding does not change the peer: its addresses were taken when
  // the socket was set.
  binding.SetPeer("127.0.0.6", 6001, Id_IPv4); // the first reading is kept
  EXPECT_EQ(peer.IP(), "127.0.0.5");
  // A running total comes back: 3 after three bytes, then 3 + 1 = 4.
  EXPECT_EQ(peer.AddSentBytes({1, 2, 3}), 3);
  EXPECT_EQ(peer.AddSentBytes({4}), 4);

  TlynUDPNotifyObject note;
  // The notify object stores a copy that keeps the derived class, as the dynamic_cast shows, but
  // not the binding.
  note.SetSocket(&peer);
  ASSERT_NE(dynamic_cast<TlynUDPSocket_Kelp*>(note.Socket()), nullptr);
  EXPECT_EQ(note.Socket()->IP(), "127.0.0.5");
  EXPECT_FALSE(note.Socket()->Active()) << "the copy is not attached to the binding";
  int before = 0;
  peer.OnBeforeDisconnect = [&](TObject*) { ++before; };
  // Calls OnBeforeDisconnect once and leaves the peer marked Disconnected.
  peer.DisconnectPeer();
  EXPECT_EQ(before, 1);
  EXPECT_TRUE(peer.Disconnected());
}

} // namespace
