#include "lynSTUN_Helpers.h"

#include <gtest/gtest.h>

using namespace lyn;

TEST(STUNHelpers, BigEndianReadsStopAtTheEnd) {
  const TlynBytes b = {0x12, 0x34, 0x56, 0x78, 0x9A};
  EXPECT_EQ(BytesToWord(b, 0), 0x1234);
  EXPECT_EQ(BytesToWord(b, 3), 0x789A);
  EXPECT_EQ(BytesToWord(b, 4), 0); // one byte left
  EXPECT_EQ(BytesToWord(b, -1), 0);
  EXPECT_EQ(BytesToCardinal(b, 1), 0x3456789Au);
  EXPECT_EQ(BytesToCardinal(b, 2), 0u); // three bytes left
  TlynBytes out;
  AppendWord(out, 0xA1B2);
  AppendCardinal(out, 0x01020304);
  AppendBytes(out, b);
  EXPECT_EQ(out, (TlynBytes{0xA1, 0xB2, 1, 2, 3, 4, 0x12, 0x34, 0x56, 0x78, 0x9A}));
  EXPECT_EQ(SwapWord(0x1234), 0x3412);
  EXPECT_EQ(SwapCardinal(0x12345678u), 0x78563412u);
}

TEST(STUNHelpers, Crc32StandardCheckValues) {
  const std::string check = "123456789";
  const TlynBytes bytes(check.begin(), check.end());
  EXPECT_EQ(GetCRC32(bytes), 0xCBF43926u);
  EXPECT_EQ(GetCRC32({}), 0u);
  // Continuing a CRC over a second piece gives the CRC of the whole.
  EXPECT_EQ(UpdateCRC32(GetCRC32(TlynByteView(bytes).first(4)), TlynByteView(bytes).subspan(4)),
            0xCBF43926u);
}

TEST(STUNHelpers, IPv4TextToBytes) {
  EXPECT_EQ(IPv4ToBytes("192.0.2.1", 0), (TlynBytes{192, 0, 2, 1}));
  EXPECT_EQ(IPv4ToBytes("255.255.255.255", 0), (TlynBytes{255, 255, 255, 255}));
  // XOR with the cookie, most significant byte first.
  EXPECT_EQ(IPv4ToBytes("192.0.2.1", cSTUN_MagicCookie), (TlynBytes{0xE1, 0x12, 0xA6, 0x43}));
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "a.b.c.d", "1..2.3", "1.2.3.4 ",
                          "-1.2.3.4", "1.2.3.1000"})
    EXPECT_THROW(IPv4ToBytes(bad, 0), EConvertError) << '"' << bad << '"';
}

TEST(STUNHelpers, IPv6TextAcceptsFullAndShortenedForms) {
  const TlynBytes expected = {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  for (const char* text : {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", "2001:0db8:0000::0001"})
    EXPECT_EQ(IPv6ToBytes(text, 0, {}), expected) << text;
  TlynBytes loopback(16, 0);
  loopback[15] = 1;
  EXPECT_EQ(IPv6ToBytes("::1", 0, {}), loopback);
  EXPECT_EQ(IPv6ToBytes("0:0:0:0:0:0:0:0", 0, {}), TlynBytes(16, 0));
  for (const char* bad :
       {"", "1:2:3:4:5:6:7", "12345::", "g::1", "192.0.2.1", "1:2:3:4:5:6:7:8:9", "::1%eth0"})
    EXPECT_THROW(IPv6ToBytes(bad, 0, {}), EConvertError) << '"' << bad << '"';
}

TEST(STUNHelpers, IPv6XorUsesCookieThenTransactionId) {
  const TlynBytes tid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const TlynBytes x = IPv6ToBytes("::", cSTUN_MagicCookie, tid);
  EXPECT_EQ(x, (TlynBytes{0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(STUNHelpers, AddressBytesToSocketLayerText) {
  const uint8_t v4[4] = {10, 0, 255, 7};
  EXPECT_EQ(IPv4BytesToText(v4), "10.0.255.7");
  const uint8_t v6[16] = {0x20, 0x01, 0x0D, 0xB8, 0x12, 0x34, 0x56, 0x78,
                          0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xAB, 0xCD};
  EXPECT_EQ(IPv6BytesToText(v6), "2001:DB8:1234:5678:11:2233:4455:ABCD");
  uint8_t loop[16] = {};
  loop[15] = 1;
  EXPECT_EQ(IPv6BytesToText(loop), "0:0:0:0:0:0:0:1");
}
