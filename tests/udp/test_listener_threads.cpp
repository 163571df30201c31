// Several listener threads per binding on loopback: every request is answered from the address
// it was sent to while the system spreads the senders over the threads' sockets, deactivation
// wakes every thread and frees the port, and a second server cannot share a port in use.
#include "lynIdUDPServer.h"
#include "lynTest_LoopbackPeer.h"
#include "lynTest_WaitingListeners.h"
#include "lynTest_Wait.h"
#include "lynUDP_Server.h"

#include <gtest/gtest.h>

#include <chrono>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace lyn;

namespace {

// Answers every datagram with its own bytes on the listener thread, noting which thread did;
// a datagram "broadcast" is answered to the broadcast address, which the socket may not send to.
class TEchoServer : public TlynUDPServer_Base {
public:
  TEchoServer() {
    SetNotifyEvents(neNoSync);
    OnUDPRead = [this](TObject*, TlynUDPSocket* Socket, const TlynBytes& Bytes) {
      {
        std::lock_guard<std::mutex> lock(Mutex);
        Threads.insert(std::this_thread::get_id());
      }
      if (Bytes == TlynBytes{'b', 'r', 'o', 'a', 'd', 'c', 'a', 's', 't'})
        Socket->SetIP("255.255.255.255");
      Socket->WriteData(Bytes);
    };
    OnUDPException = [this](TObject*, TlynUDPSocket* Socket, const Exception& E) {
      std::lock_guard<std::mutex> lock(Mutex);
      Failures.push_back({Socket ? Socket->IP() : "", Socket ? Socket->Port() : 0, E.Message()});
    };
  }
  ~TEchoServer() override { SetActive(false); }

  void Bind(const std::string& aIP, uint16_t aPort, int aThreads) {
    SetListenerThreads(aThreads);
    TIdSocketHandle* binding = Bindings()->Add();
    binding->SetIP(aIP);
    binding->SetPort(aPort);
  }
  uint16_t BoundPort() { return Bindings()->Items(0)->Port(); }
  size_t ThreadsServed() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Threads.size();
  }

  struct TFailure {
    std::string IP;
    int32_t Port;
    std::string Message;
  };
  std::vector<TFailure> TakeFailures() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Failures;
  }

  std::mutex Mutex;
  std::set<std::thread::id> Threads;
  std::vector<TFailure> Failures;
};

TlynBytes Text(const std::string& aText) {
  return TlynBytes(aText.begin(), aText.end());
}

} // namespace

// Many senders (each its own port, so the reuseport hash spreads them) each get exactly their
// own answer, from the address they sent to, and more than one thread's socket answered; also
// on a wildcard binding, whose sockets answer from the address reached.
TEST(ListenerThreads, EverySenderIsAnsweredAndTheLoadIsSpread) {
  for (const char* ip : {"127.0.0.1", "0.0.0.0"}) {
    SCOPED_TRACE(ip);
    TEchoServer server;
    server.Bind(ip, 0, 4);
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    const uint16_t port = server.BoundPort();

    std::vector<std::unique_ptr<TLoopbackPeer>> peers;
    for (int i = 0; i < 48; ++i) {
      peers.push_back(std::make_unique<TLoopbackPeer>());
      peers.back()->Socket.SendTo("127.0.0.1", port, Text("request " + std::to_string(i)), Id_IPv4);
    }
    for (size_t i = 0; i < peers.size(); ++i) {
      TlynBytes answer;
      std::string fromIP;
      uint16_t fromPort = 0;
      ASSERT_TRUE(peers[i]->Receive(answer, fromIP, fromPort)) << "no answer for " << i;
      EXPECT_EQ(answer, Text("request " + std::to_string(i)));
      EXPECT_EQ(fromIP, "127.0.0.1");
      EXPECT_EQ(fromPort, port);
    }
    EXPECT_GT(server.ThreadsServed(), 1u);
  }
}

// Deactivation wakes every thread of every binding at once (a missed one would wait an hour)
// and closes all their sockets: the port can be bound alone right after.
TEST(ListenerThreads, DeactivationWakesEveryThreadAndFreesThePort) {
  // Readiness waits that would last an hour: only the server's wake-up ends them.
  test::TWaitingListeners listeners;
  TlynIdUDPServer server;
  server.SetThreadedEvent(true);
  server.SetListenerThreads(3);
  server.SetThreadClass(listeners.ThreadClass(3600 * 1000));
  for (int i = 0; i < 2; ++i)
    server.Bindings()->Add()->SetIP("127.0.0.1");
  server.SetActive(true);
  ASSERT_TRUE(server.Active());
  std::vector<uint16_t> ports;
  for (int i = 0; i < 2; ++i)
    ports.push_back(server.Bindings()->Items(i)->Port());
  ASSERT_TRUE(test::PollUntil([&] { return listeners.Started() == 6; })); // all in their wait
  server.SetActive(false);
  EXPECT_FALSE(server.Active());

  for (const uint16_t port : ports) {
    TIdSocketHandle alone;
    alone.SetIP("127.0.0.1");
    alone.SetPort(port);
    alone.AllocateSocket();
    EXPECT_NO_THROW(alone.Bind()) << port;
  }
}

// A port served by several threads is not shared with a second server of ours (which the
// system would allow, same user, both in the reuseport group) nor with a socket bound alone;
// once the first server stops, the second can take it.
TEST(ListenerThreads, AnAddressInUseCannotBeShared) {
  TEchoServer first;
  first.Bind("127.0.0.1", 0, 2);
  first.SetActive(true);
  ASSERT_TRUE(first.Active());
  const uint16_t port = first.BoundPort();

  for (const int threads : {2, 1}) {
    SCOPED_TRACE(threads);
    TEchoServer second;
    second.Bind("127.0.0.1", port, threads);
    second.SetActive(true);
    EXPECT_FALSE(second.Active());
  }

  // The first still answers all its senders: nothing of the failed server joined its group.
  for (int i = 0; i < 16; ++i) {
    TLoopbackPeer peer;
    peer.Socket.SendTo("127.0.0.1", port, Text("still here"), Id_IPv4);
    TlynBytes answer;
    std::string fromIP;
    uint16_t fromPort = 0;
    ASSERT_TRUE(peer.Receive(answer, fromIP, fromPort));
    EXPECT_EQ(answer, Text("still here"));
  }

  first.SetActive(false);
  TEchoServer second;
  second.Bind("127.0.0.1", port, 2);
  second.SetActive(true);
  EXPECT_TRUE(second.Active());
}

// A wildcard binding and a specific address of the same port overlap no more with several
// threads than with one: whichever comes second fails, as a socket bound alone would.
TEST(ListenerThreads, AWildcardAndAnAddressOfTheSamePortDoNotOverlap) {
  const struct {
    const char* First;
    const char* Second;
  } cases[] = {{"0.0.0.0", "127.0.0.1"}, {"127.0.0.1", "0.0.0.0"}};
  for (const auto& c : cases) {
    for (const int threads : {2, 1}) {
      SCOPED_TRACE(std::string(c.First) + " then " + c.Second + ", threads " +
                   std::to_string(threads));
      TEchoServer first;
      first.Bind(c.First, 0, 2);
      first.SetActive(true);
      ASSERT_TRUE(first.Active());
      TEchoServer second;
      second.Bind(c.Second, first.BoundPort(), threads);
      second.SetActive(true);
      EXPECT_FALSE(second.Active());
    }
  }
}

// Answers leave together after their receive batch: one that the system refuses is reported as a
// failure from its destination, and the answers around it still leave.
TEST(ListenerThreads, ARefusedAnswerIsReportedAndTheOthersLeave) {
  for (const int threads : {1, 2}) {
    SCOPED_TRACE(threads);
    TEchoServer server;
    server.Bind("127.0.0.1", 0, threads);
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    const uint16_t port = server.BoundPort();

    TLoopbackPeer peer;
    for (const char* text : {"one", "broadcast", "two"})
      peer.Socket.SendTo("127.0.0.1", port, Text(text), Id_IPv4);
    for (const char* text : {"one", "two"}) {
      TlynBytes answer;
      std::string fromIP;
      uint16_t fromPort = 0;
      ASSERT_TRUE(peer.Receive(answer, fromIP, fromPort)) << text;
      EXPECT_EQ(answer, Text(text));
    }
    // Reported once the batch's sends are done, which may be after the last answer arrived.
    std::vector<TEchoServer::TFailure> failures;
    test::PollUntil([&] {
      failures = server.TakeFailures();
      return !failures.empty();
    });
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].IP, "255.255.255.255");
    EXPECT_EQ(failures[0].Port, peer.Socket.Port());
    EXPECT_FALSE(failures[0].Message.empty());
  }
}
