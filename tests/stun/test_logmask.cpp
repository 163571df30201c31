// The addresses a traffic log keeps of the STUN messages it writes: a masked or hidden client
// must not be readable from any attribute, XOR-coded or plain, and nothing else may change.
#include "stun_test_util.h"

#include "lynSTUN_LogMask.h"

#include <algorithm>

using namespace lyn;
using namespace lyn::test;

namespace {

TlynBytes AddressValue(uint8_t aFamily, uint16_t aPort, const TlynBytes& aAddress) {
  TlynBytes value{0, aFamily};
  AppendWord(value, aPort);
  AppendBytes(value, aAddress);
  return value;
}

TlynBytes XorAddressFrame(const std::string& aIP, uint16_t aPort) {
  TlynSTUN_Attribute_XOR_MAPPED_ADDRESS a;
  a.SetFamily(aIP.find(':') == std::string::npos ? 1 : 2);
  a.SetPort(aPort);
  a.SetAddress(aIP);
  a.SetTransactionId(cTid);
  return a.Write();
}

bool Holds(const std::string& aHaystack, const TlynBytes& aNeedle) {
  return std::search(aHaystack.begin(), aHaystack.end(), aNeedle.begin(), aNeedle.end()) !=
         aHaystack.end();
}

std::string AsString(const TlynBytes& aBytes) {
  return std::string(aBytes.begin(), aBytes.end());
}

} // namespace

TEST(STUNLogMask, AddressAttributesShowOnlyWhatThePolicyAllows) {
  struct Row {
    const char* IP;
    TlynBytes Bytes; // the address in network order
    TlynLogAddresses Policy;
    const char* XorShown;   // XOR-MAPPED-ADDRESS as read back
    const char* PlainShown; // MAPPED-ADDRESS as read back
    uint16_t PortShown;
  };
  const TlynBytes v4{198, 51, 100, 77};
  const TlynBytes v6{0x20, 0x01, 0x0d, 0xb8, 0xaa, 0xaa, 0xbb, 0xbb, 0, 0, 0, 0, 0, 0, 0, 1};
  const Row rows[] = {
      {"198.51.100.77", v4, laFull, "198.51.100.77", "198.51.100.77", 40000},
      {"198.51.100.77", v4, laMasked, "198.51.100.0", "198.51.100.0", 0},
      {"198.51.100.77", v4, laNone, "0.0.0.0", "0.0.0.0", 0},
      {"2001:db8:aaaa:bbbb::1", v6, laMasked, "2001:DB8:AAAA:0:0:0:0:0", "2001:DB8:AAAA:0:0:0:0:0",
       0},
      {"2001:db8:aaaa:bbbb::1", v6, laNone, "0:0:0:0:0:0:0:0", "0:0:0:0:0:0:0:0", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.IP) + " policy " + std::to_string(row.Policy));
    const uint8_t family = row.Bytes.size() == 4 ? 1 : 2;
    const TlynBytes message = Msg(0x0101, {XorAddressFrame(row.IP, 40000),
                                           Attr(0x0001, AddressValue(family, 40000, row.Bytes)),
                                           Attr(0x8022, Text("software 198.51.100.77"))});
    std::string logged = AsString(message);
    MaskMessageAddresses(logged, row.Policy);
    ASSERT_EQ(logged.size(), message.size());

    TlynSTUN_Message read;
    read.Read(TlynBytes(logged.begin(), logged.end()));
    auto* xorAddress = read.Attributes()->GetAttributeAs<TlynSTUN_Attribute_XOR_MAPPED_ADDRESS>(
        stmaXOR_Mapped_Address);
    auto* plain =
        read.Attributes()->GetAttributeAs<TlynSTUN_Attribute_MAPPED_ADDRESS>(stmaMapped_Address);
    ASSERT_NE(xorAddress, nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(xorAddress->Address(), row.XorShown);
    EXPECT_EQ(xorAddress->Port(), row.PortShown);
    EXPECT_EQ(plain->Address(), row.PlainShown);
    EXPECT_EQ(plain->Port(), row.PortShown);
    // Text attributes are the application's, never touched.
    EXPECT_TRUE(Holds(logged, Text("software 198.51.100.77")));
    if (row.Policy != laFull) {
      // Neither the address nor its XOR form is left anywhere.
      EXPECT_FALSE(Holds(logged, row.Bytes));
      EXPECT_FALSE(Holds(logged, XorAddressFrame(row.IP, 40000)));
    } else {
      EXPECT_EQ(logged, AsString(message));
    }
  }
}

// What is no whole address attribute of a STUN message is left exactly as it came, and nothing
// is read past the bytes given.
TEST(STUNLogMask, LeavesWhatIsNoAddressAlone) {
  const TlynBytes v4{198, 51, 100, 77};
  const TlynBytes truncated = [&] {
    TlynBytes m = Msg(0x0101, {Attr(0x0001, AddressValue(1, 40000, v4))});
    m.resize(m.size() - 2); // the value runs past the end
    return m;
  }();
  const TlynBytes cases[] = {
      Text("TCP 198.51.100.77 not a message at all"),
      TlynBytes{0x00, 0x01, 0x00},
      truncated,
      Msg(0x0101, {Attr(0x0001, {0, 1, 0x9c, 0x40})}),         // too short
      Msg(0x0101, {Attr(0x0001, AddressValue(3, 40000, v4))}), // no such family
      Msg(0x0101, {Attr(0x0001, AddressValue(2, 40000, v4))}), // IPv6 too short
      Msg(0x0101, {Attr(0x0006, AddressValue(1, 40000, v4))}), // USERNAME
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    std::string logged = AsString(cases[i]);
    MaskMessageAddresses(logged, laNone);
    EXPECT_EQ(logged, AsString(cases[i]));
  }
}
