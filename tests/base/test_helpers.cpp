/*
 * Checks the hashing, HMAC, GUID, Base64, text, tick and date helpers against fixed expected
 * results. Digests come back as bytes, and Hex turns them into lowercase hex so they can be
 * compared with the expected strings. SHA-256 has two routes: the default one, and a built-in one
 * chosen while a TForceBuiltIn object lives. Tests that cover both take or compare the default
 * result first and only then create the object, so its destructor switches back at the end of that
 * scope.
 */
#include "lynBase_Helpers.h"
#include "lynTest_Text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <set>
#include <thread>

using namespace lyn;
using lyn::test::Bytes;

namespace {

// The vector constructor takes the count first, so the two arguments appear in the opposite order
// from this helper's.
TlynBytes Repeat(uint8_t aByte, size_t aCount) {
  return TlynBytes(aCount, aByte);
}

// Each byte becomes two lowercase digits. buf holds those two digits plus the terminating NUL that
// snprintf writes. An empty input gives an empty string.
std::string Hex(const TlynBytes& aBytes) {
  std::string s;
  char buf[3];
  for (uint8_t b : aBytes) {
    std::snprintf(buf, sizeof(buf), "%02x", b);
    s += buf;
  }
  return s;
}

// Forces the built-in SHA-256 for the life of the object.
struct TForceBuiltIn {
  TForceBuiltIn() { SetForceBuiltInSHA256(true); }
  ~TForceBuiltIn() { SetForceBuiltInSHA256(false); }
};

// One keyed case for both HMAC routes. A null digest means that algorithm is not checked for this
// case, as with the two long-key entries, whose expected values belong to one algorithm each.
struct THmacCase {
  const char* Name;
  TlynBytes Key;
  TlynBytes Data;
  const char* SHA1;   // RFC 2202
  const char* SHA256; // RFC 4231
};

std::vector<THmacCase> HmacCases() {
  const std::string longKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";
  return {
      {"short key", Repeat(0x0b, 20), Bytes("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"text key", Bytes("Jefe"), Bytes("what do ya want for nothing?"),
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"data of 50 bytes", Repeat(0xaa, 20), Repeat(0xdd, 50),
       "125d7342b9ac11cd91a39af48aa17b4f63f175d3",
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      // Keys longer than the 64-byte block are hashed first. RFC 2202 uses an 80-byte key for
      // SHA-1 and RFC 4231 a 131-byte key for SHA-256; each has its own expected value below.
      {"key longer than a block (SHA-1)", Repeat(0xaa, 80), Bytes(longKeyText),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112", nullptr},
      {"key longer than a block (SHA-256)", Repeat(0xaa, 131), Bytes(longKeyText), nullptr,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
}

} // namespace

TEST(Helpers, HmacKnownVectorsBothSha256Routes) {
  for (const THmacCase& c : HmacCases()) {
    SCOPED_TRACE(c.Name);
    if (c.SHA1) {
      EXPECT_EQ(Hex(GetHMACSHA1(c.Data, c.Key)), c.SHA1);
    }
    if (c.SHA256) {
      EXPECT_EQ(Hex(GetHMACSHA256(c.Data, c.Key)), c.SHA256);
      // This object is created after the default-route check, so only the second call uses the
      // built-in SHA-256. Leaving the if block clears the switch before the next case.
      TForceBuiltIn force;
      EXPECT_EQ(Hex(GetHMACSHA256(c.Data, c.Key)), c.SHA256);
    }
  }
}

// Block-boundary faults in a hand-written hash show only at particular lengths: compare the
// two SHA-256 routes over every length around one and two blocks, with data fed in pieces.
TEST(Helpers, BuiltInSha256MatchesLibcryptoAtEveryLengthAndSplit) {
  // A fixed seed gives every run the same data, so a failing length can be reproduced.
  std::mt19937 rng(7);
  for (size_t len = 0; len <= 200; ++len) {
    // Key lengths run from 1 to 90 (1 + len % 90), covering keys shorter than the 64-byte block
    // and keys that must be hashed first. At len 70, for example, the key is 71 bytes.
    TlynBytes data(len), key(1 + len % 90);
    for (auto& b : data)
      b = static_cast<uint8_t>(rng());
    for (auto& b : key)
      b = static_cast<uint8_t>(rng());
    // Reference results come from the default route. They are taken before the switch is forced
    // for the rest of this loop pass.
    const TlynBytes digest = GetSHA256(data);
    const TlynBytes mac = GetHMACSHA256(data, key);
    // The built-in HMAC gets the data as two pieces, split at a third. At len 200 they are 66 and
    // 134 bytes; at len 0, 1 and 2 the first piece is empty.
    const size_t split = len / 3;
    TForceBuiltIn force;
    // ASSERT stops at the first differing length instead of reporting every length after it.
    ASSERT_EQ(GetSHA256(data), digest) << "length " << len;
    uint8_t parts[cSHA256Size];
    ComputeHMACSHA256(key, {TlynByteView(data).first(split), TlynByteView(data).subspan(split)},
                      parts);
    ASSERT_EQ(TlynBytes(parts, parts + cSHA256Size), mac) << "length " << len;
  }
}

TEST(Helpers, Sha256AndMd5KnownVectors) {
  struct {
    std::string Text;
    const char* SHA256;
    const char* MD5;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "900150983cd24fb0d6963f7d28e17f72"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
       "8215ef0796a20bcaaae116d3876c664a"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
       "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text.substr(0, 20));
    EXPECT_EQ(Hex(GetMD5(Bytes(c.Text))), c.MD5);
    EXPECT_EQ(Hex(GetSHA256(Bytes(c.Text))), c.SHA256);
    TForceBuiltIn force;
    EXPECT_EQ(Hex(GetSHA256(Bytes(c.Text))), c.SHA256);
  }
}

TEST(Helpers, HmacPartsEqualTheJoinedData) {
  const TlynBytes key = Bytes("key");
  const TlynBytes joined = Bytes("header|length|rest of the message");
  const TlynByteView v(joined);
  uint8_t sha1[cSHA1Size];
  // The pieces are "header" (6 bytes), "|length" (7), an empty view and the rest from offset 13.
  // The result must not depend on where the data is cut or on zero-length pieces.
  ComputeHMACSHA1(key, {v.first(6), v.subspan(6, 7), TlynByteView(), v.subspan(13)}, sha1);
  EXPECT_EQ(TlynBytes(sha1, sha1 + cSHA1Size), GetHMACSHA1(joined, key));
}

// An empty key is never used as such by the libcrypto route, so nothing keyed with an empty
// password can verify; the built-in route uses it as it is.
TEST(Helpers, EmptyHmacKeyNeverReproduces) {
  const TlynBytes data = Bytes("data");
  EXPECT_NE(GetHMACSHA1(data, {}), GetHMACSHA1(data, {}));
  EXPECT_NE(GetHMACSHA256(data, {}), GetHMACSHA256(data, {}));
  TForceBuiltIn force;
  EXPECT_EQ(GetHMACSHA256(data, {}), GetHMACSHA256(data, {}));
}

TEST(Helpers, ConstantTimeEqualsComparesLengthAndContent) {
  EXPECT_TRUE(ConstantTimeEquals(Bytes("abc"), Bytes("abc")));
  // Two empty inputs compare equal. A shorter input whose bytes match the start of the other still
  // compares unequal.
  EXPECT_TRUE(ConstantTimeEquals({}, {}));
  EXPECT_FALSE(ConstantTimeEquals(Bytes("abc"), Bytes("abd")));
  EXPECT_FALSE(ConstantTimeEquals(Bytes("abc"), Bytes("ab")));
}

TEST(Helpers, NewGuidTextIsRandomVersion4InUpperCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string g = NewGuidText();
    // The text is 32 characters with no dashes, each a digit or an uppercase A to F.
    ASSERT_EQ(g.size(), 32u);
    for (char c : g)
      ASSERT_TRUE(std::isdigit(c) || (c >= 'A' && c <= 'F')) << g;
    EXPECT_EQ(g[12], '4') << g;                                         // version nibble
    EXPECT_NE(std::string("89AB").find(g[16]), std::string::npos) << g; // variant
    seen.insert(g);
  }
  // All 100 values must differ.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Helpers, Base64Rfc4648Vectors) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(EncodeBase64(text), expected) << text;
  // Three input bytes fill exactly one Base64 group, so the result is four characters with no
  // padding.
  EXPECT_EQ(EncodeBase64("\xE3\x83\x9E", true), "44Oe");
}

TEST(Helpers, TextHelpersKeepBytesAndClip) {
  const TlynBytes raw = {0x41, 0x00, 0xFF, 0x42};
  // The literal is split so that B is not read as part of the \xFF escape. The length 4 is given
  // so the embedded NUL is not taken as the end.
  EXPECT_EQ(BytesToRawString(raw), std::string("A\0\xFF"
                                               "B",
                                               4));
  // The length is clipped to the data. From offset 2 only two bytes remain, so a count of 10 gives
  // those two, and a start past the end gives an empty string.
  EXPECT_EQ(GetUTF8Text(raw, 2, 10), "\xFF"
                                     "B");
  EXPECT_EQ(GetUTF8Text(raw, 9, 1), "");
}

TEST(Helpers, TickIsMonotonicAndDiffWraps) {
  const uint64_t a = GetTickCount64();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t b = GetTickCount64();
  // The bounds leave room for sleep_for overshooting and for a coarse clock.
  EXPECT_GE(GetTickDiff64(a, b), 15u);
  EXPECT_LT(GetTickDiff64(a, b), 5000u);
  // The difference counts through the wrap. From UINT64_MAX - 1 it takes two steps to reach 0 and
  // three more to reach 3, five in all.
  EXPECT_EQ(GetTickDiff64(UINT64_MAX - 1, 3), 5u);
}

TEST(Helpers, DateTimeEncodingAndIsoText) {
  // Dates are counted in days from 1899-12-30, which encodes as 0. The time of day is the
  // fraction, so noon adds 0.5.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 30, 0, 0, 0, 0), 0.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(2000, 1, 1, 0, 0, 0, 0), 36526.0);
  EXPECT_DOUBLE_EQ(EncodeDateTime(2000, 1, 1, 12, 0, 0, 0), 36526.5);
  EXPECT_EQ(FormatDateTimeISO(EncodeDateTime(2025, 12, 8, 11, 35, 2, 123)),
            "2025-12-08 11:35:02.123");
  EXPECT_EQ(FormatDateTimeISO(EncodeDateTime(2024, 2, 29, 23, 59, 59, 999)),
            "2024-02-29 23:59:59.999");
  // Half a millisecond before midnight rounds into the next day, not to ".1000".
  EXPECT_EQ(FormatDateTimeISO(EncodeDateTime(2024, 12, 31, 0, 0, 0, 0) - 0.4 * cOneMillisecond),
            "2024-12-31 00:00:00.000");
  EXPECT_EQ(FormatDateTimeISO(EncodeDateTime(2025, 1, 1, 0, 0, 0, 0) - 0.4 * cOneMillisecond),
            "2025-01-01 00:00:00.000");
  // 1.0 is the midnight that starts 1899-12-31. 1.6 ms earlier is 23:59:59.9984 of the day before,
  // which rounds to .998.
  EXPECT_EQ(FormatDateTimeISO(1.0 - 1.6 * cOneMillisecond), "1899-12-30 23:59:59.998");
}

TEST(Helpers, NowDateTimeIsTheLocalClock) {
  const time_t t = std::time(nullptr);
  struct tm local {};
  localtime_r(&t, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the corrections. Milliseconds are left at 0;
  // the two-second tolerance absorbs that, along with a second boundary crossed between the two
  // readings.
  const TDateTime expected = EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                            local.tm_hour, local.tm_min, local.tm_sec, 0);
  EXPECT_NEAR(NowDateTime(), expected, 2 * cOneSecond);
}

// Limits given in characters (the realm's) count characters, not bytes.
TEST(Helpers, UTF8CharacterCount) {
  const struct {
    std::string Text;
    size_t Characters;
  } cases[] = {{"", 0},
               {"Velmora", 7},
               {"\xC3\xA9t\xC3\xA9", 3},
               {"\xE2\x82\xAC", 1},
               {"\xF0\x9F\x98\x80x", 2},
               {std::string(4, '\0'), 4}};
  // A NUL byte counts as one character and does not end the text.
  for (const auto& c : cases)
    EXPECT_EQ(UTF8CharacterCount(c.Text), c.Characters) << c.Text;
}
