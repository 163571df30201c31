// The stream transport with real sockets on loopback: messages cut out of the stream however it
// arrives and answered in order, every limit closing the connection it should with its reason
// counted (and the server serving the next client), and the PROXY protocol believed only from
// the balancers it is told to trust.
#include "lynTCP_Server.h"

#include "lynTest_StreamClient.h"
#include "lynTest_Wait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace lyn;
using lyn::test::PollUntil;
using lyn::test::TStreamClient;

namespace {

// A message of aBody bytes whose bytes 4-19 carry aNumber, so answers can be told apart.
std::vector<uint8_t> Message(uint32_t aNumber, uint16_t aBody = 0) {
  std::vector<uint8_t> m(20 + aBody, 0x33);
  m[0] = 0x00, m[1] = 0x01, m[2] = static_cast<uint8_t>(aBody >> 8);
  m[3] = static_cast<uint8_t>(aBody);
  for (int i = 0; i < 4; ++i)
    m[4 + i] = static_cast<uint8_t>(aNumber >> (8 * i));
  return m;
}

std::vector<uint8_t> Text(const std::string& aText) {
  return std::vector<uint8_t>(aText.begin(), aText.end());
}

// A transport on 127.0.0.1 that answers every message with itself and notes whom it answered.
class StreamServer : public ::testing::Test {
protected:
  void Start(TlynTCPServerOptions aOptions = {}) {
    FServer.OnMessage = [this](TlynTCPConnection& c, const uint8_t* aData, size_t aSize) {
      {
        std::lock_guard<std::mutex> hold(FLock);
        FClients.push_back(c.Remote().Text() + (c.Proxied() ? " proxied" : ""));
      }
      c.Send(aData, aSize);
    };
    TlynTCPBinding binding;
    binding.Endpoint.Parse("127.0.0.1", 0);
    std::string error;
    ASSERT_TRUE(FServer.Start({binding}, aOptions, error)) << error;
    FPort = FServer.BoundEndpoints().at(0).Port();
  }

  uint64_t Closed(TlynTCPCloseReason aReason) const { return FServer.Counters().Closed[aReason]; }
  bool WaitClosed(TlynTCPCloseReason aReason, uint64_t aCount = 1) const {
    return PollUntil([&] { return Closed(aReason) >= aCount; });
  }
  std::vector<std::string> Clients() {
    std::lock_guard<std::mutex> hold(FLock);
    return FClients;
  }
  // A new connection is still answered.
  void ExpectServing() {
    TStreamClient client(FPort);
    ASSERT_TRUE(client.Connected());
    const std::vector<uint8_t> m = Message(77);
    ASSERT_TRUE(client.Send(m));
    EXPECT_EQ(client.Read(m.size()), m);
  }

  TlynTCPServer FServer;
  uint16_t FPort = 0;
  std::mutex FLock;
  std::vector<std::string> FClients;
};

} // namespace

TEST_F(StreamServer, ManyMessagesOnOneConnectionAreAnsweredInOrder) {
  TlynTCPServerOptions options;
  options.Threads = 2;
  Start(options);
  TStreamClient client(FPort);
  ASSERT_TRUE(client.Connected());
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < 500; ++i) {
    const std::vector<uint8_t> m = Message(i, static_cast<uint16_t>((i % 7) * 4));
    stream.insert(stream.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(client.Send(stream));
  EXPECT_EQ(client.Read(stream.size()), stream);
  EXPECT_EQ(FServer.Counters().Messages, 500u);
}

TEST_F(StreamServer, AStreamSplitAtEveryByteReadsTheSame) {
  Start();
  std::vector<uint8_t> stream;
  for (uint32_t i = 0; i < 3; ++i) {
    const std::vector<uint8_t> m = Message(i, static_cast<uint16_t>(i * 8));
    stream.insert(stream.end(), m.begin(), m.end());
  }
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    TStreamClient client(FPort);
    ASSERT_TRUE(client.Connected());
    const uint64_t before = FServer.Counters().BytesReceived;
    ASSERT_TRUE(client.Send(stream.data(), cut));
    // The server has read the first piece on its own before the rest is sent.
    ASSERT_TRUE(PollUntil([&] { return FServer.Counters().BytesReceived == before + cut; }));
    ASSERT_TRUE(client.Send(stream.data() + cut, stream.size() - cut));
    EXPECT_EQ(client.Read(stream.size()), stream);
  }
  EXPECT_EQ(Closed(tcrNotSTUN), 0u);
}

TEST_F(StreamServer, HardeningRowsCloseWithTheirReason) {
  struct Row {
    const char* Name;
    std::function<void(TlynTCPServerOptions&)> Setup;
    // Does what the row is about; the connections it opens stay open until the row is checked.
    std::function<void(uint16_t aPort, std::vector<std::unique_ptr<TStreamClient>>&)> Act;
    TlynTCPCloseReason Reason;
  };
  const auto one = [](uint16_t aPort, std::vector<std::unique_ptr<TStreamClient>>& aClients,
                      const std::vector<uint8_t>& aBytes, int aReceiveBuffer = 0) {
    aClients.push_back(std::make_unique<TStreamClient>(aPort, false, aReceiveBuffer));
    ASSERT_TRUE(aClients.back()->Connected());
    if (!aBytes.empty()) aClients.back()->Send(aBytes);
  };
  const Row rows[] = {
      {"garbage", [](TlynTCPServerOptions&) {},
       [&](uint16_t p, auto& c) { one(p, c, Text("GET / HTTP/1.1\r\nHost: x\r\n\r\n")); },
       tcrNotSTUN},
      {"a length that is no multiple of 4", [](TlynTCPServerOptions&) {},
       [&](uint16_t p, auto& c) {
         one(p, c, {0x00, 0x01, 0x00, 0x05});
       },
       tcrNotSTUN},
      {"a message over the limit", [](TlynTCPServerOptions& o) { o.MaxMessage = 512; },
       [&](uint16_t p, auto& c) { one(p, c, Message(1, 512)); }, tcrNotSTUN},
      {"slowloris: a started message held open",
       [](TlynTCPServerOptions& o) { o.MessageDeadlineMs = 300; },
       [&](uint16_t p, auto& c) {
         const std::vector<uint8_t> m = Message(1, 40);
         one(p, c, std::vector<uint8_t>(m.begin(), m.begin() + 30));
       },
       tcrDeadline},
      {"idle", [](TlynTCPServerOptions& o) { o.IdleTimeoutMs = 300; },
       [&](uint16_t p, auto& c) { one(p, c, {}); }, tcrIdle},
      {"a client that never reads", [](TlynTCPServerOptions& o) { o.SendQueueLimit = 4096; },
       [&](uint16_t p, auto& c) {
         one(p, c, {}, 2048);
         std::vector<uint8_t> many;
         for (uint32_t i = 0; i < 2000; ++i) {
           const std::vector<uint8_t> m = Message(i, 200);
           many.insert(many.end(), m.begin(), m.end());
         }
         // Sent until the server gives up on the client.
         for (int round = 0; round < 50 && c.back()->Send(many); ++round) {
         }
       },
       tcrSendQueueFull},
      {"beyond the connection limit", [](TlynTCPServerOptions& o) { o.MaxConnections = 2; },
       [&](uint16_t p, auto& c) {
         for (int i = 0; i < 3; ++i)
           one(p, c, {});
       },
       tcrMaxConnections},
      {"beyond the limit per source", [](TlynTCPServerOptions& o) { o.MaxPerSource = 2; },
       [&](uint16_t p, auto& c) {
         for (int i = 0; i < 3; ++i)
           one(p, c, {});
       },
       tcrMaxPerSource},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FServer.Stop();
    TlynTCPServerOptions options;
    row.Setup(options);
    Start(options);
    const uint64_t before = Closed(row.Reason);
    {
      std::vector<std::unique_ptr<TStreamClient>> clients;
      row.Act(FPort, clients);
      EXPECT_TRUE(WaitClosed(row.Reason, before + 1));
      EXPECT_TRUE(clients.back()->ClosedByServer());
      // The limits count only what they closed; the others stay open.
      EXPECT_EQ(Closed(row.Reason), before + 1);
    }
    if (row.Reason != tcrMaxConnections) ExpectServing();
  }
}

// How a connection ends when the client ends it: a client that had all its answers leaves no
// closed connection behind on its side (it may connect again from the same port at once), and a
// client that ends its side before reading still gets every answer, those the server could not
// yet write included.
TEST_F(StreamServer, AClientThatEndsTheStreamGetsEveryAnswerAndKeepsItsPort) {
  TlynTCPServerOptions options;
  options.SendQueueLimit = 256 * 1024;
  Start(options);
  std::vector<uint8_t> many; // 200 KB of answers, far more than the socket takes at once
  for (uint32_t i = 0; i < 10000; ++i) {
    const std::vector<uint8_t> m = Message(i);
    many.insert(many.end(), m.begin(), m.end());
  }
  struct Row {
    const char* Name;
    std::vector<uint8_t> Requests;
    bool ShutdownFirst; // ends its side right after the requests, reads later
    int ReceiveBuffer;  // small: the answers wait at the server
  };
  const Row rows[] = {
      {"closes after reading its answer", Message(1), false, 0},
      {"ends its side, then reads its answer", Message(2), true, 0},
      {"ends its side, then reads many answers slowly", many, true, 2048},
  };
  uint64_t closed = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    uint16_t port = 0;
    {
      TStreamClient client(FPort, false, row.ReceiveBuffer, 0);
      ASSERT_TRUE(client.Connected());
      port = client.LocalPort();
      const uint64_t handled = FServer.Counters().Messages;
      ASSERT_TRUE(client.Send(row.Requests));
      if (row.ShutdownFirst) {
        ASSERT_TRUE(client.ShutdownSending());
        // Every request is handled (the end of the stream follows on the same thread) before
        // the client reads anything.
        const uint64_t count = row.Requests.size() / 20;
        ASSERT_TRUE(PollUntil([&] { return FServer.Counters().Messages == handled + count; }));
      }
      EXPECT_EQ(client.Read(row.Requests.size(), 10000), row.Requests);
      if (row.ShutdownFirst) {
        EXPECT_TRUE(client.ClosedByServer());
      }
    }
    EXPECT_TRUE(WaitClosed(tcrPeer, ++closed));
    if (!row.ShutdownFirst) {
      {
        // The reset reaches the client's socket a moment after the server closed (the kernel
        // may hand it to a thread of its own); a closed connection in TIME_WAIT would hold the
        // port for a minute.
        std::unique_ptr<TStreamClient> again;
        ASSERT_TRUE(PollUntil([&] {
          again = std::make_unique<TStreamClient>(FPort, false, 0, port);
          return again->Connected();
        })) << "from port "
            << port << ": " << std::strerror(errno);
        const std::vector<uint8_t> m = Message(3);
        ASSERT_TRUE(again->Send(m));
        EXPECT_EQ(again->Read(m.size()), m);
      }
      EXPECT_TRUE(WaitClosed(tcrPeer, ++closed));
    }
  }
}

TEST_F(StreamServer, StopEndsOpenConnectionsWithoutWaitingForThem) {
  Start();
  TStreamClient a(FPort), b(FPort);
  ASSERT_TRUE(a.Connected() && b.Connected());
  const std::vector<uint8_t> m = Message(1);
  ASSERT_TRUE(a.Send(m.data(), 7)); // a message started, never finished
  ASSERT_TRUE(PollUntil([&] { return FServer.Counters().Open() == 2; }));
  FServer.Stop();
  EXPECT_EQ(FServer.Counters().Closed[tcrShutdown], 2u);
  EXPECT_EQ(FServer.Counters().Open(), 0u);
  EXPECT_TRUE(a.ClosedByServer());
}

TEST_F(StreamServer, ProxyHeadersAreBelievedOnlyFromTrustedSources) {
  const std::vector<uint8_t> v2 = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49,
                                   0x54, 0x0A, 0x21, 0x11, 0x00, 0x0C, 203,  0,    113,  5,
                                   192,  0,    2,    1,    0xC3, 0x50, 0x0D, 0x96};
  const std::vector<uint8_t> v2Local = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51,
                                        0x55, 0x49, 0x54, 0x0A, 0x20, 0x00, 0x00, 0x00};
  const std::vector<uint8_t> v1 = Text("PROXY TCP4 198.51.100.9 192.0.2.1 40000 3478\r\n");
  struct Row {
    const char* Name;
    const char* Trusted;
    std::vector<uint8_t> Header;
    size_t Split;       // the header is sent in two pieces, cut here (0: whole)
    const char* Client; // the client the answer is for; empty: closed with Reason
    TlynTCPCloseReason Reason;
  };
  const Row rows[] = {
      {"trusted v1", "127.0.0.0/8", v1, 0, "198.51.100.9:40000 proxied", tcrPeer},
      {"trusted v1 in pieces", "127.0.0.0/8", v1, 9, "198.51.100.9:40000 proxied", tcrPeer},
      {"trusted v2", "127.0.0.1", v2, 0, "203.0.113.5:50000 proxied", tcrPeer},
      {"trusted v2 in pieces", "127.0.0.1", v2, 13, "203.0.113.5:50000 proxied", tcrPeer},
      {"trusted v2 LOCAL (a health check)", "127.0.0.1", v2Local, 0, "127.0.0.1:", tcrPeer},
      {"trusted without a header", "127.0.0.1", {}, 0, "", tcrProxyInvalid},
      {"trusted with a malformed header", "127.0.0.1", Text("PROXY TCP4 1.2.3 4.5.6.7 1 2\r\n"), 0,
       "", tcrProxyInvalid},
      {"untrusted sending v1", "192.0.2.0/24", v1, 0, "", tcrNotSTUN},
      {"untrusted sending v2", "2001:db8::/32", v2, 0, "", tcrNotSTUN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    FServer.Stop();
    {
      std::lock_guard<std::mutex> hold(FLock);
      FClients.clear();
    }
    TlynTCPServerOptions options;
    std::string error;
    ASSERT_TRUE(ParseCIDRList(row.Trusted, options.ProxyFrom, error)) << error;
    Start(options);
    const std::vector<uint8_t> m = Message(5);
    {
      TStreamClient client(FPort);
      ASSERT_TRUE(client.Connected());
      if (row.Split != 0) {
        const uint64_t before = FServer.Counters().BytesReceived;
        ASSERT_TRUE(client.Send(row.Header.data(), row.Split));
        ASSERT_TRUE(
            PollUntil([&] { return FServer.Counters().BytesReceived == before + row.Split; }));
        ASSERT_TRUE(client.Send(row.Header.data() + row.Split, row.Header.size() - row.Split));
      } else if (!row.Header.empty()) {
        ASSERT_TRUE(client.Send(row.Header));
      }
      client.Send(m);
      if (row.Client[0] != 0) {
        EXPECT_EQ(client.Read(m.size()), m);
        ASSERT_EQ(Clients().size(), 1u);
        EXPECT_EQ(Clients()[0].rfind(row.Client, 0), 0u) << Clients()[0];
      } else {
        EXPECT_TRUE(client.ClosedByServer());
        EXPECT_TRUE(WaitClosed(row.Reason));
        EXPECT_TRUE(Clients().empty()); // nothing of such a stream reached the handler
      }
    }
  }
}

TEST_F(StreamServer, ATrustedBalancerMustFinishItsHeaderInTime) {
  TlynTCPServerOptions options;
  options.MessageDeadlineMs = 300;
  std::string error;
  ASSERT_TRUE(ParseCIDRList("127.0.0.1", options.ProxyFrom, error));
  Start(options);
  TStreamClient silent(FPort);
  TStreamClient truncated(FPort);
  ASSERT_TRUE(truncated.Send(Text("PROXY TCP4 198.51")));
  EXPECT_TRUE(silent.ClosedByServer());
  EXPECT_TRUE(truncated.ClosedByServer());
  // Counted just after the socket closes.
  EXPECT_TRUE(WaitClosed(tcrProxyInvalid, 2));
}
