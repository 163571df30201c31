// The UDP client component on loopback: sends to Host:Port and receives on its own socket,
// writes its traffic log, carries out queued byte commands in udpmCommands mode, reports the
// proxy it cannot use, and leaves no thread behind.
#include "lynBase_Helpers.h"
#include "lynBase_MainThread.h"
#include "lynBase_Threads.h"
#include "lynIdStack.h"
#include "lynIdUDPBase.h"
#include "lynTest_Defaults.h"
#include "lynTest_LoopbackPeer.h"
#include "lynTest_Text.h"
#include "lynTest_Wait.h"
#include "lynUDP_Client.h"
#include "lynTest_TempDir.h"
#include "lynTest_IPv6.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace lyn;
using namespace lyn::test;

namespace {

using Clock = std::chrono::steady_clock;

// A plain loopback socket standing for the server the client talks to.
struct Server : TLoopbackPeer {
  using TLoopbackPeer::TLoopbackPeer;
  // One datagram within aWaitMs, or false; its source is kept for the reply.
  bool Receive(TlynBytes& aData, int aWaitMs = 2000) {
    return TLoopbackPeer::Receive(aData, FromIP, FromPort, aWaitMs);
  }
  void Reply(const TlynBytes& aData) { Send(FromIP, FromPort, aData); }

  std::string FromIP;
  uint16_t FromPort = 0;
};

// What the component's events delivered.
struct Events {
  std::mutex Lock;
  std::vector<TlynBytes> Reads;
  // What the handler saw of its peer (queued events hand over copies that die afterwards).
  struct PeerSeen {
    const TlynUDPSocket* Address;
    bool IsClientPeer;
    TwsTransport Transport;
    std::string Guid;
  };
  std::vector<PeerSeen> ReadSockets;
  std::vector<bool> ReadOnMainThread;
  std::vector<std::string> Errors;

  // Attaches, then sets the dispatch mode and the server's port: the usual start of a test.
  void Connect(TlynUDPCLient_Base& aClient, TwsNotifyEvent aMode, uint16_t aPort) {
    Attach(aClient);
    aClient.SetNotifyEvents(aMode);
    aClient.SetPort(aPort);
  }
  void Attach(TlynUDPCLient_Base& aClient) {
    aClient.OnUDPRead = [this](TObject*, TlynUDPSocket* Socket, const TlynBytes& Bytes) {
      std::lock_guard<std::mutex> lock(Lock);
      Reads.push_back(Bytes);
      ReadSockets.push_back({Socket, dynamic_cast<TlynUDPSocketClient*>(Socket) != nullptr,
                             Socket->Transport(), Socket->Guid()});
      ReadOnMainThread.push_back(IsMainThread());
    };
    aClient.OnUDPException = [this](TObject*, TlynUDPSocket*, const Exception& E) {
      std::lock_guard<std::mutex> lock(Lock);
      Errors.push_back(E.Message());
    };
  }
  size_t ReadCount() {
    std::lock_guard<std::mutex> lock(Lock);
    return Reads.size();
  }
  size_t ErrorCount() {
    std::lock_guard<std::mutex> lock(Lock);
    return Errors.size();
  }
};

// The log's lines, which end in CR LF.
std::vector<std::string> LogLines(const std::string& aText) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < aText.size()) {
    auto end = aText.find("\r\n", start);
    if (end == std::string::npos) end = aText.size();
    lines.push_back(aText.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

} // namespace

// Where an unconfigured client sends, how its events arrive, and what it does on its own.
TEST(TlynUDPCLient_Base, Defaults) {
  TlynUDPCLient_Base client;
  ExpectDefaults({
      {"Host", client.Host(), "127.0.0.1"},
      {"Port", client.Port(), 80},
      {"IPVersion", client.IPVersion(), Id_IPv4},
      {"NotifyEvents", client.NotifyEvents(), neAsynchronous}, // a program, not a plug-in
      {"UDPMode", client.UDPMode(), udpmDefault},
      {"Proxy.ProxyType", client.Proxy()->ProxyType(), pxySocks5},
      {"Proxy.Enabled", client.Proxy()->Enabled(), false},
      {"LogFile.Enabled", client.LogFile()->Enabled(), false},
      {"RetransmissionOptions.Enabled", client.RetransmissionOptions()->Enabled(), false},
      {"RetransmissionOptions.RTO", client.RetransmissionOptions()->RTO(), 500},
  });
}

// A text goes out as its bytes from an ephemeral port; what comes back to that port arrives
// through OnUDPRead with the component's one peer, on the thread NotifyEvents selects.
TEST(TlynUDPCLient_Base, SendsAndReceivesInEachMode) {
  for (TwsNotifyEvent mode : {neNoSync, neAsynchronous, neSynchronous}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Server server;
    Events events; // outlives the client, whose threads report to it
    TlynUDPCLient_Base client;
    events.Connect(client, mode, server.Port());

    client.WriteData(std::string("probe"));
    TlynBytes data;
    ASSERT_TRUE(server.Receive(data));
    EXPECT_EQ(data, Bytes("probe"));
    EXPECT_EQ(server.FromIP, "127.0.0.1");
    EXPECT_NE(server.FromPort, server.Port());

    client.WriteData(TlynBytes{0, 1, 2, 255});
    ASSERT_TRUE(server.Receive(data));
    EXPECT_EQ(data, (TlynBytes{0, 1, 2, 255}));

    server.Reply(Bytes("one"));
    server.Reply(Bytes("two"));
    ASSERT_TRUE(WaitUntil([&] { return events.ReadCount() == 2; }, std::chrono::seconds(5)));
    std::lock_guard<std::mutex> lock(events.Lock);
    EXPECT_EQ(events.Reads[0], Bytes("one"));
    EXPECT_EQ(events.Reads[1], Bytes("two"));
    for (size_t i = 0; i < 2; ++i) {
      const Events::PeerSeen& peer = events.ReadSockets[i];
      EXPECT_TRUE(peer.IsClientPeer);
      EXPECT_EQ(peer.Transport, trpUDP);
      EXPECT_EQ(peer.Guid, EncodeBase64("127.0.0.1:" + std::to_string(server.Port())));
      EXPECT_EQ(events.ReadOnMainThread[i], mode != neNoSync);
    }
    if (mode == neNoSync) {
      EXPECT_EQ(events.ReadSockets[0].Address, events.ReadSockets[1].Address);
    }
    EXPECT_TRUE(events.Errors.empty());
  }
}

// The family may be chosen after construction, although the read thread has opened an IPv4
// socket by then.
TEST(TlynUDPCLient_Base, IPv6ChosenAfterConstruction) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  Server server("::1", Id_IPv6);
  Events events; // outlives the client, whose threads report to it
  TlynUDPCLient_Base client;
  events.Attach(client);
  client.SetNotifyEvents(neNoSync);
  // The reader's first receive opens the IPv4 socket that the change of family must replace.
  ASSERT_TRUE(PollUntil([&] { return client.UDPClient()->Active(); }));
  client.SetIPVersion(Id_IPv6);
  client.SetHost("::1");
  client.SetPort(server.Port());
  client.WriteData(std::string("six"));
  TlynBytes data;
  ASSERT_TRUE(server.Receive(data));
  EXPECT_EQ(data, Bytes("six"));
  EXPECT_EQ(server.FromIP, "0:0:0:0:0:0:0:1");
  server.Reply(Bytes("back"));
  ASSERT_TRUE(WaitUntil([&] { return events.ReadCount() == 1; }, std::chrono::seconds(5)));
  EXPECT_EQ(events.ErrorCount(), 0u);
}

TEST(TlynUDPCLient_Base, LogsSentAndReceivedLines) {
  const TTempDir dir;
  const std::string name = dir.File("client.log");

  Server server;
  Events events; // outlives the client, whose threads report to it
  TlynUDPCLient_Base client;
  events.Connect(client, neNoSync, server.Port());
  TlynUDPLogFile options;
  options.SetEnabled(true);
  options.SetFileName(name);
  client.SetLogFile(&options);

  client.WriteData(std::string("hello"));
  TlynBytes data;
  ASSERT_TRUE(server.Receive(data));
  client.WriteData(TlynBytes{'A', 0x01, 'B'});
  ASSERT_TRUE(server.Receive(data));
  server.Reply(Bytes("world"));
  ASSERT_TRUE(WaitUntil([&] { return events.ReadCount() == 1; }, std::chrono::seconds(5)));

  const std::vector<std::string> lines = LogLines(ReadFile(name));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(0, 5), "Sent ");
  EXPECT_EQ(lines[0].substr(lines[0].size() - 7), ": hello");
  EXPECT_EQ(lines[1].substr(0, 5), "Sent ");
  EXPECT_EQ(lines[1].substr(lines[1].size() - 5), std::string(": A\x01"
                                                              "B"));
  EXPECT_EQ(lines[2].substr(0, 5), "Recv ");
  EXPECT_EQ(lines[2].substr(lines[2].size() - 7), ": world");
}

// Queued bytes are sent by the read thread, in order, only in udpmCommands mode; other commands
// leave the queue without effect.
TEST(TlynUDPCLient_Base, QueuedBytesGoOutOnlyInCommandsMode) {
  Server server;
  Events events; // outlives the client, whose threads report to it
  TlynUDPCLient_Base client;
  events.Attach(client);
  client.SetPort(server.Port());
  TlynBytes data;

  client.AddBytes(Bytes("ignored"));
  EXPECT_FALSE(server.Receive(data, 300)) << "udpmDefault sent a queued command";

  client.SetUDPMode(udpmCommands);
  TlynBytes first = Bytes("first");
  client.AddBytes(first);
  first.assign(first.size(), 'x'); // the queue keeps its own copy
  client.AddCommand(tcmActive);
  client.AddBytes(Bytes("second"));
  std::vector<std::string> received;
  while (received.size() < 3 && server.Receive(data))
    received.emplace_back(data.begin(), data.end());
  // What was queued in udpmDefault mode is still queued and goes first.
  EXPECT_EQ(received, (std::vector<std::string>{"ignored", "first", "second"}));
  EXPECT_FALSE(server.Receive(data, 200));
  EXPECT_EQ(events.ErrorCount(), 0u);
}

// A SOCKS proxy is never opened, so sends and receive polls fail with the socket layer's
// message; an HTTP proxy cannot carry datagrams and is not used at all.
TEST(TlynUDPCLient_Base, ProxySettings) {
  Server server;
  {
    Events events; // outlives the client, whose threads report to it
    TlynUDPCLient_Base client;
    events.Connect(client, neNoSync, server.Port());
    TlynUDPProxy_Options proxy;
    proxy.SetEnabled(true);
    proxy.SetProxyType(pxySocks5);
    proxy.SetHost("127.0.0.1");
    proxy.SetPort(1080);
    client.SetProxy(&proxy);
    client.WriteData(std::string("blocked"));
    ASSERT_TRUE(WaitUntil([&] { return events.ErrorCount() >= 3; }, std::chrono::seconds(5)));
    std::lock_guard<std::mutex> lock(events.Lock);
    for (const std::string& message : events.Errors)
      EXPECT_EQ(message, "You must use proxyOpen");
    TlynBytes data;
    EXPECT_FALSE(server.Receive(data, 100));
  }
  {
    Events events; // outlives the client, whose threads report to it
    TlynUDPCLient_Base client;
    events.Connect(client, neNoSync, server.Port());
    TlynUDPProxy_Options proxy;
    proxy.SetEnabled(true);
    proxy.SetProxyType(pxyHTTP);
    client.SetProxy(&proxy);
    client.WriteData(std::string("direct"));
    TlynBytes data;
    ASSERT_TRUE(server.Receive(data));
    EXPECT_EQ(data, Bytes("direct"));
    EXPECT_EQ(events.ErrorCount(), 0u);
  }
}

// Destroying the component stops its read thread before the socket goes, also right after
// construction and from inside a queued handler's aftermath.
TEST(TlynUDPCLient_Base, DestructionLeavesNoThread) {
  const int before = TIdThread::LiveThreadCount();
  for (int i = 0; i < 3; ++i) {
    Server server;
    auto client = std::make_unique<TlynUDPCLient_Base>();
    client->SetPort(server.Port());
    client->WriteData(std::string("x"));
    client.reset();
  }
  {
    // Destroyed while a datagram waits to be delivered on the main thread.
    Server server;
    Events events;
    auto client = std::make_unique<TlynUDPCLient_Base>();
    events.Attach(*client);
    client->SetPort(server.Port());
    client->WriteData(std::string("x"));
    TlynBytes data;
    ASSERT_TRUE(server.Receive(data));
    const int queued = MainThreadQueueCount();
    server.Reply(Bytes("late"));
    ASSERT_TRUE(PollUntil([&] { return MainThreadQueueCount() > queued; }));
    client.reset();
    ProcessMainThreadQueue();
    EXPECT_EQ(events.ReadCount(), 0u);
  }
  EXPECT_EQ(TIdThread::LiveThreadCount(), before);
}

namespace {

class TStoppableClient : public TlynUDPCLient_Base {
public:
  ~TStoppableClient() override { EndClient(); }
  using TlynUDPCLient_Base::StopReading;
};

// Bytes waiting unread in the client's socket.
int PendingBytes(TlynUDPCLient_Base& aClient) {
  int pending = 0;
  if (ioctl(aClient.UDPClient()->Binding()->Handle(), FIONREAD, &pending) != 0) return -1;
  return pending;
}

} // namespace

// StopReading ends reception (at once, also before the read thread's first pass); in
// udpmCommands mode the thread goes on sending queued bytes and only stops polling.
TEST(TlynUDPCLient_Base, StopReading) {
  for (TlynUDPMode mode : {udpmDefault, udpmCommands}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Server server;
    Events events;
    TStoppableClient client;
    events.Attach(client);
    client.SetNotifyEvents(neNoSync);
    client.SetUDPMode(mode);
    client.SetPort(server.Port());
    const auto started = Clock::now();
    client.StopReading();
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));

    client.AddBytes(Bytes("queued"));
    client.WriteData(std::string("direct"));
    TlynBytes data;
    std::vector<std::string> received;
    while (server.Receive(data, 300))
      received.emplace_back(data.begin(), data.end());
    std::sort(received.begin(), received.end()); // the read thread sends when it comes round
    if (mode == udpmCommands) {
      EXPECT_EQ(received, (std::vector<std::string>{"direct", "queued"}));
    } else {
      EXPECT_EQ(received, std::vector<std::string>{"direct"});
    }
    server.Reply(Bytes("unheard"));
    // The datagram reaches the client's socket and stays there: nobody reads it.
    EXPECT_TRUE(PollUntil([&] { return PendingBytes(client) > 0; }));
    EXPECT_EQ(events.ReadCount(), 0u);
  }
}
