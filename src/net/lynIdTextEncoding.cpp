#include "lynIdTextEncoding.h"

namespace lyn {

namespace {

// Decodes one UTF-8 sequence at AText[i]; returns the code point (or -1 for an invalid
// sequence) and advances i past it. An invalid lead or continuation byte counts as one
// character, so malformed input still maps to one '?' per broken sequence.
long NextCodePoint(const std::string& AText, size_t& i) {
  const auto lead = static_cast<unsigned char>(AText[i++]);
  if (lead < 0x80) return lead;
  int extra;
  long cp;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    return -1;
  }
  for (int k = 0; k < extra; ++k) {
    if (i >= AText.size()) return -1;
    const auto c = static_cast<unsigned char>(AText[i]);
    if ((c & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (c & 0x3F);
    ++i;
  }
  return cp;
}

void AppendUTF8(std::string& VText, unsigned ACodePoint) {
  if (ACodePoint < 0x80) {
    VText.push_back(static_cast<char>(ACodePoint));
  } else {
    VText.push_back(static_cast<char>(0xC0 | (ACodePoint >> 6)));
    VText.push_back(static_cast<char>(0x80 | (ACodePoint & 0x3F)));
  }
}

} // namespace

TlynBytes IdTextToBytes(const std::string& AText, TIdTextEncoding AEncoding) {
  if (AEncoding == IdTextEncoding_UTF8) return TlynBytes(AText.begin(), AText.end());
  const long limit = AEncoding == IdTextEncoding_ASCII ? 0x7F : 0xFF;
  TlynBytes result;
  result.reserve(AText.size());
  for (size_t i = 0; i < AText.size();) {
    const long cp = NextCodePoint(AText, i);
    result.push_back(cp >= 0 && cp <= limit ? static_cast<uint8_t>(cp) : uint8_t('?'));
  }
  return result;
}

std::string IdBytesToText(const uint8_t* ABytes, size_t ACount, TIdTextEncoding AEncoding) {
  if (AEncoding == IdTextEncoding_UTF8)
    return std::string(reinterpret_cast<const char*>(ABytes), ACount);
  std::string result;
  result.reserve(ACount);
  for (size_t i = 0; i < ACount; ++i) {
    if (AEncoding == IdTextEncoding_8Bit)
      AppendUTF8(result, ABytes[i]);
    else
      result.push_back(ABytes[i] < 0x80 ? static_cast<char>(ABytes[i]) : '?');
  }
  return result;
}

} // namespace lyn
