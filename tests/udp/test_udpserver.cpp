// The UDP server component on real loopback sockets: dispatch in the three modes, the peers it
// builds, answers through the receiving binding, failures, the traffic log, activation events
// and the asynchronous start/stop thread.
#include "lynTest_LoopbackPeer.h"
#include "lynTest_Modes.h"
#include "lynTest_Text.h"
#include "lynTest_Wait.h"
#include "lynBase_Helpers.h"
#include "lynBase_MainThread.h"
#include "lynUDP_Server.h"
#include "lynTest_IPv6.h"
#include "lynTest_TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace lyn;
using namespace lyn::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

LYN_DECLARE_EXCEPTION(ETestError, Exception);

// What the server's events delivered, recorded from whichever thread raised them. Declared
// before the server so that it outlives the listeners.
struct Recorder {
  struct Read {
    std::string IP, LocalIP, Guid;
    int Port, LocalPort;
    TwsIPVersion IPVersion;
    TlynBytes Bytes;
    bool MsgReadMatches;
    std::thread::id Thread;
  };
  struct Failure {
    bool HasSocket;
    int Port;
    std::string Message;
  };

  void Attach(TlynUDPServer_Base& aServer) {
    aServer.OnUDPRead = [this](TObject*, TlynUDPSocket* Socket, const TlynBytes& Data) {
      if (OnRead) OnRead(Socket, Data);
      std::lock_guard<std::mutex> lock(Mutex);
      FReads.push_back({Socket->IP(), Socket->LocalIP(), Socket->Guid(), Socket->Port(),
                        Socket->LocalPort(), Socket->IPVersion(), Data, Socket->MsgRead() == Data,
                        std::this_thread::get_id()});
    };
    aServer.OnUDPException = [this](TObject*, TlynUDPSocket* Socket, const Exception& E) {
      std::lock_guard<std::mutex> lock(Mutex);
      FFailures.push_back({Socket != nullptr, Socket ? Socket->Port() : 0, E.Message()});
    };
  }
  bool WaitFor(size_t aReads, size_t aFailures = 0) {
    return WaitUntil([&] {
      std::lock_guard<std::mutex> lock(Mutex);
      return FReads.size() >= aReads && FFailures.size() >= aFailures;
    });
  }

  // Copies taken under the lock: listener threads may be recording meanwhile.
  std::vector<Read> Reads() {
    std::lock_guard<std::mutex> lock(Mutex);
    return FReads;
  }
  std::vector<Failure> Failures() {
    std::lock_guard<std::mutex> lock(Mutex);
    return FFailures;
  }

  std::function<void(TlynUDPSocket*, const TlynBytes&)> OnRead;
  std::mutex Mutex;
  std::vector<Read> FReads;
  std::vector<Failure> FFailures;
};

using Client = TLoopbackPeer;

TIdSocketHandle* AddBinding(TlynUDPServer_Base& aServer, const std::string& aIP,
                            TIdIPVersion aVersion = Id_IPv4) {
  TIdSocketHandle* binding = aServer.Bindings()->Add();
  binding->SetIPVersion(aVersion);
  binding->SetIP(aIP);
  binding->SetPort(0);
  return binding;
}

// ---- Dispatch, peers and answers in each mode ----------------------------------------------

class ServerDispatch : public ::testing::TestWithParam<TwsNotifyEvent> {
protected:
  void SetUp() override {
    rec.Attach(server);
    server.SetNotifyEvents(GetParam());
  }
  Recorder rec;
  TlynUDPServer_Base server;
};

TEST_P(ServerDispatch, AnswersLeaveThroughTheReceivingBindingAndPeersDescribeTheSender) {
  const bool ipv6 = HaveIPv6Loopback();
  std::vector<TIdSocketHandle*> bindings{AddBinding(server, "127.0.0.1"),
                                         AddBinding(server, "127.0.0.2"),
                                         AddBinding(server, "127.0.0.3")};
  if (ipv6) bindings.push_back(AddBinding(server, "::1", Id_IPv6));
  // Each datagram is answered from the handler with its own text reversed.
  rec.OnRead = [](TlynUDPSocket* Socket, const TlynBytes& Data) {
    Socket->WriteData(TlynBytes(Data.rbegin(), Data.rend()));
  };
  server.SetActive(true);
  ASSERT_TRUE(server.Active());

  Client v4;
  Client v6(ipv6 ? "::1" : "127.0.0.1", ipv6 ? Id_IPv6 : Id_IPv4);
  for (size_t i = 0; i < bindings.size(); ++i) {
    Client& client = bindings[i]->IPVersion() == Id_IPv6 ? v6 : v4;
    const std::string text = "ping" + std::to_string(i);
    client.Send(bindings[i], Bytes(text));
    ASSERT_TRUE(rec.WaitFor(i + 1)) << "datagram " << i;
    TlynBytes answer;
    std::string from;
    uint16_t fromPort = 0;
    ASSERT_TRUE(client.Receive(answer, from, fromPort)) << "answer " << i;
    EXPECT_EQ(answer, Bytes(std::string(text.rbegin(), text.rend())));
    EXPECT_EQ(from, bindings[i]->IP());
    EXPECT_EQ(fromPort, bindings[i]->Port());

    const Recorder::Read seen = rec.Reads().back();
    EXPECT_EQ(seen.IP, client.Socket.IP());
    EXPECT_EQ(seen.Port, client.Socket.Port());
    EXPECT_EQ(seen.LocalIP, bindings[i]->IP());
    EXPECT_EQ(seen.LocalPort, bindings[i]->Port());
    EXPECT_EQ(seen.IPVersion, bindings[i]->IPVersion() == Id_IPv6 ? ipV6 : ipV4);
    EXPECT_EQ(seen.Guid, EncodeBase64(seen.IP + ":" + std::to_string(seen.Port)));
    EXPECT_EQ(seen.Bytes, Bytes(text));
    // The handler gets the peer itself at once, or a copy on the main thread.
    EXPECT_EQ(seen.MsgReadMatches, GetParam() == neNoSync);
    EXPECT_EQ(seen.Thread == std::this_thread::get_id(), GetParam() != neNoSync);
  }
  EXPECT_TRUE(rec.Failures().empty());
}

// The peer keeps the sender's address as received beside its text, to answer without reading
// the text back; a handler that gives the peer another address or port must be answered there,
// never at the sender's address kept from the datagram.
TEST_P(ServerDispatch, AnswerGoesWhereTheHandlerReaddressedThePeer) {
  TIdSocketHandle* binding = AddBinding(server, "127.0.0.1");
  Client sender;
  Client otherPort;                 // same address, another port
  Client otherAddress("127.0.0.2"); // another address
  std::atomic<int> turn{0};
  rec.OnRead = [&](TlynUDPSocket* Socket, const TlynBytes& Data) {
    if (turn.load() == 1) Socket->SetPort(otherPort.Socket.Port());
    if (turn.load() == 2) {
      Socket->SetIP(otherAddress.Socket.IP());
      Socket->SetPort(otherAddress.Socket.Port());
    }
    Socket->WriteData(Data);
  };
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  Client* const expected[] = {&sender, &otherPort, &otherAddress};
  for (int i = 0; i < 3; ++i) {
    turn.store(i);
    sender.Send(binding, Bytes("ping" + std::to_string(i)));
    ASSERT_TRUE(rec.WaitFor(static_cast<size_t>(i) + 1)) << i;
    TlynBytes answer;
    std::string from;
    uint16_t fromPort = 0;
    ASSERT_TRUE(expected[i]->Receive(answer, from, fromPort)) << "answer " << i;
    EXPECT_EQ(answer, Bytes("ping" + std::to_string(i)));
  }
  EXPECT_FALSE(sender.Socket.Readable(50)); // nothing went to the sender's own address twice
  EXPECT_TRUE(rec.Failures().empty());
}

// Queued delivery reuses the peer copies it delivered before; whatever a handler did to one
// copy must not show in the next: each handler sees a peer as fresh as a new one.
TEST_P(ServerDispatch, EachHandlerSeesAFreshPeerWhateverTheOneBeforeDid) {
  TIdSocketHandle* binding = AddBinding(server, "127.0.0.1");
  Client sender;
  std::vector<std::string> stale;
  TObject marker;
  rec.OnRead = [&](TlynUDPSocket* Socket, const TlynBytes&) {
    if (Socket->Data() || Socket->SendBytes() != 0 || Socket->RecBytes() != 0 ||
        Socket->Disconnected() || !Socket->UDPEndOfFrame().empty() ||
        Socket->UDPEndOfFrameScanBuffer() != eofScanNone || Socket->RawException() ||
        Socket->IP() != sender.Socket.IP() || Socket->Port() != sender.Socket.Port() ||
        Socket->LocalIP() != binding->IP() || Socket->LocalPort() != binding->Port())
      stale.push_back("datagram " + std::to_string(stale.size()));
    Socket->SetData(&marker);
    Socket->SetSendBytes(99);
    Socket->SetRecBytes(7);
    Socket->SetDisconnected(true);
    Socket->AddUDPEndOfFrame('\n');
    Socket->SetUDPEndOfFrameScanBuffer(eofScanAllBytes);
    Socket->SetIP("127.0.0.9");
    Socket->SetPort(1);
    Socket->SetLocalIP("127.0.0.8");
    Socket->SetLocalPort(2);
  };
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  for (int i = 0; i < 20; ++i) {
    sender.Send(binding, Bytes("ping"));
    ASSERT_TRUE(rec.WaitFor(static_cast<size_t>(i) + 1)) << i;
  }
  EXPECT_TRUE(stale.empty()) << stale.front();
  // And the Guid is the sender's again, not the one of the address a handler set.
  const Recorder::Read last = rec.Reads().back();
  EXPECT_EQ(last.Guid,
            EncodeBase64(sender.Socket.IP() + ":" + std::to_string(sender.Socket.Port())));
}

TEST_P(ServerDispatch, SameSenderKeepsItsGuidAndAnotherPortGetsAnother) {
  TIdSocketHandle* binding = AddBinding(server, "127.0.0.1");
  Client a, b;
  // A handler that rewrites its peer's address must not make b inherit a's Guid.
  rec.OnRead = [&b](TlynUDPSocket* Socket, const TlynBytes&) { Socket->SetPort(b.Socket.Port()); };
  server.SetActive(true);
  a.Send(binding, Bytes("1"));
  ASSERT_TRUE(rec.WaitFor(1));
  a.Send(binding, Bytes("2"));
  ASSERT_TRUE(rec.WaitFor(2));
  b.Send(binding, Bytes("3"));
  ASSERT_TRUE(rec.WaitFor(3));
  EXPECT_EQ(rec.Reads()[0].Guid, rec.Reads()[1].Guid);
  EXPECT_NE(rec.Reads()[0].Guid, rec.Reads()[2].Guid);
  EXPECT_EQ(rec.Reads()[2].Port, b.Socket.Port());
}

// A datagram larger than the buffer is the sender's fault: counted as truncated, neither
// delivered nor reported (a flood of them would flood the application's error log).
TEST_P(ServerDispatch, OversizedDatagramIsCountedAndNotDelivered) {
  TIdSocketHandle* binding = AddBinding(server, "127.0.0.1");
  server.SetActive(true);
  Client client;
  client.Send(binding, TlynBytes(9000, 'x'));
  client.Send(binding, TlynBytes{}); // an empty datagram is delivered as such
  ASSERT_TRUE(rec.WaitFor(1, 0));
  EXPECT_EQ(rec.Reads().size(), 1u);
  EXPECT_TRUE(rec.Reads()[0].Bytes.empty());
  EXPECT_TRUE(rec.Failures().empty());
  EXPECT_EQ(server.UDPCounters().DroppedTruncated, 1u);
}

TEST_P(ServerDispatch, FailedSendIsReportedWithThePeer) {
  TIdSocketHandle* binding = AddBinding(server, "127.0.0.1");
  // An IPv6 destination cannot be reached from the IPv4 socket that received the datagram.
  rec.OnRead = [](TlynUDPSocket* Socket, const TlynBytes&) {
    Socket->SetIP("0:0:0:0:0:0:0:1");
    Socket->WriteData(Bytes("answer"));
  };
  server.SetActive(true);
  Client client;
  for (size_t i = 1; i <= 2; ++i) { // the second through the listener's refilled peer
    client.Send(binding, Bytes("q"));
    ASSERT_TRUE(rec.WaitFor(i, i));
  }
  for (const Recorder::Failure& failure : rec.Failures()) {
    EXPECT_TRUE(failure.HasSocket);
    EXPECT_EQ(failure.Port, client.Socket.Port());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerDispatch,
                         ::testing::Values(neNoSync, neAsynchronous, neSynchronous), ModeName);

// ---- Failures, events and the log ----------------------------------------------------------

TEST(UDPServer, HandlerFailureUnderNoSyncArrivesWithoutSocketAndListeningGoesOn) {
  Recorder rec;
  TlynUDPServer_Base server;
  rec.Attach(server);
  ASSERT_EQ(server.NotifyEvents(), neNoSync) << "the server's own default";
  rec.OnRead = [](TlynUDPSocket*, const TlynBytes& Data) {
    if (Data == Bytes("bad")) throw ETestError("handler failed");
  };
  TIdSocketHandle* binding = AddBinding(server, "127.0.0.1");
  server.SetActive(true);
  Client client;
  client.Send(binding, Bytes("bad"));
  ASSERT_TRUE(rec.WaitFor(0, 1));
  EXPECT_FALSE(rec.Failures()[0].HasSocket);
  EXPECT_EQ(rec.Failures()[0].Message, "handler failed");
  client.Send(binding, Bytes("good"));
  ASSERT_TRUE(rec.WaitFor(1, 1));
  EXPECT_EQ(rec.Reads()[0].Bytes, Bytes("good"));
}

TEST(UDPServer, ActivationEventsAndSilentFailure) {
  std::vector<std::string> events; // outlives the server, whose destruction raises OnShutdown
  TlynUDPServer_Base server;
  server.OnStartup = [&](TObject* Sender) {
    EXPECT_EQ(Sender, &server);
    events.push_back("startup");
  };
  server.OnShutdown = [&](TObject*) { events.push_back("shutdown"); };

  server.SetActive(false); // not active: still raised
  EXPECT_EQ(events, (std::vector<std::string>{"shutdown"}));

  // A port already taken (no address reuse): inactive, no error, no event.
  Client taken;
  TIdSocketHandle* binding = AddBinding(server, "127.0.0.1");
  binding->SetPort(taken.Socket.Port());
  EXPECT_NO_THROW(server.SetActive(true));
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(events.size(), 1u);

  binding->SetPort(0);
  server.SetActive(true);
  server.SetActive(true); // already active: no second startup
  EXPECT_TRUE(server.Active());
  server.SetActive(false);
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(events, (std::vector<std::string>{"shutdown", "startup", "shutdown"}));
}

TEST(UDPServer, PortKeepsItsLow16BitsForTheListener) {
  TlynUDPServer_Base server;
  EXPECT_EQ(server.Port(), 80);
  server.SetPort(70000);
  AddBinding(server, "127.0.0.1"); // its own port 0: nothing binds the wildcard
  server.SetActive(true);
  EXPECT_EQ(server.UDPServer()->DefaultPort(), 4464);
  EXPECT_EQ(server.Port(), 70000);
}

TEST(UDPServer, TrafficLogGetsReceivedAndSentLines) {
  const lyn::test::TTempDir dir;
  const std::string fileName = dir.File("traffic.log");
  Recorder rec;
  TlynUDPServer_Base server;
  rec.Attach(server);
  rec.OnRead = [](TlynUDPSocket* Socket, const TlynBytes&) { Socket->WriteData(Bytes("world")); };
  TlynUDPLogFile options;
  options.SetEnabled(true);
  options.SetFileName(fileName);
  server.SetLogFile(&options);
  TIdSocketHandle* binding = AddBinding(server, "127.0.0.1");
  server.SetActive(true);
  Client client;
  client.Send(binding, Bytes("hello"));
  ASSERT_TRUE(rec.WaitFor(1));
  server.SetActive(false);

  const std::string log = ReadFile(fileName);
  const size_t recv = log.find("Recv ");
  const size_t sent = log.find("Sent ");
  ASSERT_NE(recv, std::string::npos) << log;
  ASSERT_NE(sent, std::string::npos) << log;
  EXPECT_LT(recv, sent);
  EXPECT_NE(log.find(": hello\r\n", recv), std::string::npos) << log;
  EXPECT_NE(log.find(": world\r\n", sent), std::string::npos) << log;
}

TEST(UDPServer, DestroyingWithQueuedMainThreadCallsIsHarmless) {
  Recorder rec;
  auto server = std::make_unique<TlynUDPServer_Base>();
  rec.Attach(*server);
  server->SetNotifyEvents(neAsynchronous);
  TIdSocketHandle* binding = AddBinding(*server, "127.0.0.1");
  server->SetActive(true);
  Client client;
  for (int i = 0; i < 3; ++i)
    client.Send(binding, Bytes("x"));
  PollUntil([] { return MainThreadQueueCount() > 0; }, 3s);
  ASSERT_GT(MainThreadQueueCount(), 0);
  server.reset();
  ProcessMainThreadQueue();
  EXPECT_TRUE(rec.Reads().empty());
}

TEST(UDPServer, StartStopAndReStartRunOnTheirOwnThread) {
  std::mutex mutex;
  std::vector<std::string> events;
  TlynUDPServer_Base server;
  auto count = [&](const std::string& aEvent) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count(events.begin(), events.end(), aEvent);
  };
  server.OnStartup = [&](TObject*) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("startup");
  };
  server.OnShutdown = [&](TObject*) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back("shutdown");
  };
  AddBinding(server, "127.0.0.1");

  server.ReStart(); // inactive: only starts
  ASSERT_TRUE(WaitUntil([&] { return count("startup") == 1; }));
  EXPECT_TRUE(server.Active());
  EXPECT_EQ(count("shutdown"), 0);

  server.ReStart(); // active: stops, waits, starts
  ASSERT_TRUE(WaitUntil([&] { return count("startup") == 2; }));
  EXPECT_EQ(count("shutdown"), 1);
  EXPECT_TRUE(server.Active());

  server.Stop();
  ASSERT_TRUE(WaitUntil([&] { return !server.Active() && count("shutdown") == 2; }));
  server.Start();
  ASSERT_TRUE(WaitUntil([&] { return server.Active(); }));
}

TEST(UDPServer, DestroyingWhileAStartThreadRunsIsHarmless) {
  for (int i = 0; i < 5; ++i) {
    auto server = std::make_unique<TlynUDPServer_Base>();
    AddBinding(*server, "127.0.0.1");
    server->ReStart();
    server->Start();
    server.reset();
  }
  EXPECT_TRUE(WaitUntil([] { return TIdThread::LiveThreadCount() == 0; }));
}

} // namespace
