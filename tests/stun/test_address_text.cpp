// Address texts as the socket layer reads them (bindings, peers) and as the codec writes them
// into address attributes: one table through both, so the two can never disagree on what is an
// address or which bytes it stands for.
#include "lynIdStack.h"
#include "stun_test_util.h"

#include <cstring>

using namespace lyn;
using namespace lyn::test;
using namespace std::string_literals;

namespace {

struct TAddressTextCase {
  std::string Text;
  TIdIPVersion Version;
  const char* Written; // the text in the written form; "" = no literal of that family
};

const TAddressTextCase cAddressTexts[] = {
    {"192.0.2.1", Id_IPv4, "192.0.2.1"},
    {"0.0.0.0", Id_IPv4, "0.0.0.0"},
    {"255.255.255.255", Id_IPv4, "255.255.255.255"},
    {"10.0.0.10", Id_IPv4, "10.0.0.10"},
    // Leading zeros read as octal in some programs and as decimal in others: no literal.
    {"010.0.0.1", Id_IPv4, ""},
    {"192.168.001.001", Id_IPv4, ""},
    {"1.2.3.00", Id_IPv4, ""},
    {"256.1.1.1", Id_IPv4, ""},
    {"1.2.3", Id_IPv4, ""},
    {"1.2.3.4.5", Id_IPv4, ""},
    {"1..2.3", Id_IPv4, ""},
    {"1.2.3.4 ", Id_IPv4, ""},
    {"-1.2.3.4", Id_IPv4, ""},
    {"0x1.2.3.4", Id_IPv4, ""},
    {"", Id_IPv4, ""},
    {"::1", Id_IPv4, ""},
    {"127.0.0.1\0.5"s, Id_IPv4, ""},
    {"::1", Id_IPv6, "0:0:0:0:0:0:0:1"},
    {"::", Id_IPv6, "0:0:0:0:0:0:0:0"},
    {"2001:db8::1", Id_IPv6, "2001:DB8:0:0:0:0:0:1"},
    {"2001:0DB8:0000:0000:0000:0000:0000:0001", Id_IPv6, "2001:DB8:0:0:0:0:0:1"},
    {"2001:db8:1234:5678:11:2233:4455:abcd", Id_IPv6, "2001:DB8:1234:5678:11:2233:4455:ABCD"},
    {"::ffff:192.0.2.1", Id_IPv6, "0:0:0:0:0:FFFF:C000:201"},
    {"::ffff:192.0.2.01", Id_IPv6, ""},
    {"1::2::3", Id_IPv6, ""},
    {"12345::", Id_IPv6, ""},
    {"g::1", Id_IPv6, ""},
    {"1:2:3:4:5:6:7", Id_IPv6, ""},
    {"1:2:3:4:5:6:7:8:9", Id_IPv6, ""},
    {"::1%eth0", Id_IPv6, ""},
    {"192.0.2.1", Id_IPv6, ""},
    {"", Id_IPv6, ""},
    {"::1\0"s, Id_IPv6, ""},
};

std::string Shown(const std::string& aText) {
  std::string s;
  for (const char c : aText)
    s += c == '\0' ? std::string("\\0") : std::string(1, c);
  return '"' + s + '"';
}

} // namespace

TEST(AddressText, SocketLayerAndCodecAgreeOnEveryText) {
  for (const TAddressTextCase& c : cAddressTexts) {
    SCOPED_TRACE(Shown(c.Text) + (c.Version == Id_IPv6 ? " as IPv6" : " as IPv4"));
    const bool literal = *c.Written != 0;
    const size_t size = c.Version == Id_IPv6 ? 16 : 4;

    // The socket layer.
    EXPECT_EQ(IsIPAddress(c.Text, c.Version), literal);
    EXPECT_EQ(NormalizeIP(c.Text, c.Version), c.Written);
    TIdSockAddr sockAddr;
    const bool built = MakeSockAddr(c.Text, 3478, c.Version, sockAddr);
    if (!c.Text.empty()) { // an empty text is the wildcard
      EXPECT_EQ(built, literal);
    }
    uint8_t socketBytes[16] = {};
    if (literal) {
      ASSERT_EQ(SockAddrBytes(sockAddr, socketBytes), size);
    }

    // The codec: the plain attribute writes the same bytes, the XOR one reads back the text in
    // the written form.
    TlynSTUN_Attribute_MAPPED_ADDRESS plain;
    plain.SetFamily(c.Version == Id_IPv6 ? 2 : 1);
    plain.SetPort(3478);
    plain.SetAddress(c.Text);
    TlynSTUN_Attribute_XOR_MAPPED_ADDRESS xored;
    xored.SetFamily(plain.Family());
    xored.SetPort(3478);
    xored.SetAddress(c.Text);
    xored.SetTransactionId(cTid);
    if (!literal) {
      EXPECT_THROW(plain.Write(), EConvertError);
      EXPECT_THROW(xored.Write(), EConvertError);
      continue;
    }
    const TlynBytes frame = plain.Write();
    ASSERT_EQ(frame.size(), 8 + size);
    EXPECT_EQ(std::memcmp(frame.data() + 8, socketBytes, size), 0);

    TlynSTUN_Attribute_XOR_MAPPED_ADDRESS read;
    read.SetTransactionId(cTid);
    int32_t offset = 20;
    read.Read(Msg(0x0101, {xored.Write()}), offset);
    EXPECT_EQ(read.Address(), c.Written);
  }
}
