// Text encodings of the socket layer's string operations (Send, ReceiveString). Texts are
// UTF-8 std::string; US-ASCII is the default wire form.
#pragma once

#include "lynBase_Runtime.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace lyn {

enum TIdTextEncoding : uint8_t {
  IdTextEncoding_ASCII, // characters above 127 become '?'
  IdTextEncoding_UTF8,  // the text's bytes as they are
  IdTextEncoding_8Bit   // one byte per character (code points 0..255), others become '?'
};

TlynBytes IdTextToBytes(const std::string& AText, TIdTextEncoding AEncoding = IdTextEncoding_ASCII);
std::string IdBytesToText(const uint8_t* ABytes, size_t ACount,
                          TIdTextEncoding AEncoding = IdTextEncoding_ASCII);
inline std::string IdBytesToText(const TlynBytes& ABytes,
                                 TIdTextEncoding AEncoding = IdTextEncoding_ASCII) {
  return IdBytesToText(ABytes.data(), ABytes.size(), AEncoding);
}

} // namespace lyn
