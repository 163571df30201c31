// The socket stack on real loopback sockets: address texts, error texts and classes, the
// IPv6-only flag, datagrams larger than the buffer, oversized sends and the wake-up event.
#include "lynIdStack.h"
#include "lynTest_IPv6.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

using namespace lyn;
using lyn::test::HaveIPv6Loopback;

namespace {

// A socket closed at the end of the test.
struct TestSocket {
  // Binds a datagram socket at once, raising the last socket error if that fails, then reads back
  // the bound IP and the port the system chose when aPort is 0; the family read back is discarded.
  explicit TestSocket(TIdIPVersion aVersion, const std::string& aIP = "", uint16_t aPort = 0)
      : Handle(IdNewSocket(aVersion, Id_SOCK_DGRAM, 0)), Version(aVersion) {
    if (!IdTryBind(Handle, aIP, aPort, aVersion)) RaiseLastSocketError();
    TIdIPVersion family;
    IdGetSockName(Handle, IP, Port, family);
  }
  ~TestSocket() { IdCloseSocket(Handle); }
  // Copying is deleted so that only one object closes the handle.
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;

  TIdStackSocketHandle Handle;
  TIdIPVersion Version;
  std::string IP;
  uint16_t Port = 0;
};

} // namespace

TEST(IdAddressText, LiteralsAreRewrittenInTheStacksForm) {
  struct Case {
    const char* Text;
    TIdIPVersion Version;
    const char* Expected; // "" = not a literal of that family
  };
  const Case cases[] = {
      {"127.0.0.1", Id_IPv4, "127.0.0.1"},
      {"0.0.0.0", Id_IPv4, "0.0.0.0"},
      {"255.255.255.255", Id_IPv4, "255.255.255.255"},
      {"192.168.001.002", Id_IPv4, ""}, // leading zeros are not dotted decimal
      {"1.2.3", Id_IPv4, ""},
      {"::1", Id_IPv4, ""},
      {"", Id_IPv4, ""},
      {"::1", Id_IPv6, "0:0:0:0:0:0:0:1"},
      {"::", Id_IPv6, "0:0:0:0:0:0:0:0"},
      {"2001:db8::ff00:42:8329", Id_IPv6, "2001:DB8:0:0:0:FF00:42:8329"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", Id_IPv6, "2001:DB8:0:0:0:0:0:1"},
      {"fe80::1:abcd", Id_IPv6, "FE80:0:0:0:0:0:1:ABCD"},
      {"::ffff:192.0.2.1", Id_IPv6, "0:0:0:0:0:FFFF:C000:201"},
      {"127.0.0.1", Id_IPv6, ""},
      {"1::2::3", Id_IPv6, ""},
      {"localhost", Id_IPv6, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(NormalizeIP(c.Text, c.Version), c.Expected);
    // IsIPAddress must agree with NormalizeIP: it is true exactly when the expected text is
    // non-empty.
    EXPECT_EQ(IsIPAddress(c.Text, c.Version), *c.Expected != 0);
  }
}

TEST(IdAddressText, IPv4LiteralsAreReadExactlyAsInetPtonReadsThem) {
  // Edge texts around 255, leading zeros, empty parts, signs, hex, spaces and stray dots;
  // inet_pton is the reference for each.
  const char* texts[] = {
      "0.0.0.0",     "1.2.3.4",     "255.255.255.255", "256.1.1.1", "1.2.3.256", "01.2.3.4",
      "1.2.3.00",    "1.2.3.0",     "10.0.0.10",       "1.2.3.4.",  ".1.2.3.4",  "1..2.3",
      "1.2.3.4.5",   "1.2.3",       "1234.1.1.1",      "1.2.3.4 ",  " 1.2.3.4",  "1.2.3.-4",
      "1.2.3.+4",    "0x1.2.3.4",   "1.2.3.4a",        "",          "...",       "999.0.0.1",
      "127.000.0.1", "9.99.199.249"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    in_addr expected{};
    const bool valid = inet_pton(AF_INET, text, &expected) == 1;
    EXPECT_EQ(IsIPv4(text), valid);
    TIdSockAddr addr;
    // MakeSockAddr accepts exactly the valid literals plus the empty text.
    ASSERT_EQ(MakeSockAddr(text, 7, Id_IPv4, addr), valid || !*text); // "" is the wildcard
    if (valid) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(&addr.Addr);
      // For valid texts the address bytes must equal inet_pton's, both in network order.
      EXPECT_EQ(sa->sin_addr.s_addr, expected.s_addr);
    }
  }
  // A NUL ends inet_pton's reading but not the text: such a text is no literal.
  EXPECT_FALSE(IsIPv4(std::string("127.0.0.1\0", 10)));
  EXPECT_FALSE(IsIPv4(std::string("127.0.0.1\0.5", 12)));
}

TEST(IdAddressText, SenderTextsMatchTheirPrintfForm) {
  // Addresses with every digit count per part and group, checked against printf's rendering.
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 2000; ++i) {
    sockaddr_storage storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    uint8_t b[4];
    for (uint8_t& x : b)
      x = static_cast<uint8_t>(next() >> (next() % 3 == 0 ? 29 : 24)); // small values too
    std::memcpy(&v4->sin_addr.s_addr, b, 4);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    std::string text;
    uint16_t port = 0;
    TIdIPVersion family = Id_IPv6;
    SockAddrToText(storage, text, port, family);
    ASSERT_EQ(text, expected);

    // Cleared again so that no IPv4 bytes remain in the storage reused for IPv6.
    storage = sockaddr_storage{};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    v6->sin6_family = AF_INET6;
    unsigned g[8];
    for (int k = 0; k < 8; ++k) {
      // The shift is 0, 4, 8, 12 or 16 bits; applied to the top 16 bits of next(), it leaves 4, 3,
      // 2 or 1 hex digits, and 16 gives a zero group.
      const unsigned shift = next() % 5 * 4; // 0, 1, 2, 3 or 4 hexadecimal digits
      g[k] = shift == 16 ? 0 : (next() >> 16) >> shift;
      v6->sin6_addr.s6_addr[2 * k] = static_cast<uint8_t>(g[k] >> 8);
      v6->sin6_addr.s6_addr[2 * k + 1] = static_cast<uint8_t>(g[k]);
    }
    // printf's %X renders uppercase without leading zeros, the form expected from SockAddrToText.
    std::snprintf(expected, sizeof expected, "%X:%X:%X:%X:%X:%X:%X:%X", g[0], g[1], g[2], g[3],
                  g[4], g[5], g[6], g[7]);
    SockAddrToText(storage, text, port, family);
    ASSERT_EQ(text, expected);
  }
}

TEST(IdAddressText, SocketAddressRoundTripAndWildcards) {
  struct Case {
    const char* IP;
    uint16_t Port;
    TIdIPVersion Version;
    const char* Text;
  };
  const Case cases[] = {
      {"", 3478, Id_IPv4, "0.0.0.0"},
      {"", 1, Id_IPv6, "0:0:0:0:0:0:0:0"},
      {"10.1.2.3", 65535, Id_IPv4, "10.1.2.3"},
      {"::1", 5349, Id_IPv6, "0:0:0:0:0:0:0:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.IP);
    TIdSockAddr addr;
    ASSERT_TRUE(MakeSockAddr(c.IP, c.Port, c.Version, addr));
    // The outputs start with wrong values, a long text and the other family, so the test sees that
    // SockAddrToText overwrites all three.
    std::string ip = "stale text that is longer than any address";
    uint16_t port = 0;
    TIdIPVersion family = c.Version == Id_IPv4 ? Id_IPv6 : Id_IPv4;
    SockAddrToText(addr.Addr, ip, port, family);
    EXPECT_EQ(ip, c.Text);
    EXPECT_EQ(port, c.Port);
    EXPECT_EQ(family, c.Version);
  }
  TIdSockAddr addr;
  // An IPv6 literal asked for as IPv4 is refused, and so is a host name.
  EXPECT_FALSE(MakeSockAddr("::1", 1, Id_IPv4, addr));
  EXPECT_FALSE(MakeSockAddr("host.example", 1, Id_IPv6, addr));
}

TEST(IdResolve, LiteralsStayAndLocalhostNeedsNoLookup) {
  // Literals come back as given, not normalized, and localhost in any letter case gives the
  // family's loopback.
  EXPECT_EQ(ResolveHost("127.0.0.2", Id_IPv4), "127.0.0.2");
  EXPECT_EQ(ResolveHost("::1", Id_IPv6), "::1");
  EXPECT_EQ(ResolveHost("LocalHost", Id_IPv4), "127.0.0.1");
  EXPECT_EQ(ResolveHost("LOCALHOST", Id_IPv6), "::1");
}

TEST(IdSocketError, MessageCarriesNumberAndTextAndClassFollowsTheCause) {
  struct Case {
    int Error;
    bool NotASocket;
  };
  // Two errors on a usable socket and two meaning the descriptor is no usable socket; only the
  // latter two must raise EIdNotASocket.
  const Case cases[] = {{ECONNREFUSED, false}, {EMSGSIZE, false}, {ENOTSOCK, true}, {EBADF, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Error);
    try {
      RaiseSocketError(c.Error);
      FAIL() << "no exception";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), c.Error);
      // The message is "Socket Error # N", then CRLF, then the system's text for N.
      EXPECT_EQ(e.Message(),
                "Socket Error # " + std::to_string(c.Error) + "\r\n" + SocketErrorText(c.Error));
      EXPECT_FALSE(SocketErrorText(c.Error).empty());
      EXPECT_EQ(dynamic_cast<const EIdNotASocket*>(&e) != nullptr, c.NotASocket);
      // Queued events carry clones: the class and the number must survive the copy.
      const auto clone = e.Clone();
      EXPECT_EQ(clone->ClassName(), e.ClassName());
      EXPECT_EQ(dynamic_cast<const EIdSocketError&>(*clone).LastError(), c.Error);
    }
  }
}

TEST(IdSocket, IPv4AndIPv6WildcardsShareAPort) {
  if (!IsIPVersionSupported(Id_IPv6)) GTEST_SKIP() << "no IPv6";
  TestSocket v4(Id_IPv4);
  const int v6 = IdNewSocket(Id_IPv6, Id_SOCK_DGRAM, 0);
  // A new IPv6 socket has IPV6_V6ONLY set, so its wildcard bind does not collide with the IPv4
  // socket already on that port.
  EXPECT_EQ(IdGetSockOpt(v6, IPPROTO_IPV6, IPV6_V6ONLY), 1);
  EXPECT_TRUE(IdTryBind(v6, "", v4.Port, Id_IPv6)) << SocketErrorText(errno);
  IdCloseSocket(v6);
}

TEST(IdSocket, OversizedDatagramIsReportedAndTheNextOneStillArrives) {
  TestSocket rx(Id_IPv4, "127.0.0.1");
  TestSocket tx(Id_IPv4, "127.0.0.1");
  // 9000 bytes against an 8192-byte buffer; both datagrams are sent before any read, so the small
  // one queues behind the big one.
  const TlynBytes big(9000, 0xAB);
  const TlynBytes small = {1, 2, 3};
  IdSendTo(tx.Handle, big.data(), big.size(), "127.0.0.1", rx.Port, Id_IPv4);
  IdSendTo(tx.Handle, small.data(), small.size(), "127.0.0.1", rx.Port, Id_IPv4);

  TlynBytes buffer(8192);
  std::string ip;
  uint16_t port = 0;
  TIdIPVersion family;
  try {
    IdRecvFrom(rx.Handle, buffer.data(), buffer.size(), false, ip, port, family);
    FAIL() << "oversized datagram delivered";
  } catch (const EIdSocketError& e) {
    // A datagram larger than the buffer is reported as EMSGSIZE instead of being returned cut
    // short.
    EXPECT_EQ(e.LastError(), EMSGSIZE);
  }
  // The oversized datagram still names its sender.
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, tx.Port);

  // The failed read consumed the oversized datagram, so the next read gets the small one whole.
  ASSERT_EQ(IdRecvFrom(rx.Handle, buffer.data(), buffer.size(), false, ip, port, family), 3);
  EXPECT_EQ(TlynBytes(buffer.begin(), buffer.begin() + 3), small);
  // With its fourth argument true and the queue empty, the read returns -1.
  EXPECT_EQ(IdRecvFrom(rx.Handle, buffer.data(), buffer.size(), true, ip, port, family), -1);
}

TEST(IdSocket, SendFailuresHaveTheirOwnClasses) {
  TestSocket tx(Id_IPv4, "127.0.0.1");
  // 70000 bytes exceeds the largest payload a UDP datagram can carry, and the failure has its own
  // exception class.
  const TlynBytes huge(70000, 0);
  EXPECT_THROW(IdSendTo(tx.Handle, huge.data(), huge.size(), "127.0.0.1", tx.Port, Id_IPv4),
               EIdPackageSizeTooBig);
  // An IPv6 destination through an IPv4 socket fails as a socket error.
  const TlynBytes one = {1};
  EXPECT_THROW(IdSendTo(tx.Handle, one.data(), one.size(), "::1", tx.Port, Id_IPv6),
               EIdSocketError);
  // A closed descriptor is not a socket.
  EXPECT_THROW(IdSendTo(-1, one.data(), one.size(), "127.0.0.1", tx.Port, Id_IPv4), EIdNotASocket);
}

TEST(IdSocket, IPv6LoopbackSenderReadsInFullForm) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  TestSocket rx(Id_IPv6, "::1");
  TestSocket tx(Id_IPv6, "::1");
  // The bound address reads back in the stack's full form, which IdSendTo then accepts as the
  // destination.
  EXPECT_EQ(rx.IP, "0:0:0:0:0:0:0:1");
  const TlynBytes data = {9};
  IdSendTo(tx.Handle, data.data(), data.size(), rx.IP, rx.Port, Id_IPv6);
  TlynBytes buffer(16);
  std::string ip;
  uint16_t port = 0;
  TIdIPVersion family = Id_IPv4;
  ASSERT_EQ(IdRecvFrom(rx.Handle, buffer.data(), buffer.size(), false, ip, port, family), 1);
  EXPECT_EQ(ip, "0:0:0:0:0:0:0:1");
  EXPECT_EQ(port, tx.Port);
  EXPECT_EQ(family, Id_IPv6);
}

TEST(IdWait, TimeoutDataAndWakeUp) {
  using Clock = std::chrono::steady_clock;
  TestSocket rx(Id_IPv4, "127.0.0.1");
  TIdWakeEvent wake;

  const auto start = Clock::now();
  // With nothing queued and the event clear, the wait runs out; the check leaves a 5 ms margin for
  // clock granularity.
  EXPECT_EQ(IdWaitReadable(rx.Handle, 50, wake.Handle()), wrTimeout);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(45));

  wake.Signal();
  // A signalled event ends even an infinite wait.
  EXPECT_EQ(IdWaitReadable(rx.Handle, IdTimeoutInfinite, wake.Handle()), wrWoken);
  // Level-triggered: it stays signalled until reset.
  EXPECT_EQ(IdWaitReadable(rx.Handle, 0, wake.Handle()), wrWoken);
  wake.Reset();
  EXPECT_EQ(IdWaitReadable(rx.Handle, 0, wake.Handle()), wrTimeout);

  const TlynBytes data = {1};
  // The socket sends to its own port, so data arrives without a second socket.
  IdSendTo(rx.Handle, data.data(), data.size(), "127.0.0.1", rx.Port, Id_IPv4);
  EXPECT_EQ(IdWaitReadable(rx.Handle, 1000, wake.Handle()), wrReadable);

  // Waiting on a descriptor that is not open fails rather than reporting a timeout.
  const int fd = IdNewSocket(Id_IPv4, Id_SOCK_DGRAM, 0);
  IdCloseSocket(fd);
  EXPECT_THROW(IdWaitReadable(fd, 0), EIdNotASocket);
}
