// Text encodings of the string send and receive operations.
#include "lynIdTextEncoding.h"

#include <gtest/gtest.h>

using namespace lyn;

TEST(IdTextEncoding, EncodeTable) {
  struct Case {
    std::string Text;
    TIdTextEncoding Encoding;
    TlynBytes Expected;
  };
  // ASCII keeps bytes up to 0x7F and writes one '?' for any other character; 8Bit writes a code
  // point up to 0xFF as one byte (é, U+00E9, becomes 0xE9) and '?' above that; UTF8 copies the
  // bytes.
  const Case cases[] = {
      {"", IdTextEncoding_ASCII, {}},
      {"AB\x7F", IdTextEncoding_ASCII, {'A', 'B', 0x7F}},
      // One '?' per character, however many bytes its UTF-8 form has.
      {"a\xC3\xA9z", IdTextEncoding_ASCII, {'a', '?', 'z'}},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", IdTextEncoding_ASCII, {'?', '?'}},
      // A broken sequence is one character too.
      {"\xC3z", IdTextEncoding_ASCII, {'?', 'z'}},
      {"a\xC3\xA9z", IdTextEncoding_8Bit, {'a', 0xE9, 'z'}},
      {"\xE2\x82\xAC", IdTextEncoding_8Bit, {'?'}},
      {"a\xC3\xA9", IdTextEncoding_UTF8, {'a', 0xC3, 0xA9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(IdTextToBytes(c.Text, c.Encoding), c.Expected);
  }
}

TEST(IdTextEncoding, DecodeTable) {
  struct Case {
    TlynBytes Bytes;
    TIdTextEncoding Encoding;
    std::string Expected;
  };
  // Decoding mirrors this: ASCII turns each byte above 0x7F into '?', 8Bit reads each byte as a
  // code point and writes its UTF-8 form, and a NUL byte stays in the text.
  const Case cases[] = {
      {{'h', 'i'}, IdTextEncoding_ASCII, "hi"},
      {{'a', 0xE9, 0x80}, IdTextEncoding_ASCII, "a??"},
      {{'a', 0xE9}, IdTextEncoding_8Bit, "a\xC3\xA9"},
      {{0xC3, 0xA9}, IdTextEncoding_UTF8, "\xC3\xA9"},
      {{0, 'x'}, IdTextEncoding_ASCII, std::string("\0x", 2)},
  };
  for (const Case& c : cases) {
    // Traced by the expected text, since the input is raw bytes.
    SCOPED_TRACE(c.Expected);
    EXPECT_EQ(IdBytesToText(c.Bytes, c.Encoding), c.Expected);
  }
}
