#include "lynSTUN_PlainBinding.h"

#include <cstring>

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
  // One address attribute (family, port, address) as the codec writes it. With aMask, the
  // request's cookie and transaction id, port and address are masked as XOR-MAPPED-ADDRESS
  // carries them.
  void Address(uint16_t aCode, uint16_t aPort, TlynByteView aAddress, const uint8_t* aMask) {
    const bool v6 = aAddress.size() == 16;
    Word(aCode);
    Word(v6 ? 20 : 8);
    Word(v6 ? 0x0002 : 0x0001);
    // Copied at a fixed size, which the compiler writes inline.
    if (v6)
      std::memcpy(At + 2, aAddress.data(), 16);
    else
      std::memcpy(At + 2, aAddress.data(), 4);
    if (aMask) {
      aPort ^= static_cast<uint16_t>((aMask[0] << 8) | aMask[1]);
      for (size_t i = 0; i < aAddress.size(); ++i)
        At[2 + i] ^= aMask[i];
    }
    Word(aPort);
    At += aAddress.size();
  }
};

// The SOFTWARE attribute is the same in every answer: written once, by the codec. A classic
// (cookie-less) answer has its text filled with spaces to a whole number of words, since
// classic attributes carry no padding.
const TlynBytes& SoftwareAttribute(bool aClassic) {
  static const TlynBytes cAttributes[2] = {[] {
                                             TlynSTUN_Attribute_SOFTWARE software;
                                             software.SetSoftware(cSTUNServerSoftware);
                                             return software.Write();
                                           }(),
                                           [] {
                                             TlynSTUN_Attribute_SOFTWARE software;
                                             software.SetSoftware(cSTUNServerSoftware);
                                             const size_t length = software.ValueLength();
                                             software.PadText((4 - length % 4) % 4);
                                             return software.Write();
                                           }()};
  return cAttributes[aClassic ? 1 : 0];
}

} // namespace

TlynPlainBindingProfile::TlynPlainBindingProfile(const TlynSTUNServer_Options& aOptions) {
  const TlynSTUNServer_BindingAttributes_Options* binding = aOptions.BindingAttributes();
  const bool eligible = !aOptions.Fingerprint() && !aOptions.Authentication()->Enabled() &&
                        !binding->AlternateServer()->Enabled() &&
                        !binding->NATDiscovery()->Enabled();
  FBits = (eligible ? cEligible : 0) | (binding->OtherAddress() ? cOtherAddress : 0) |
          (aOptions.ClassicRequests() ? cClassicRequests : 0) |
          (binding->ResponseOrigin() ? cResponseOrigin : 0) |
          (binding->SourceAddress() ? cSourceAddress : 0) | (aOptions.Software() ? cSoftware : 0);
}

bool PlainBindingApplies(TlynPlainBindingProfile aOptions, const TIdSocketHandles& aBindings,
                         bool aProcessingHooked) {
  if (aProcessingHooked || !aOptions.Eligible()) return false;
  return !(aOptions.OtherAddress() && aBindings.Count() > 1);
}

bool ComposePlainBindingAnswer(const TlynBytes& aRequest, const TlynUDPSocket& aPeer,
                               TlynPlainBindingProfile aOptions, TlynBytes& aAnswer) {
  // A Binding request with no attribute: nothing to verify, nothing unknown.
  if (aRequest.size() != cSTUN_HeaderSize || aRequest[0] != 0x00 || aRequest[1] != 0x01 ||
      aRequest[2] != 0 || aRequest[3] != 0)
    return false;
  // The peer's addresses in bytes, of its family; without them the texts decide (and may fail).
  const size_t size = aPeer.IPVersion() == ipV6 ? 16 : 4;
  const TlynByteView mapped = aPeer.IPBytes();
  if (mapped.size() != size) return false;
  const bool cookie = BytesToCardinal(aRequest, 4) == cSTUN_MagicCookie;
  if (!cookie && !aOptions.ClassicRequests()) return false;
  const bool origin = aOptions.ResponseOrigin();
  // SOURCE-ADDRESS only for the classic protocol, whose clients know it.
  const bool source = aOptions.SourceAddress() && !cookie;
  // Bytes stand only for a text that is there, so the text is read only when they are missing.
  TlynByteView local;
  if (origin || source) {
    local = aPeer.LocalIPBytes();
    if (local.empty() && !aPeer.LocalIP().empty()) return false;
    if (!local.empty() && local.size() != size) return false;
  }

  const TlynBytes* software = aOptions.Software() ? &SoftwareAttribute(!cookie) : nullptr;
  const size_t addressFrame = 8 + size;
  const size_t addresses = 1 + (local.empty() ? 0 : size_t(origin) + size_t(source));
  const size_t length = addressFrame * addresses + (software ? software->size() : 0);

  // Every byte is written below: a buffer reused for answers of one size is not filled first
  // (a fill costs more than the whole composition).
  aAnswer.resize(cSTUN_HeaderSize + length);
  TlynAnswerWriter out{aAnswer.data()};
  static const uint16_t cXorMapped = GetAttributeCode(stmaXOR_Mapped_Address);
  static const uint16_t cMapped = GetAttributeCode(stmaMapped_Address);
  static const uint16_t cOrigin = GetAttributeCode(stmaResponse_Origin);
  static const uint16_t cSource = GetAttributeCode(stmaSource_Address);
  out.Word(0x0101);
  out.Word(static_cast<uint16_t>(length));
  out.Bytes(aRequest.data() + 4, cSTUN_HeaderSize - 4); // the cookie as received, the id
  // The mask of XOR-MAPPED-ADDRESS is the magic cookie and the transaction id, as they stand in
  // the request.
  out.Address(cookie ? cXorMapped : cMapped, static_cast<uint16_t>(aPeer.Port()), mapped,
              cookie ? aRequest.data() + 4 : nullptr);
  if (!local.empty()) {
    const auto localPort = static_cast<uint16_t>(aPeer.LocalPort());
    if (origin) out.Address(cOrigin, localPort, local, nullptr);
    if (source) out.Address(cSource, localPort, local, nullptr);
  }
  if (software) out.Bytes(software->data(), software->size());
  return true;
}

} // namespace lyn
