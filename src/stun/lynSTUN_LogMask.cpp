#include "lynSTUN_LogMask.h"

#include "lynEndpoint.h"
#include "lynSTUN_Helpers.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace lyn {

namespace {

struct TAddressCode {
  uint16_t Code;
  bool Xor;
};

// Every attribute of the protocol family whose value is family, port and address, also those
// this server never reads or writes: a request may carry them, and a log writes requests too.
constexpr TAddressCode cAddressCodes[] = {
    {0x0001, false}, // MAPPED-ADDRESS
    {0x0002, false}, // RESPONSE-ADDRESS
    {0x0004, false}, // SOURCE-ADDRESS
    {0x0005, false}, // CHANGED-ADDRESS
    {0x000B, false}, // REFLECTED-FROM
    {0x0012, true},  // XOR-PEER-ADDRESS
    {0x0016, true},  // XOR-RELAYED-ADDRESS
    {0x0020, true},  // XOR-MAPPED-ADDRESS
    {0x8020, true},  // XOR-MAPPED-ADDRESS of the early drafts
    {0x8023, false}, // ALTERNATE-SERVER
    {0x802B, false}, // RESPONSE-ORIGIN
    {0x802C, false}, // OTHER-ADDRESS
};

const TAddressCode* FindAddressCode(uint16_t aCode) {
  for (const TAddressCode& entry : cAddressCodes)
    if (entry.Code == aCode) return &entry;
  return nullptr;
}

uint16_t ReadWord(const uint8_t* aAt) {
  return static_cast<uint16_t>(aAt[0] << 8 | aAt[1]);
}

// The XOR coding of an address attribute: the port under the cookie's high half, the address
// under the cookie and (IPv6) the transaction id, which follow each other in the header. Its
// own inverse.
void XorValue(uint8_t* aPort, uint8_t* aAddress, size_t aLength, const uint8_t* aHeader) {
  aPort[0] ^= aHeader[4];
  aPort[1] ^= aHeader[5];
  for (size_t i = 0; i < aLength; ++i)
    aAddress[i] ^= aHeader[4 + i];
}

void MaskValue(uint8_t* aValue, bool aXor, const uint8_t* aHeader, TlynLogAddresses aPolicy) {
  const size_t length = aValue[1] == 1 ? 4 : 16;
  uint8_t* port = aValue + 2;
  uint8_t* address = aValue + 4;
  if (aXor) XorValue(port, address, length, aHeader);
  TlynEndpoint endpoint;
  endpoint.Set(address, length, ReadWord(port));
  const TlynEndpoint shown = MaskedEndpoint(endpoint, aPolicy);
  std::memset(address, 0, length);
  if (!shown.Empty()) std::memcpy(address, shown.Address(), length);
  port[0] = static_cast<uint8_t>(shown.Port() >> 8);
  port[1] = static_cast<uint8_t>(shown.Port());
  if (aXor) XorValue(port, address, length, aHeader);
}

} // namespace

void MaskMessageAddresses(std::string& aBytes, TlynLogAddresses aPolicy) {
  if (aPolicy == laFull || aBytes.size() < cSTUN_HeaderSize) return;
  auto* bytes = reinterpret_cast<uint8_t*>(aBytes.data());
  if ((bytes[0] & 0xC0) != 0) return; // not a STUN message
  const size_t end = std::min(aBytes.size(), cSTUN_HeaderSize + ReadWord(bytes + 2));
  size_t at = cSTUN_HeaderSize;
  while (at + 4 <= end) {
    const uint16_t code = ReadWord(bytes + at);
    const size_t length = ReadWord(bytes + at + 2);
    uint8_t* value = bytes + at + 4;
    if (at + 4 + length > end) break;
    if (const TAddressCode* entry = FindAddressCode(code)) {
      const bool whole = length >= 8 && (value[1] == 1 || (value[1] == 2 && length >= 20));
      if (whole) MaskValue(value, entry->Xor, bytes, aPolicy);
    }
    at += 4 + ((length + 3) & ~size_t{3});
  }
}

} // namespace lyn
