/*
 * Turns STUN datagrams into header and attribute objects and back, and supplies the tables and
 * storage the codec uses. Message type words are split into class and method and rebuilt from
 * them, while attribute codes map to a kind through a slot table checked at compile time, and each
 * kind maps to a factory. Attribute::Read parses the four-byte frame, records where the value ends
 * in FValueEnd, and calls the virtual DecodeValue, which advances FOffset within that bound.
 * Attribute::WriteTo writes the code, encodes the value through EncodeValueTo, then patches the
 * length and pads. Codec objects come from a per-thread cache of small blocks, and the attribute
 * list owns and deletes its entries.
 */
#include "lynSTUN_Classes.h"

#include "lynIdAddressText.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

namespace lyn {

// ---- Message type word and attribute code table ---------------------------------------------

TlynStunMessageClass GetMessageClass(uint16_t aMessageType) {
  // The class sits in bits 4 and 8 of the type word. For 0x0101, bit 8 gives 2 and bit 4 gives 0,
  // so the class value is 2.
  return static_cast<TlynStunMessageClass>((((aMessageType >> 8) & 1) << 1) |
                                           ((aMessageType >> 4) & 1));
}

TlynStunMessageMethod GetMessageMethod(uint16_t aMessageType) {
  // The method is the type word without its two class bits: bits 0..3 stay, 5..7 shift down one
  // and 9..13 shift down two. For 0x0101 that is 1. Only the low eight bits survive the mask
  // below.
  const unsigned method =
      (aMessageType & 0x000Fu) | ((aMessageType & 0x00E0u) >> 1) | ((aMessageType & 0x3E00u) >> 2);
  return static_cast<TlynStunMessageMethod>(method & 0xFFu);
}

// Inverse of the two readers above. Class 2 with method 1 gives 1 | ((2 & 2) << 7) = 0x0101.
uint16_t GetMessageType(TlynStunMessageClass aClass, TlynStunMessageMethod aMethod) {
  const unsigned m = static_cast<unsigned>(aMethod);
  const unsigned c = static_cast<unsigned>(aClass);
  return static_cast<uint16_t>((m & 0x000Fu) | ((m & 0x0070u) << 1) | ((m & 0x0F80u) << 2) |
                               ((c & 1u) << 4) | ((c & 2u) << 7));
}

namespace {

// Indexed by TlynStunMessageAttribute in enum order, so each entry must stay in step with the enum
// and with cAttributeClasses.
constexpr uint16_t cAttributeCodes[cStunMessageAttributeCount] = {
    0x0000, // stmaMapped_None
    0x0001, // stmaMapped_Address
    0x0020, // stmaXOR_Mapped_Address
    0x0006, // stmaUsername
    0x0008, // stmaMesssage_Integrity
    0x8028, // stmaFingerprint
    0x0009, // stmaError_Code
    0x0014, // stmaRealm
    0x0015, // stmaNonce
    0x000A, // stmaUnknown_Attributes
    0x8022, // stmaSoftware
    0x8023, // stmaAlternate_Server
    0x0003, // stmaChange_Request
    0x0027, // stmaResponse_Port
    0x0026, // stmaPadding
    0x8027, // stmaCache_Timeout
    0x802B, // stmaResponse_Origin
    0x802C, // stmaOther_Address
    0x0004, // stmaSource_Address
    0x0005, // stmaChanged_Address
    0x001C, // stmaMesssage_Integrity_SHA256
    0x001D, // stmaPassword_Algorithm
    0x001E, // stmaUserhash
    0x8002, // stmaPassword_Algorithms
    0x8003, // stmaAlternate_Domain
};

// The reverse of cAttributeCodes, built from it when compiling, so that a received code is
// looked up by index instead of a search. Every known code has at most the top bit and the six
// low bits set; those seven bits are the slot.
constexpr size_t cCodeSlots = 128;

// A code with any of bits 6..14 set gets cCodeSlots, which is outside the table. Otherwise bit 15
// moves down to bit 6 and the low six bits stay. So 0x8028 gives 0x40 | 0x28 = 104, and 0x0020
// gives 32.
constexpr size_t CodeSlot(uint16_t aCode) {
  return (aCode & 0x7FC0u) != 0 ? cCodeSlots : ((aCode >> 9) & 0x40u) | (aCode & 0x3Fu);
}

// Slots no code fills stay value-initialised to 0, the kind at index 0, so unknown codes decode as
// that kind.
constexpr auto cAttributeTypes = [] {
  std::array<TlynStunMessageAttribute, cCodeSlots> types{};
  for (int i = 0; i < cStunMessageAttributeCount; ++i)
    types[CodeSlot(cAttributeCodes[i])] = static_cast<TlynStunMessageAttribute>(i);
  return types;
}();

// A duplicate code would overwrite another kind's slot, so checking that every slot maps back to
// its own index catches both collisions and codes outside the slots.
constexpr bool EveryCodeHasItsOwnSlot() {
  for (int i = 0; i < cStunMessageAttributeCount; ++i)
    if (CodeSlot(cAttributeCodes[i]) >= cCodeSlots ||
        cAttributeTypes[CodeSlot(cAttributeCodes[i])] != i)
      return false;
  return true;
}
static_assert(EveryCodeHasItsOwnSlot(), "an attribute code outside the slots, or used twice");

template <class T> std::unique_ptr<TlynSTUN_Attribute> MakeAttribute() {
  return std::make_unique<T>();
}

// One factory per kind, in the same order as cAttributeCodes.
constexpr TlynSTUN_AttributeClass cAttributeClasses[cStunMessageAttributeCount] = {
    &MakeAttribute<TlynSTUN_Attribute_None>,
    &MakeAttribute<TlynSTUN_Attribute_MAPPED_ADDRESS>,
    &MakeAttribute<TlynSTUN_Attribute_XOR_MAPPED_ADDRESS>,
    &MakeAttribute<TlynSTUN_Attribute_USERNAME>,
    &MakeAttribute<TlynSTUN_Attribute_MESSAGE_INTEGRITY>,
    &MakeAttribute<TlynSTUN_Attribute_FINGERPRINT>,
    &MakeAttribute<TlynSTUN_Attribute_ERROR_CODE>,
    &MakeAttribute<TlynSTUN_Attribute_REALM>,
    &MakeAttribute<TlynSTUN_Attribute_NONCE>,
    &MakeAttribute<TlynSTUN_Attribute_UNKNOWN_ATTRIBUTES>,
    &MakeAttribute<TlynSTUN_Attribute_SOFTWARE>,
    &MakeAttribute<TlynSTUN_Attribute_ALTERNATE_SERVER>,
    &MakeAttribute<TlynSTUN_Attribute_CHANGE_REQUEST>,
    &MakeAttribute<TlynSTUN_Attribute_RESPONSE_PORT>,
    &MakeAttribute<TlynSTUN_Attribute_PADDING>,
    &MakeAttribute<TlynSTUN_Attribute_CACHE_TIMEOUT>,
    &MakeAttribute<TlynSTUN_Attribute_RESPONSE_ORIGIN>,
    &MakeAttribute<TlynSTUN_Attribute_OTHER_ADDRESS>,
    &MakeAttribute<TlynSTUN_Attribute_SOURCE_ADDRESS>,
    &MakeAttribute<TlynSTUN_Attribute_CHANGED_ADDRESS>,
    &MakeAttribute<TlynSTUN_Attribute_MESSAGE_INTEGRITY_SHA256>,
    &MakeAttribute<TlynSTUN_Attribute_Password_Algorithm>,
    &MakeAttribute<TlynSTUN_Attribute_Userhash>,
    &MakeAttribute<TlynSTUN_Attribute_Password_Algorithms>,
    &MakeAttribute<TlynSTUN_Attribute_Alternate_Domain>,
};

// Gives the code as unsigned for the Format calls that report attribute errors.
unsigned Code(TlynStunMessageAttribute aType) {
  return GetAttributeCode(aType);
}

} // namespace

// A code outside the slots, such as 0x0100, or an in-range code no entry fills, such as 0x0007,
// gives stmaMapped_None.
TlynStunMessageAttribute GetAttributeType(uint16_t aCode) {
  const size_t slot = CodeSlot(aCode);
  return slot < cCodeSlots ? cAttributeTypes[slot] : stmaMapped_None;
}

uint16_t GetAttributeCode(TlynStunMessageAttribute aType) {
  return static_cast<unsigned>(aType) < cStunMessageAttributeCount ? cAttributeCodes[aType] : 0;
}

// An out-of-range kind falls back to the factory at index 0 instead of indexing past the table.
TlynSTUN_AttributeClass GetAttributeClass(TlynStunMessageAttribute aType) {
  return static_cast<unsigned>(aType) < cStunMessageAttributeCount ? cAttributeClasses[aType]
                                                                   : cAttributeClasses[0];
}

// ---- Storage of the codec's objects ---------------------------------------------------------

namespace {

#if defined(__SANITIZE_ADDRESS__)
// With address sanitizing on, the cache is left out, so every codec object goes straight to
// operator new and delete where the sanitizer tracks it.
#define LYN_CODEC_BLOCK_CACHE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LYN_CODEC_BLOCK_CACHE 0
#endif
#endif
#ifndef LYN_CODEC_BLOCK_CACHE
#define LYN_CODEC_BLOCK_CACHE 1
#endif

#if LYN_CODEC_BLOCK_CACHE
constexpr size_t cBlockGranule = 16;
// Sixteen classes of 16 bytes each cover sizes 1..256.
constexpr size_t cBlockClasses = 16; // blocks of up to 256 bytes are kept
// With 64 blocks kept per class, one thread holds at most 64 × (16 + 32 + … + 256) = 64 × 2176 =
// 139264 bytes.
constexpr uint32_t cBlocksKept = 64; // per size and thread

// A free block stores its list link in its own first bytes; the smallest class, 16 bytes, has room
// for it.
struct TFreeBlock {
  TFreeBlock* Next;
};

// Slot c - 1 holds the free list and its length for class c.
struct TBlockCache {
  TFreeBlock* Heads[cBlockClasses] = {};
  uint32_t Counts[cBlockClasses] = {};
  ~TBlockCache();
};

// Set when the thread's cache is gone; a plain flag, readable to the thread's very end, so
// that objects freed by later destructors go straight back to the heap.
thread_local bool tBlockCacheGone = false;
thread_local TBlockCache tBlockCache;

// The flag is set first, so objects freed by thread-exit destructors that run after this one go to
// the heap instead of a cache that no longer exists.
TBlockCache::~TBlockCache() {
  tBlockCacheGone = true;
  for (size_t c = 0; c < cBlockClasses; ++c) {
    while (TFreeBlock* block = Heads[c]) {
      Heads[c] = block->Next;
      ::operator delete(block);
    }
    Counts[c] = 0;
  }
}

// 1 for 1..16 bytes, 2 for 17..32, ...; blocks of a class all have the class's full size, so a
// block freed by another thread fits every object of its class.
size_t BlockClass(size_t aSize) {
  // A size of 0 gives class 0, which the callers send to the plain heap. A size of 40 gives (40 +
  // 15) / 16 = 3, a 48-byte block.
  return (aSize + cBlockGranule - 1) / cBlockGranule;
}
#endif

} // namespace

// Pops a block of the size's class from this thread's list when one is there; sizes of 0 or above
// 256 bypass the cache.
void* AllocateCodecObject(size_t aSize) {
#if LYN_CODEC_BLOCK_CACHE
  const size_t c = BlockClass(aSize);
  if (c >= 1 && c <= cBlockClasses) {
    if (!tBlockCacheGone) {
      TBlockCache& cache = tBlockCache;
      if (TFreeBlock* block = cache.Heads[c - 1]) {
        cache.Heads[c - 1] = block->Next;
        --cache.Counts[c - 1];
        return block;
      }
    }
    // The full class size is allocated, not aSize, so the block can later serve any object of its
    // class.
    return ::operator new(c* cBlockGranule);
  }
#endif
  return ::operator new(aSize);
}

// aSize must be the size the block was allocated with, since it picks the class list the block
// joins. A block freed on another thread joins that thread's list, and a full list of 64 sends the
// block back to the heap.
void FreeCodecObject(void* aBlock, size_t aSize) noexcept {
  if (!aBlock) return;
#if LYN_CODEC_BLOCK_CACHE
  const size_t c = BlockClass(aSize);
  if (c >= 1 && c <= cBlockClasses && !tBlockCacheGone) {
    TBlockCache& cache = tBlockCache;
    if (cache.Counts[c - 1] < cBlocksKept) {
      auto* block = static_cast<TFreeBlock*>(aBlock);
      block->Next = cache.Heads[c - 1];
      cache.Heads[c - 1] = block;
      ++cache.Counts[c - 1];
      return;
    }
  }
#else
  (void)aSize;
#endif
  ::operator delete(aBlock);
}

// ---- Header ----------------------------------------------------------------------------------

TlynSTUN_Header::TlynSTUN_Header() : FTransactionId(cSTUN_TransactionIdSize, 0) {}

// Stops at the first zero byte, so an identifier that begins with a zero byte gives an empty
// string.
std::string TlynSTUN_Header::TransactionIdString() const {
  size_t n = 0;
  while (n < FTransactionId.size() && FTransactionId[n] != 0)
    ++n;
  return BytesToRawString(TlynByteView(FTransactionId).first(n));
}

// Stores the raw type word; WriteTo instead rebuilds the word from the class and method fields.
void TlynSTUN_Header::Read(TlynByteView aBytes) {
  FMessageType = BytesToWord(aBytes, 0);
  FMessageLength = BytesToWord(aBytes, 2);
  FMagicCookie = BytesToCardinal(aBytes, 4);
  if (aBytes.size() < cSTUN_HeaderSize) throw ElynSTUNException(rsSTUNInvalidHeaderFormat);
  // The transaction identifier is the bytes from offset 8 to the header's end.
  FTransactionId.assign(aBytes.begin() + 8, aBytes.begin() + cSTUN_HeaderSize);
}

void TlynSTUN_Header::WriteTo(TlynBytes& aDest) const {
  // A header of another size would shift every attribute: refuse rather than send garbage.
  if (FTransactionId.size() != cSTUN_TransactionIdSize)
    throw ElynSTUNException(
        Format(rsSTUNTransactionIdSize, static_cast<int>(FTransactionId.size())));
  // The length is written as stored, so the caller must set it to the attribute frames' total
  // before writing.
  AppendWord(aDest, GetMessageType(FMessageType_Class, FMessageType_Method));
  AppendWord(aDest, FMessageLength);
  AppendCardinal(aDest, FMagicCookie);
  AppendBytes(aDest, FTransactionId);
}

TlynBytes TlynSTUN_Header::Write() const {
  TlynBytes result;
  result.reserve(cSTUN_HeaderSize);
  WriteTo(result);
  return result;
}

// ---- Attribute base --------------------------------------------------------------------------

TlynBytes TlynSTUN_Attribute::EncodeValue() const {
  TlynBytes result;
  EncodeValueTo(result);
  return result;
}

void TlynSTUN_Attribute::EncodeValueTo(TlynBytes& /*aDest*/) const {}

// Rounds up to a multiple of four: a value of 5 bytes gives 8, 8 gives 8, 0 gives 0.
uint16_t TlynSTUN_Attribute::GetPaddedLength() const {
  return static_cast<uint16_t>((ValueLength() + 3) & ~size_t(3));
}

void TlynSTUN_Attribute::DecodeValue(TlynByteView /*Value*/) {}

// The error names the attribute's code, its frame offset and its announced length.
void TlynSTUN_Attribute::RequireValue(int32_t aCount) const {
  if (ValueRemaining() < aCount)
    throw ElynSTUNException(Format(rsSTUNAttributeTooShort, Code(FAttributeType), FFrameOffset,
                                   static_cast<int>(FAttributeLength)));
}

// aOffset is read as the frame's start and set to the next frame's start. Both the four-byte frame
// head and the announced value must lie inside Value, or the call raises.
void TlynSTUN_Attribute::Read(TlynByteView Value, int32_t& aOffset) {
  const int64_t size = static_cast<int64_t>(Value.size());
  FOffset = aOffset;
  FFrameOffset = aOffset;
  if (aOffset < 0 || aOffset + int64_t(4) > size)
    throw ElynSTUNException(Format(rsSTUNAttributeTruncated,
                                   static_cast<unsigned>(BytesToWord(Value, aOffset)), aOffset));
  const uint16_t code = BytesToWord(Value, FOffset);
  FAttributeType = GetAttributeType(code);
  FOffset += 2;
  FAttributeLength = BytesToWord(Value, FOffset);
  FOffset += 2;
  if (FOffset + int64_t(FAttributeLength) > size)
    throw ElynSTUNException(Format(rsSTUNAttributeTruncated, static_cast<unsigned>(code), aOffset));
  // FValueEnd is set before DecodeValue, because the decoders bound their reads by it through
  // ValueRemaining and RequireValue.
  FValueEnd = FOffset + FAttributeLength;
  DecodeValue(Value);
  // The next attribute follows the announced value and its padding, whatever the decoder took.
  FOffset = (FValueEnd + 3) & ~3;
  aOffset = FOffset;
}

// The length is patched after encoding, since only then is the value's size known.
void TlynSTUN_Attribute::WriteTo(TlynBytes& aDest) const {
  const size_t start = aDest.size();
  AppendWord(aDest, GetAttributeCode(FAttributeType));
  AppendWord(aDest, 0); // length, set once the value is encoded
  EncodeValueTo(aDest);
  const size_t length = aDest.size() - start - 4;
  if (length > 0xFFFF) {
    // The partial frame is cut away before raising, so aDest is left as it was before the call.
    aDest.resize(start);
    throw ElynSTUNException(
        Format(rsSTUNValueTooLong, Code(FAttributeType), static_cast<int>(length)));
  }
  PutWord(aDest, start + 2, static_cast<uint16_t>(length));
  // A value of 5 bytes gets 3 zero bytes; a value of 8 gets none.
  for (size_t pad = (4 - length % 4) % 4; pad > 0; --pad)
    aDest.push_back(0);
}

TlynBytes TlynSTUN_Attribute::Write() const {
  TlynBytes result;
  result.reserve(4 + GetPaddedLength());
  WriteTo(result);
  return result;
}

// ---- Address family --------------------------------------------------------------------------

namespace {

size_t AddressValueLength(uint16_t aFamily) {
  // Family 1 takes 4 bytes of family and port plus 4 address bytes, 8 in all. Family 2 takes 4 +
  // 16 = 20. Any other family takes 4, family and port only.
  return aFamily == 1 ? 8 : aFamily == 2 ? 20 : 4;
}

} // namespace

void TlynSTUN_Attribute::SetAddressBytes(TlynByteView aBytes) {
  // Any count other than 4 or 16 clears the bytes, so AppendAddress falls back to the text.
  const bool fits = aBytes.size() == 4 || aBytes.size() == 16;
  if (fits) std::memcpy(FAddressBytes, aBytes.data(), aBytes.size());
  FAddressBytesLength = fits ? static_cast<uint8_t>(aBytes.size()) : 0;
}

namespace {

// XORs an address in network order with aMask (its first four bytes) and aMaskTail (the rest,
// for IPv6): the XOR-MAPPED-ADDRESS coding, which is its own inverse.
void MaskAddress(uint8_t* aBytes, size_t aCount, uint32_t aMask, TlynByteView aMaskTail) {
  // A zero mask is the plain MAPPED-ADDRESS coding, and the bytes stay as they are.
  if (aMask == 0) return;
  for (int i = 0; i < 4; ++i)
    aBytes[i] ^= static_cast<uint8_t>(aMask >> (24 - 8 * i));
  if (aCount == 16) {
    // At most 12 tail bytes are used; with a shorter tail, the last address bytes stay unmasked.
    const size_t n = std::min<size_t>(aMaskTail.size(), 12);
    for (size_t i = 0; i < n; ++i)
      aBytes[4 + i] ^= aMaskTail[i];
  }
}

} // namespace

void TlynSTUN_Attribute::AppendAddress(TlynBytes& aDest, uint32_t aMask,
                                       TlynByteView aMaskTail) const {
  const size_t size = FFamily == 1 ? 4 : FFamily == 2 ? 16 : 0;
  // An unknown family appends no address, which matches the 4 that AddressValueLength gives it.
  if (size == 0) return;
  // Bytes of the family, when set, are the address; otherwise the text decides, and a text that
  // is no literal of the family raises.
  uint8_t b[16];
  // Bytes count only when their length matches the family: family 2 with 4 stored bytes still
  // parses the text as IPv6.
  if (FAddressBytesLength == size) {
    std::memcpy(b, FAddressBytes, size);
  } else if (size == 4) {
    uint8_t v4[4];
    if (!TextToIPv4(FAddress, v4))
      throw EConvertError(Format("'%s' is not a valid IPv4 address", FAddress.c_str()));
    std::memcpy(b, v4, 4);
  } else if (!TextToIPv6(FAddress, b)) {
    throw EConvertError(Format("'%s' is not a valid IPv6 address", FAddress.c_str()));
  }
  MaskAddress(b, size, aMask, aMaskTail);
  aDest.insert(aDest.end(), b, b + size);
}

void TlynSTUN_Attribute::ReadAddress(TlynByteView Value, uint32_t aMask, TlynByteView aMaskTail) {
  const size_t size = FFamily == 1 ? 4 : FFamily == 2 ? 16 : 0;
  if (size == 0) return; // another family carries family and port only
  RequireValue(static_cast<int32_t>(size));
  uint8_t b[16];
  // RequireValue above guarantees these bytes lie inside the announced value.
  std::memcpy(b, Value.data() + FOffset, size);
  MaskAddress(b, size, aMask, aMaskTail);
  if (size == 4) {
    uint8_t v4[4];
    std::memcpy(v4, b, 4);
    FAddress = IPv4BytesToText(v4);
  } else {
    FAddress = IPv6BytesToText(b);
  }
  // Both text and bytes are kept, so writing the attribute back reuses the bytes and does not
  // parse the text again.
  SetAddressBytes(TlynByteView(b, size));
  IncOffset(static_cast<uint16_t>(size));
}

void TlynSTUN_Attribute_MAPPED_ADDRESS::DecodeValue(TlynByteView Value) {
  RequireValue(4);
  FFamily = BytesToWord(Value, FOffset);
  FPort = BytesToWord(Value, FOffset + 2);
  IncOffset(4);
  ReadAddress(Value, 0, TlynByteView());
}

void TlynSTUN_Attribute_MAPPED_ADDRESS::EncodeValueTo(TlynBytes& aDest) const {
  AppendWord(aDest, FFamily);
  AppendWord(aDest, FPort);
  AppendAddress(aDest, 0, TlynByteView());
}

size_t TlynSTUN_Attribute_MAPPED_ADDRESS::ValueLength() const {
  return AddressValueLength(FFamily);
}

void TlynSTUN_Attribute_XOR_MAPPED_ADDRESS::DecodeValue(TlynByteView Value) {
  RequireValue(4);
  FFamily = BytesToWord(Value, FOffset);
  // The port is XORed with the cookie's upper 16 bits, and the address with the whole cookie.
  FPort = BytesToWord(Value, FOffset + 2) ^ static_cast<uint16_t>(cSTUN_MagicCookie >> 16);
  IncOffset(4);
  // The transaction identifier is the tail mask for the last 12 bytes of an IPv6 address.
  ReadAddress(Value, cSTUN_MagicCookie, FTransactionId);
}

void TlynSTUN_Attribute_XOR_MAPPED_ADDRESS::EncodeValueTo(TlynBytes& aDest) const {
  AppendWord(aDest, FFamily);
  AppendWord(aDest, FPort ^ static_cast<uint16_t>(cSTUN_MagicCookie >> 16));
  AppendAddress(aDest, cSTUN_MagicCookie, FTransactionId);
}

size_t TlynSTUN_Attribute_XOR_MAPPED_ADDRESS::ValueLength() const {
  return AddressValueLength(FFamily);
}

// ---- Text family -----------------------------------------------------------------------------

namespace {

void AppendText(TlynBytes& aDest, const std::string& aText) {
  const auto* p = reinterpret_cast<const uint8_t*>(aText.data());
  aDest.insert(aDest.end(), p, p + aText.size());
}

} // namespace

void TlynSTUN_TextAttribute::DecodeValue(TlynByteView Value) {
  // Takes the value up to FValueEnd, without its padding. The bytes are taken as they are, with no
  // check of their encoding.
  FText.assign(reinterpret_cast<const char*>(Value.data()) + FOffset,
               static_cast<size_t>(ValueRemaining()));
  FOffset = ValueEnd();
}

void TlynSTUN_TextAttribute::EncodeValueTo(TlynBytes& aDest) const {
  AppendText(aDest, FText);
}

// ---- ERROR-CODE ------------------------------------------------------------------------------

void TlynSTUN_Attribute_ERROR_CODE::DecodeValue(TlynByteView Value) {
  RequireValue(4);
  // Skips two bytes before the class and number word.
  IncOffset(2);
  const uint16_t w = BytesToWord(Value, FOffset);
  IncOffset(2);
  // The class is in bits 8..10 and the number in the low byte: 0x0401 gives 4 × 100 + 1 = 401.
  FCode = static_cast<uint16_t>((w & 0xFF) + ((w >> 8) & 7) * 100);
  FReason.assign(reinterpret_cast<const char*>(Value.data()) + FOffset,
                 static_cast<size_t>(ValueRemaining()));
  FOffset = ValueEnd();
}

void TlynSTUN_Attribute_ERROR_CODE::EncodeValueTo(TlynBytes& aDest) const {
  AppendWord(aDest, 0);
  // 401 gives (4 << 8) | 1 = 0x0401; the class keeps only three bits, so codes of 800 and above
  // lose their hundreds.
  AppendWord(aDest, static_cast<uint16_t>((((FCode / 100) & 7) << 8) | (FCode % 100)));
  AppendText(aDest, FReason);
}

// ---- UNKNOWN-ATTRIBUTES ----------------------------------------------------------------------

void TlynSTUN_Attribute_UNKNOWN_ATTRIBUTES::DecodeValue(TlynByteView Value) {
  // An odd length takes one more code, whose second byte is padding (0 past the datagram).
  for (int32_t taken = 0; taken < FAttributeLength; taken += 2) {
    // Each code becomes a kind, and codes missing from the table become stmaMapped_None, so their
    // values are not kept in the set. A length of 4 takes two codes.
    FUnknownAttributes.Include(GetAttributeType(BytesToWord(Value, FOffset)));
    IncOffset(2);
  }
}

void TlynSTUN_Attribute_UNKNOWN_ATTRIBUTES::EncodeValueTo(TlynBytes& aDest) const {
  // Known kinds are written in enum order, then the raw codes of FUnknownCodes.
  for (int k = 0; k < cStunMessageAttributeCount; ++k) {
    const auto kind = static_cast<TlynStunMessageAttribute>(k);
    if (FUnknownAttributes.Contains(kind)) AppendWord(aDest, GetAttributeCode(kind));
  }
  for (uint16_t code : FUnknownCodes)
    AppendWord(aDest, code);
}

// ---- Integrity and fingerprint ---------------------------------------------------------------

void TlynSTUN_Attribute_MESSAGE_INTEGRITY::DecodeValue(TlynByteView Value) {
  // The value is kept verbatim, whatever its length.
  FPayLoad.assign(Value.begin() + FOffset, Value.begin() + ValueEnd());
  FOffset = ValueEnd();
}

void TlynSTUN_Attribute_MESSAGE_INTEGRITY::EncodeValueTo(TlynBytes& aDest) const {
  AppendBytes(aDest, FPayLoad);
}

void TlynSTUN_Attribute_MESSAGE_INTEGRITY_SHA256::DecodeValue(TlynByteView Value) {
  FPayLoad.assign(Value.begin() + FOffset, Value.begin() + ValueEnd());
  FOffset = ValueEnd();
}

void TlynSTUN_Attribute_MESSAGE_INTEGRITY_SHA256::EncodeValueTo(TlynBytes& aDest) const {
  AppendBytes(aDest, FPayLoad);
}

void TlynSTUN_Attribute_FINGERPRINT::DecodeValue(TlynByteView Value) {
  // A value shorter than four bytes reads as 0 instead of raising.
  FFingerprint = ValueRemaining() >= 4 ? BytesToCardinal(Value, FOffset) : 0;
  FOffset = ValueEnd();
}

void TlynSTUN_Attribute_FINGERPRINT::EncodeValueTo(TlynBytes& aDest) const {
  AppendCardinal(aDest, FFingerprint);
}

void TlynSTUN_Attribute_CHANGE_REQUEST::DecodeValue(TlynByteView Value) {
  FFlags = ValueRemaining() >= 4 ? BytesToCardinal(Value, FOffset) : 0;
  FOffset = ValueEnd();
}

void TlynSTUN_Attribute_CHANGE_REQUEST::EncodeValueTo(TlynBytes& aDest) const {
  AppendCardinal(aDest, FFlags);
}

void TlynSTUN_Attribute_RESPONSE_PORT::DecodeValue(TlynByteView Value) {
  FPort = ValueRemaining() >= 2 ? BytesToWord(Value, FOffset) : 0;
  FOffset = ValueEnd();
}

void TlynSTUN_Attribute_RESPONSE_PORT::EncodeValueTo(TlynBytes& aDest) const {
  // The port is followed by two zero bytes, so the value is always 4 bytes long.
  AppendWord(aDest, FPort);
  AppendWord(aDest, 0);
}

void TlynSTUN_Attribute_PADDING::EncodeValueTo(TlynBytes& aDest) const {
  aDest.insert(aDest.end(), FPaddingLength, 0);
}

// ---- Attribute list --------------------------------------------------------------------------

TlynSTUN_AttributeList::~TlynSTUN_AttributeList() {
  Clear();
}

TlynSTUN_Attribute* TlynSTUN_AttributeList::Items(int Index) const {
  if (Index < 0 || Index >= Count())
    throw EListError(Format("List index out of bounds (%d)", Index));
  return FItems[static_cast<size_t>(Index)];
}

// The list takes ownership even when it fails: if the push fails, the item is deleted before the
// error goes on, so the caller never frees it.
int TlynSTUN_AttributeList::Add(TlynSTUN_Attribute* aItem) {
  if (!aItem) throw EArgumentException("A STUN attribute list holds no nil entries");
  try {
    if (FItems.capacity() == 0) FItems.reserve(8); // a message rarely has more attributes
    FItems.push_back(aItem);
  } catch (...) {
    delete aItem;
    throw;
  }
  return Count() - 1;
}

// Ownership passes to the caller; Items checks the index before anything is erased.
std::unique_ptr<TlynSTUN_Attribute> TlynSTUN_AttributeList::Extract(int Index) {
  std::unique_ptr<TlynSTUN_Attribute> item(Items(Index));
  FItems.erase(FItems.begin() + Index);
  return item;
}

void TlynSTUN_AttributeList::Clear() {
  // The list is already empty while its items are deleted, so nothing can reach a deleted entry
  // through it.
  std::vector<TlynSTUN_Attribute*> items;
  items.swap(FItems);
  for (TlynSTUN_Attribute* item : items)
    delete item;
}

TlynSTUN_Attribute* TlynSTUN_AttributeList::GetAttribute(TlynStunMessageAttribute aType) const {
  for (TlynSTUN_Attribute* item : FItems)
    if (item->AttributeType() == aType) return item;
  return nullptr;
}

size_t TlynSTUN_AttributeList::FramesLength() const {
  size_t total = 0;
  for (const TlynSTUN_Attribute* item : FItems)
    total += 4 + ((item->ValueLength() + 3) & ~size_t(3));
  return total;
}

void TlynSTUN_AttributeList::WriteTo(TlynBytes& aDest) const {
  for (const TlynSTUN_Attribute* item : FItems)
    item->WriteTo(aDest);
}

TlynBytes TlynSTUN_AttributeList::Write() const {
  TlynBytes result;
  // Reserving the exact total lets WriteTo append every frame without growing the buffer.
  result.reserve(FramesLength());
  WriteTo(result);
  return result;
}

// ---- Options ---------------------------------------------------------------------------------

void TlynSTUN_Options::Assign(const TPersistent* Source) {
  // Copies both options and calls Changed once; any other source goes to the base Assign.
  if (const auto* source = dynamic_cast<const TlynSTUN_Options*>(Source)) {
    FFingerprint = source->FFingerprint;
    FSoftware = source->FSoftware;
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

} // namespace lyn
