// Small builders for hand-made STUN datagrams and the RFC 5769 sample files.
#pragma once

#include "lynSTUN_Classes.h"
#include "lynTest_TransactionId.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace lyn::test {

inline TlynBytes Text(const std::string& aText) {
  return StringToUTF8Bytes(aText);
}

// One attribute frame: code, length, value, zero padding.
inline TlynBytes Attr(uint16_t aCode, const TlynBytes& aValue) {
  TlynBytes b;
  AppendWord(b, aCode);
  AppendWord(b, static_cast<uint16_t>(aValue.size()));
  AppendBytes(b, aValue);
  while (b.size() % 4)
    b.push_back(0);
  return b;
}

// A header (length = the frames given) followed by the frames.
inline TlynBytes Msg(uint16_t aType, std::initializer_list<TlynBytes> aFrames,
                     uint32_t aCookie = cSTUN_MagicCookie) {
  TlynBytes body;
  for (const TlynBytes& f : aFrames)
    AppendBytes(body, f);
  TlynBytes b;
  AppendWord(b, aType);
  AppendWord(b, static_cast<uint16_t>(body.size()));
  AppendCardinal(b, aCookie);
  AppendBytes(b, cTid);
  AppendBytes(b, body);
  return b;
}

// Appends a correct FINGERPRINT (fixing the length field first).
inline TlynBytes WithFingerprint(TlynBytes aBytes) {
  PutWord(aBytes, 2, static_cast<uint16_t>(aBytes.size() - 20 + 8));
  const uint32_t fp = GetCRC32(aBytes) ^ cSTUN_FingerprintXor;
  TlynBytes value;
  AppendCardinal(value, fp);
  AppendBytes(aBytes, Attr(0x8028, value));
  return aBytes;
}

inline TlynBytes LoadVector(const std::string& aName) {
  std::ifstream f(std::string(LYN_VECTORS_DIR) + "/" + aName, std::ios::binary);
  EXPECT_TRUE(f.good()) << aName;
  return TlynBytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The attribute kinds of a message's list, in order.
inline std::vector<TlynStunMessageAttribute> Kinds(const TlynSTUN_Message& aMessage) {
  std::vector<TlynStunMessageAttribute> kinds;
  for (const TlynSTUN_Attribute* a : *aMessage.Attributes())
    kinds.push_back(a->AttributeType());
  return kinds;
}

} // namespace lyn::test
