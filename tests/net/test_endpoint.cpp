// Endpoint values and address prefixes: the round trip through socket addresses, the texts, and
// which addresses a prefix holds (the trust decision of the PROXY protocol rests on it).
#include "lynEndpoint.h"

#include <gtest/gtest.h>

#include <netinet/in.h>

using namespace lyn;

// Each literal goes through Parse, ToSockAddr and FromSockAddr and must come back equal with its
// port, including an IPv4-mapped IPv6 address and the IPv4 wildcard.
TEST(Endpoint, RoundTripsThroughSocketAddresses) {
  for (const char* ip : {"192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1", "0.0.0.0"}) {
    SCOPED_TRACE(ip);
    TlynEndpoint e;
    ASSERT_TRUE(e.Parse(ip, 3478));
    sockaddr_storage address{};
    // A zero return means the endpoint could not be written into the storage.
    ASSERT_NE(e.ToSockAddr(address), 0u);
    TlynEndpoint back;
    ASSERT_TRUE(back.FromSockAddr(address));
    EXPECT_EQ(back, e);
    EXPECT_EQ(back.Port(), 3478);
  }
  TlynEndpoint e;
  // A byte out of range and a host name both fail, and after these failures the endpoint is still
  // Empty.
  EXPECT_FALSE(e.Parse("192.0.2.256", 1));
  EXPECT_FALSE(e.Parse("host.example", 1));
  EXPECT_TRUE(e.Empty());
  // Only IP families are read; an AF_UNIX address is refused.
  sockaddr_storage unix{};
  unix.ss_family = AF_UNIX;
  EXPECT_FALSE(e.FromSockAddr(unix));
}

TEST(Endpoint, TextsComeFromTheAddressTextModule) {
  TlynEndpoint e;
  ASSERT_TRUE(e.Parse("2001:db8::1", 443));
  // IPv6 texts are bracketed, with the port after, in the uppercase uncompressed form; IPv4 texts
  // have no brackets.
  EXPECT_EQ(e.Text(), "[2001:DB8:0:0:0:0:0:1]:443");
  ASSERT_TRUE(e.Parse("198.51.100.7", 1));
  EXPECT_EQ(e.Text(), "198.51.100.7:1");
  EXPECT_EQ(e.Family(), Id_IPv4);
}

TEST(CIDR, HoldsWhatItsPrefixCovers) {
  struct Row {
    const char* Prefix;
    const char* Address;
    bool Inside;
  };
  // Rows cover both sides of a /24 and a /25 boundary, a bare address as a full-length prefix, /0
  // matching only its own family, IPv4-mapped addresses judged by an IPv4 prefix, and /33: there
  // bit 33 is the top bit of the third group, so 2001:db8:8000::1 falls outside 2001:db8::/33.
  const Row rows[] = {
      {"192.0.2.0/24", "192.0.2.200", true},
      {"192.0.2.0/24", "192.0.3.1", false},
      {"192.0.2.128/25", "192.0.2.127", false},
      {"192.0.2.128/25", "192.0.2.129", true},
      {"10.0.0.1", "10.0.0.1", true},
      {"10.0.0.1", "10.0.0.2", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"192.0.2.0/24", "::ffff:192.0.2.5", true},
      {"192.0.2.0/24", "::ffff:192.0.3.5", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::/0", "192.0.2.1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.Prefix) + " " + row.Address);
    TlynCIDR cidr;
    ASSERT_TRUE(cidr.Parse(row.Prefix));
    TlynEndpoint e;
    ASSERT_TRUE(e.Parse(row.Address, 0));
    EXPECT_EQ(cidr.Contains(e), row.Inside);
  }
  TlynCIDR cidr;
  // Rejected: empty text, no address, a length over the family's maximum, an empty, zero-padded or
  // signed length, a host name and an embedded space.
  for (const char* bad : {"", "/24", "192.0.2.0/33", "192.0.2.0/", "192.0.2.0/024", "192.0.2.0/-1",
                          "2001:db8::/129", "example.org/8", "192.0.2.0/2 4"})
    EXPECT_FALSE(cidr.Parse(bad)) << bad;
  EXPECT_TRUE(cidr.Parse("2001:db8::/32"));
  // The prefix prints with its network address in the full uppercase form, then the length.
  EXPECT_EQ(cidr.Text(), "2001:DB8:0:0:0:0:0:0/32");
}

TEST(CIDR, ListsNameTheWrongPart) {
  std::vector<TlynCIDR> list;
  std::string error;
  ASSERT_TRUE(ParseCIDRList("192.0.2.0/24,2001:db8::/32", list, error));
  EXPECT_EQ(list.size(), 2u);
  // An empty item between commas is an error and is quoted as '' in the message.
  EXPECT_FALSE(ParseCIDRList("192.0.2.0/24,,10.0.0.0/8", list, error));
  EXPECT_NE(error.find("''"), std::string::npos) << error;
  EXPECT_FALSE(ParseCIDRList("192.0.2.0/24,nope", list, error));
  EXPECT_NE(error.find("'nope'"), std::string::npos) << error;
  EXPECT_EQ(list.size(), 2u); // a failed read leaves the list as it was
}

// What a privacy-minded log may show of a client: a masked address keeps its network and
// nothing that tells one host of it from another, not even the port.
TEST(Endpoint, MaskingForLogsKeepsTheNetworkOnly) {
  struct Row {
    const char* Address;
    TlynLogAddresses Policy;
    const char* Shown;
  };
  const Row rows[] = {
      {"198.51.100.77", laFull, "198.51.100.77:40000"},
      {"198.51.100.77", laMasked, "198.51.100.0:0"},
      {"198.51.100.77", laNone, "[hidden]"},
      {"2001:db8:aaaa:bbbb:cccc::1", laFull, "[2001:DB8:AAAA:BBBB:CCCC:0:0:1]:40000"},
      {"2001:db8:aaaa:bbbb:cccc::1", laMasked, "[2001:DB8:AAAA:0:0:0:0:0]:0"},
      {"2001:db8:aaff:ffff::", laMasked, "[2001:DB8:AAFF:0:0:0:0:0]:0"},
      {"2001:db8:aaaa:bbbb:cccc::1", laNone, "[hidden]"},
      {"::1", laMasked, "[0:0:0:0:0:0:0:0]:0"},
      // Mapped IPv4 is cut as the IPv4 address it carries: its /48 would keep all of it.
      {"::ffff:198.51.100.77", laMasked, "[0:0:0:0:0:FFFF:C633:6400]:0"},
      {"::ffff:198.51.100.77", laNone, "[hidden]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.Address) + " policy " + std::to_string(row.Policy));
    TlynEndpoint e;
    ASSERT_TRUE(e.Parse(row.Address, 40000));
    EXPECT_EQ(LogEndpointText(e, row.Policy), row.Shown);
    // MaskedEndpoint applies the same policy to the value itself: masked keeps the family with
    // port 0, while none yields an empty endpoint.
    const TlynEndpoint masked = MaskedEndpoint(e, row.Policy);
    if (row.Policy == laMasked) {
      EXPECT_EQ(masked.Family(), e.Family());
      EXPECT_EQ(masked.Port(), 0);
    }
    if (row.Policy == laNone) {
      EXPECT_TRUE(masked.Empty());
    }
  }
  // An empty endpoint is hidden under every policy, even laFull.
  EXPECT_EQ(LogEndpointText(TlynEndpoint(), laFull), "[hidden]");
  EXPECT_EQ(LogEndpointText(TlynEndpoint(), laMasked), "[hidden]");
}
