/*
 * Checks the byte helpers: big-endian word and cardinal reads that return 0 when too few bytes
 * remain or the offset is negative, network-order appends, byte swaps, and CRC-32 against its
 * standard check value, including continuing a CRC over a second piece.
 */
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
