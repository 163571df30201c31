#include "lynSTUN_PlainBinding.h"

#include <cstring>
#include <string_view>

namespace lyn {

namespace {

// Writes into storage sized beforehand: the plain Binding answer is composed without a capacity
// check per byte.
struct TlynAnswerWriter {
  uint8_t* At;
  void Word(uint16_t aValue) {
    At[0] = static_cast<uint8_t>(aValue >> 8);
    At[1] = static_cast<uint8_t>(aValue);
    At += 2;
  }
  void Bytes(const uint8_t* aBytes, size_t aCount) {
    std::memcpy(At, aBytes, aCount);
    At += aCount;
  }
  // One address attribute (family, port, address) as the codec writes it; aXor applies the
  // XOR-MAPPED-ADDRESS mask with the transaction id aId.
  void Address(uint16_t aCode, uint16_t aPort, TlynByteView aAddress, bool aXor,
               const uint8_t* aId) {
    Word(aCode);
    Word(static_cast<uint16_t>(4 + aAddress.size()));
    Word(aAddress.size() == 16 ? 0x0002 : 0x0001);
    Word(aXor ? static_cast<uint16_t>(aPort ^ (cSTUN_MagicCookie >> 16)) : aPort);
    uint8_t mask[16] = {};
    if (aXor) {
      for (int i = 0; i < 4; ++i)
        mask[i] = static_cast<uint8_t>(cSTUN_MagicCookie >> (24 - 8 * i));
      std::memcpy(mask + 4, aId, 12);
    }
    for (size_t i = 0; i < aAddress.size(); ++i)
      At[i] = aAddress[i] ^ mask[i];
    At += aAddress.size();
  }
};

} // namespace

bool ComposePlainBindingAnswer(const TlynBytes& aRequest, const TlynUDPSocket& aPeer,
                               const TlynSTUNServer_Options& aOptions, TlynBytes& aAnswer) {
  // A Binding request with no attribute: nothing to verify, nothing unknown.
  if (aRequest.size() != cSTUN_HeaderSize || aRequest[0] != 0x00 || aRequest[1] != 0x01 ||
      aRequest[2] != 0 || aRequest[3] != 0)
    return false;
  // The peer's addresses in bytes, of its family; without them the texts decide (and may fail).
  const size_t size = aPeer.IPVersion() == ipV6 ? 16 : 4;
  const TlynByteView mapped = aPeer.IPBytes();
  if (mapped.size() != size) return false;
  const TlynSTUNServer_BindingAttributes_Options* binding = aOptions.BindingAttributes();
  const bool origin = binding->ResponseOrigin();
  const bool source = binding->SourceAddress();
  // Bytes stand only for a text that is there, so the text is read only when they are missing.
  TlynByteView local;
  if (origin || source) {
    local = aPeer.LocalIPBytes();
    if (local.empty() && !aPeer.LocalIP().empty()) return false;
    if (!local.empty() && local.size() != size) return false;
  }

  const bool classic = BytesToCardinal(aRequest, 4) == cSTUN_MagicCookie;
  const std::string_view software =
      aOptions.Software() ? std::string_view(cSTUNServerSoftware) : std::string_view();
  const size_t addressFrame = 8 + size;
  const size_t addresses = 1 + (local.empty() ? 0 : size_t(origin) + size_t(source));
  const size_t length =
      addressFrame * addresses + (software.empty() ? 0 : 4 + ((software.size() + 3) & ~size_t(3)));

  // Every byte is written below: a buffer reused for answers of one size is not filled first
  // (a fill costs more than the whole composition).
  aAnswer.resize(cSTUN_HeaderSize + length);
  TlynAnswerWriter out{aAnswer.data()};
  const uint8_t* id = aRequest.data() + 8;
  out.Word(0x0101);
  out.Word(static_cast<uint16_t>(length));
  out.Bytes(aRequest.data() + 4, cSTUN_HeaderSize - 4); // the cookie as received, the id
  out.Address(GetAttributeCode(classic ? stmaXOR_Mapped_Address : stmaMapped_Address),
              static_cast<uint16_t>(aPeer.Port()), mapped, classic, id);
  if (!local.empty()) {
    const auto localPort = static_cast<uint16_t>(aPeer.LocalPort());
    if (origin) out.Address(GetAttributeCode(stmaResponse_Origin), localPort, local, false, id);
    if (source) out.Address(GetAttributeCode(stmaSource_Address), localPort, local, false, id);
  }
  if (!software.empty()) {
    out.Word(GetAttributeCode(stmaSoftware));
    out.Word(static_cast<uint16_t>(software.size()));
    out.Bytes(reinterpret_cast<const uint8_t*>(software.data()), software.size());
    for (size_t pad = (4 - software.size() % 4) % 4; pad > 0; --pad)
      *out.At++ = 0;
  }
  return true;
}

} // namespace lyn
