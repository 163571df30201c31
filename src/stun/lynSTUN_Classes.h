// The STUN message codec: the attribute code table, the 20-byte header, one class per
// attribute, the owning attribute list, the message with its read walk (FINGERPRINT and
// MESSAGE-INTEGRITY verdicts) and its write sequence, and the options and bases that STUN
// components share.
#pragma once

#include "lynBase_Classes.h"
#include "lynBase_Helpers.h"
#include "lynBase_LogFile.h"
#include "lynBase_Runtime.h"
#include "lynSTUN_Helpers.h"
#include "lynSTUN_Types.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lyn {

// Raised by the codec for datagrams it cannot read and messages it cannot write.
LYN_DECLARE_EXCEPTION(ElynSTUNException, Exception);

// Messages of the codec's exceptions.
inline constexpr const char* rsSTUNInvalidHeaderFormat = "Invalid Header Format";
inline constexpr const char* rsSTUNAttributeTruncated =
    "STUN attribute 0x%.4X at offset %d runs past the end of the message";
inline constexpr const char* rsSTUNAttributeTooShort =
    "STUN attribute 0x%.4X at offset %d is too short for its value (%d bytes)";
inline constexpr const char* rsSTUNValueTooLong =
    "STUN attribute 0x%.4X cannot be written: its value has %d bytes, at most 65535 fit";
inline constexpr const char* rsSTUNMessageTooLong =
    "STUN message cannot be written: its attributes have %d bytes, at most 65535 fit";
inline constexpr const char* rsSTUNLengthMismatch =
    "STUN header announces %d attribute bytes, the datagram holds %d";
inline constexpr const char* rsSTUNTransactionIdSize =
    "STUN header cannot be written: the transaction id has %d bytes instead of 12";

class TlynSTUN_Attribute;
class TlynSTUN_Message;

// Why a datagram could not be read as a message, as a value: the reader returns it instead of
// raising, so that a flood of bad datagrams costs no unwinding. It keeps the facts its text is
// made of, and the text (the message Read raises with) is made only when somebody asks.
class TlynSTUN_ReadStatus {
public:
  enum TKind : uint8_t {
    rskRead,          // read completely
    rskHeader,        // fewer than 20 bytes
    rskTruncated,     // an attribute frame runs past the end: Code, Offset
    rskValueTooShort, // an attribute value too short for its fields: Code, Offset, Length
  };

  TlynSTUN_ReadStatus() = default;
  static TlynSTUN_ReadStatus Header() { return TlynSTUN_ReadStatus(rskHeader, 0, 0, 0); }
  static TlynSTUN_ReadStatus Truncated(uint16_t aCode, int32_t aOffset) {
    return TlynSTUN_ReadStatus(rskTruncated, aCode, aOffset, 0);
  }
  static TlynSTUN_ReadStatus ValueTooShort(uint16_t aCode, int32_t aOffset, int32_t aLength) {
    return TlynSTUN_ReadStatus(rskValueTooShort, aCode, aOffset, aLength);
  }

  TKind Kind() const { return FKind; }
  bool Ok() const { return FKind == rskRead; }
  // The text ElynSTUNException carries for this failure (empty when read).
  std::string Message() const;

private:
  TlynSTUN_ReadStatus(TKind aKind, uint16_t aCode, int32_t aOffset, int32_t aLength)
      : FKind(aKind), FCode(aCode), FOffset(aOffset), FLength(aLength) {}

  TKind FKind = rskRead;
  uint16_t FCode = 0;
  int32_t FOffset = 0;
  int32_t FLength = 0;
};

// ---- Events ----------------------------------------------------------------------------------

// Asks for the HMAC key of an integrity attribute being verified. MessageIntegrityKey arrives
// empty; aTransactionId is the message's TransactionIdString.
using TlynSTUNRequestMessageIntegrityKeyEvent = std::function<void(
    TObject* Sender, const std::string& aTransactionId, TlynBytes& MessageIntegrityKey)>;
// Asks for the password of aUsername in aRealm (empty for MESSAGE-INTEGRITY-SHA256). Password
// arrives empty.
using TlynSTUNRequestMessageIntegrityPasswordEvent =
    std::function<void(TObject* Sender, const std::string& aUsername, const std::string& aRealm,
                       std::string& Password)>;
using TlynSTUNExceptionEvent = std::function<void(TObject* Sender, const Exception& E)>;

// The HMAC key of long-term credentials: MD5 of "user:realm:password".
TlynBytes LongTermCredentialKey(const std::string& aUsername, const std::string& aRealm,
                                const std::string& aPassword);

// ---- Message type word and attribute code table ---------------------------------------------

// The class bits of a received type word (0-3, the TlynStunMessageClass ordinal).
TlynStunMessageClass GetMessageClass(uint16_t aMessageType);
// The method of a received type word, kept to its low 8 bits: 1 is stmmBinding, 0 stmmUnknown;
// other methods give values that no named TlynStunMessageMethod has.
TlynStunMessageMethod GetMessageMethod(uint16_t aMessageType);
// The type word for a class and a method (class bits interleaved with the method bits).
uint16_t GetMessageType(TlynStunMessageClass aClass, TlynStunMessageMethod aMethod);

// Wire code to kind; every code not in the table reads as stmaMapped_None.
TlynStunMessageAttribute GetAttributeType(uint16_t aCode);
// Kind to wire code; stmaMapped_None writes as 0x0000.
uint16_t GetAttributeCode(TlynStunMessageAttribute aType);
// The attribute class of a kind, as a factory making a new attribute of it.
using TlynSTUN_AttributeClass = std::unique_ptr<TlynSTUN_Attribute> (*)();
TlynSTUN_AttributeClass GetAttributeClass(TlynStunMessageAttribute aType);

// ---- Storage of the codec's objects ---------------------------------------------------------

// Every datagram makes and destroys a header, an attribute list and a few attributes. Their
// blocks come from here: each thread keeps a few dozen freed blocks of each small size for the
// next objects instead of handing them back to the heap at once. Builds with AddressSanitizer
// take every block from the heap, so that it still sees each object.
void* AllocateCodecObject(size_t aSize);
void FreeCodecObject(void* aBlock, size_t aSize) noexcept;

// ---- Header ----------------------------------------------------------------------------------

class TlynSTUN_Header : public TObject {
public:
  TlynSTUN_Header();
  static void* operator new(size_t aSize) { return AllocateCodecObject(aSize); }
  static void operator delete(void* aBlock, size_t aSize) noexcept {
    FreeCodecObject(aBlock, aSize);
  }

  uint32_t MagicCookie() const { return FMagicCookie; }
  void SetMagicCookie(uint32_t aValue) { FMagicCookie = aValue; }
  TlynStunMessageClass MessageType_Class() const { return FMessageType_Class; }
  void SetMessageType_Class(TlynStunMessageClass aValue) { FMessageType_Class = aValue; }
  uint16_t MessageLength() const { return FMessageLength; }
  void SetMessageLength(uint16_t aValue) { FMessageLength = aValue; }
  // The type word as received; Write builds it from class and method instead.
  uint16_t MessageType() const { return FMessageType; }
  void SetMessageType(uint16_t aValue) { FMessageType = aValue; }
  TlynStunMessageMethod MessageType_Method() const { return FMessageType_Method; }
  void SetMessageType_Method(TlynStunMessageMethod aValue) { FMessageType_Method = aValue; }
  const TlynBytes& TransactionId() const { return FTransactionId; }
  void SetTransactionId(TlynByteView aValue) {
    FTransactionId.assign(aValue.begin(), aValue.end());
  }
  // The transaction id bytes up to the first zero byte, one character per byte.
  std::string TransactionIdString() const;

  // Fills type, length and cookie (0 where bytes are missing), then raises ElynSTUNException
  // "Invalid Header Format" when fewer than 20 bytes were given; otherwise takes the
  // transaction id. Class and method are not derived: see GetMessageClass/GetMessageMethod.
  void Read(TlynByteView aBytes);
  // The same without raising: false for fewer than 20 bytes.
  bool Decode(TlynByteView aBytes);
  // The 20 header bytes. Raises ElynSTUNException unless the transaction id has 12 bytes.
  TlynBytes Write() const;
  void WriteTo(TlynBytes& aDest) const;

private:
  uint32_t FMagicCookie = 0;
  TlynStunMessageClass FMessageType_Class = stmcRequest;
  uint16_t FMessageLength = 0;
  uint16_t FMessageType = 0;
  TlynStunMessageMethod FMessageType_Method = stmmUnknown;
  TlynBytes FTransactionId;
};

// ---- Attributes ------------------------------------------------------------------------------

// One STUN attribute. The base reads and writes the frame (type, length, value, zero padding to
// a multiple of 4); each class decodes and encodes its value. The address fields live here so
// that every attribute has them.
class TlynSTUN_Attribute : public TObject {
public:
  TlynSTUN_Attribute() = default;
  static void* operator new(size_t aSize) { return AllocateCodecObject(aSize); }
  static void operator delete(void* aBlock, size_t aSize) noexcept {
    FreeCodecObject(aBlock, aSize);
  }

  const std::string& Address() const {
    if (FAddressTextPending) MakeAddressText();
    return FAddress;
  }
  void SetAddress(const std::string& aValue) {
    FAddress = aValue;
    FAddressTextPending = false;
    FAddressBytesLength = 0;
  }
  // The text together with the same address in network order (4 or 16 bytes), for a composer
  // that has both at hand: the encoding then writes these bytes instead of reading the text
  // back. Any other length keeps the text alone. Setting the text alone drops the bytes.
  void SetAddress(const std::string& aValue, TlynByteView aBytes) {
    FAddress = aValue;
    FAddressTextPending = false;
    SetAddressBytes(aBytes);
  }
  // The address as 4 or 16 bytes in network order alone, for a composer that holds it as a
  // value: the encoding writes them, and Address makes the text only when read. Any other length
  // sets the empty address.
  void SetAddress(TlynByteView aBytes) {
    FAddress.clear();
    SetAddressBytes(aBytes);
    FAddressTextPending = FAddressBytesLength != 0;
  }
  uint16_t Family() const { return FFamily; }
  void SetFamily(uint16_t aValue) { FFamily = aValue; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t aValue) { FPort = aValue; }
  TlynStunMessageAttribute AttributeType() const { return FAttributeType; }
  void SetAttributeType(TlynStunMessageAttribute aValue) { FAttributeType = aValue; }
  // The value length as read (padding not counted); Write neither uses nor updates it.
  uint16_t AttributeLength() const { return FAttributeLength; }
  void SetAttributeLength(uint16_t aValue) { FAttributeLength = aValue; }

  // The value bytes, without frame or padding.
  TlynBytes EncodeValue() const;
  // Appends the value bytes to aDest.
  virtual void EncodeValueTo(TlynBytes& aDest) const;
  // The number of bytes EncodeValue gives (the classes here compute it without encoding).
  virtual size_t ValueLength() const { return EncodeValue().size(); }
  // The value length rounded up to a multiple of 4.
  virtual uint16_t GetPaddedLength() const;

  // Reads the attribute whose frame starts at aOffset in the datagram Value and returns in
  // aOffset where the next attribute starts: after the announced value and its padding.
  // Raises ElynSTUNException when the frame or the announced value runs past the end of Value,
  // or the value is too short for the fields its class needs.
  virtual void Read(TlynByteView Value, int32_t& aOffset);
  // The same without raising: the failure is returned, and aOffset then stays where it was.
  TlynSTUN_ReadStatus Decode(TlynByteView Value, int32_t& aOffset);
  // The complete frame: type, length, value, padding.
  TlynBytes Write() const;
  // Appends the complete frame to aDest. Raises ElynSTUNException for a value over 65535 bytes.
  virtual void WriteTo(TlynBytes& aDest) const;

protected:
  // Decodes the value that starts at FOffset and ends at ValueEnd() (never beyond the datagram),
  // advancing FOffset past what it consumes. The base consumes nothing.
  virtual void DecodeValue(TlynByteView Value);
  void IncOffset(uint16_t Count) { FOffset += Count; }
  // End of the value being read (FOffset of its first byte + AttributeLength).
  int32_t ValueEnd() const { return FValueEnd; }
  int32_t ValueRemaining() const { return FValueEnd - FOffset; }
  // Whether aCount bytes of the value remain at FOffset; when not, the value is marked too
  // short (Decode then fails with "too short") and the decoder stops.
  bool RequireValue(int32_t aCount);

  // Keeps aBytes as the address in network order when it has 4 or 16 bytes, else none.
  void SetAddressBytes(TlynByteView aBytes);
  // FAddress from the kept bytes (SetAddress with bytes alone).
  void MakeAddressText() const;
  // Appends the address for FFamily (1: 4 bytes, 2: 16 bytes) XOR aMask (the cookie, then
  // aMaskTail for IPv6), from the kept bytes when they fit the family, else from the text.
  void AppendAddress(TlynBytes& aDest, uint32_t aMask, TlynByteView aMaskTail) const;
  // Reads the address for FFamily at FOffset (text and bytes, unmasked with aMask and
  // aMaskTail like AppendAddress) and advances past it; marks the value too short when it is.
  void ReadAddress(TlynByteView Value, uint32_t aMask, TlynByteView aMaskTail);

  mutable std::string FAddress;
  mutable bool FAddressTextPending = false; // FAddress is still to be made from the bytes
  uint8_t FAddressBytes[16] = {};
  uint8_t FAddressBytesLength = 0; // 0: only the text
  uint16_t FFamily = 0;
  uint16_t FPort = 0;
  TlynStunMessageAttribute FAttributeType = stmaMapped_None;
  uint16_t FAttributeLength = 0;
  int32_t FOffset = 0;

private:
  int32_t FFrameOffset = 0;
  int32_t FValueEnd = 0;
  bool FValueTooShort = false;
};

// Every code the table does not know; the reader drops these.
class TlynSTUN_Attribute_None : public TlynSTUN_Attribute {
public:
  TlynSTUN_Attribute_None() { FAttributeType = stmaMapped_None; }
};

// Address family: FAMILY (16 bits: 1 IPv4, 2 IPv6), port, then 4 or 16 address bytes. Other
// families carry family and port only.
class TlynSTUN_Attribute_MAPPED_ADDRESS : public TlynSTUN_Attribute {
public:
  TlynSTUN_Attribute_MAPPED_ADDRESS() { FAttributeType = stmaMapped_Address; }
  void EncodeValueTo(TlynBytes& aDest) const override;
  size_t ValueLength() const override;

protected:
  void DecodeValue(TlynByteView Value) override;
};

class TlynSTUN_Attribute_ALTERNATE_SERVER : public TlynSTUN_Attribute_MAPPED_ADDRESS {
public:
  TlynSTUN_Attribute_ALTERNATE_SERVER() { FAttributeType = stmaAlternate_Server; }
};
class TlynSTUN_Attribute_RESPONSE_ORIGIN : public TlynSTUN_Attribute_MAPPED_ADDRESS {
public:
  TlynSTUN_Attribute_RESPONSE_ORIGIN() { FAttributeType = stmaResponse_Origin; }
};
class TlynSTUN_Attribute_OTHER_ADDRESS : public TlynSTUN_Attribute_MAPPED_ADDRESS {
public:
  TlynSTUN_Attribute_OTHER_ADDRESS() { FAttributeType = stmaOther_Address; }
};
class TlynSTUN_Attribute_SOURCE_ADDRESS : public TlynSTUN_Attribute_MAPPED_ADDRESS {
public:
  TlynSTUN_Attribute_SOURCE_ADDRESS() { FAttributeType = stmaSource_Address; }
};
class TlynSTUN_Attribute_CHANGED_ADDRESS : public TlynSTUN_Attribute_MAPPED_ADDRESS {
public:
  TlynSTUN_Attribute_CHANGED_ADDRESS() { FAttributeType = stmaChanged_Address; }
};
// Coded exactly like an address.
class TlynSTUN_Attribute_Password_Algorithms : public TlynSTUN_Attribute_MAPPED_ADDRESS {
public:
  TlynSTUN_Attribute_Password_Algorithms() { FAttributeType = stmaPassword_Algorithms; }
};

// XOR-MAPPED-ADDRESS: port XOR 0x2112, IPv4 address XOR 0x2112A442, IPv6 address XOR the magic
// cookie followed by TransactionId. The reader gives it the message's transaction id; a
// composer sets it before writing.
class TlynSTUN_Attribute_XOR_MAPPED_ADDRESS : public TlynSTUN_Attribute {
public:
  TlynSTUN_Attribute_XOR_MAPPED_ADDRESS() { FAttributeType = stmaXOR_Mapped_Address; }
  const TlynBytes& TransactionId() const { return FTransactionId; }
  void SetTransactionId(TlynByteView aValue) {
    FTransactionId.assign(aValue.begin(), aValue.end());
  }
  void EncodeValueTo(TlynBytes& aDest) const override;
  size_t ValueLength() const override;

protected:
  void DecodeValue(TlynByteView Value) override;

private:
  TlynBytes FTransactionId;
};

// Text family: the value is the UTF-8 text, taken as it is (no string preparation). Each kind
// names the text after what it carries.
class TlynSTUN_TextAttribute : public TlynSTUN_Attribute {
public:
  void EncodeValueTo(TlynBytes& aDest) const override;
  size_t ValueLength() const override { return FText.size(); }
  // Appends aCount spaces to the text (for encodings whose values must fill whole words).
  void PadText(size_t aCount) { FText.append(aCount, ' '); }

protected:
  void DecodeValue(TlynByteView Value) override;

  std::string FText;
};

class TlynSTUN_Attribute_USERNAME : public TlynSTUN_TextAttribute {
public:
  TlynSTUN_Attribute_USERNAME() { FAttributeType = stmaUsername; }
  const std::string& Username() const { return FText; }
  void SetUsername(const std::string& aValue) { FText = aValue; }
};

class TlynSTUN_Attribute_REALM : public TlynSTUN_TextAttribute {
public:
  TlynSTUN_Attribute_REALM() { FAttributeType = stmaRealm; }
  const std::string& Realm() const { return FText; }
  void SetRealm(const std::string& aValue) { FText = aValue; }
};

class TlynSTUN_Attribute_NONCE : public TlynSTUN_TextAttribute {
public:
  TlynSTUN_Attribute_NONCE() { FAttributeType = stmaNonce; }
  const std::string& Nonce() const { return FText; }
  void SetNonce(const std::string& aValue) { FText = aValue; }
};

class TlynSTUN_Attribute_SOFTWARE : public TlynSTUN_TextAttribute {
public:
  TlynSTUN_Attribute_SOFTWARE() { FAttributeType = stmaSoftware; }
  const std::string& Software() const { return FText; }
  void SetSoftware(const std::string& aValue) { FText = aValue; }
};

class TlynSTUN_Attribute_Alternate_Domain : public TlynSTUN_TextAttribute {
public:
  TlynSTUN_Attribute_Alternate_Domain() { FAttributeType = stmaAlternate_Domain; }
  const std::string& Domain() const { return FText; }
  void SetDomain(const std::string& aValue) { FText = aValue; }
};

// ERROR-CODE: two zero bytes, the class (hundreds) in the low 3 bits of the next byte, the
// number (0-99) in the byte after it, then the reason phrase in UTF-8.
class TlynSTUN_Attribute_ERROR_CODE : public TlynSTUN_Attribute {
public:
  TlynSTUN_Attribute_ERROR_CODE() { FAttributeType = stmaError_Code; }
  uint16_t Code() const { return FCode; }
  void SetCode(uint16_t aValue) { FCode = aValue; }
  const std::string& Reason() const { return FReason; }
  void SetReason(const std::string& aValue) { FReason = aValue; }
  void EncodeValueTo(TlynBytes& aDest) const override;
  size_t ValueLength() const override { return 4 + FReason.size(); }

protected:
  void DecodeValue(TlynByteView Value) override;

private:
  uint16_t FCode = 0;
  std::string FReason;
};

// UNKNOWN-ATTRIBUTES: a list of 16-bit codes, written in ascending kind order.
class TlynSTUN_Attribute_UNKNOWN_ATTRIBUTES : public TlynSTUN_Attribute {
public:
  TlynSTUN_Attribute_UNKNOWN_ATTRIBUTES() { FAttributeType = stmaUnknown_Attributes; }
  TlynStunMessageAttributes UnknownAttributes() const { return FUnknownAttributes; }
  void SetUnknownAttributes(TlynStunMessageAttributes aValue) { FUnknownAttributes = aValue; }
  // Codes the codec has no kind for, written after those of UnknownAttributes.
  const std::vector<uint16_t>& UnknownCodes() const { return FUnknownCodes; }
  void SetUnknownCodes(std::vector<uint16_t> aValue) { FUnknownCodes = std::move(aValue); }
  void EncodeValueTo(TlynBytes& aDest) const override;
  size_t ValueLength() const override {
    return 2 * (size_t(FUnknownAttributes.Count()) + FUnknownCodes.size());
  }

protected:
  void DecodeValue(TlynByteView Value) override;

private:
  TlynStunMessageAttributes FUnknownAttributes;
  std::vector<uint16_t> FUnknownCodes;
};

// MESSAGE-INTEGRITY: the HMAC-SHA1 in PayLoad (20 zero bytes until the writer sets it). Key is
// never written; it holds the HMAC key while the message writer computes PayLoad.
class TlynSTUN_Attribute_MESSAGE_INTEGRITY : public TlynSTUN_Attribute {
public:
  TlynSTUN_Attribute_MESSAGE_INTEGRITY() : FPayLoad(cSHA1Size) {
    FAttributeType = stmaMesssage_Integrity;
  }
  const TlynBytes& Key() const { return FKey; }
  void SetKey(TlynByteView aValue) { FKey.assign(aValue.begin(), aValue.end()); }
  const TlynBytes& PayLoad() const { return FPayLoad; }
  void SetPayLoad(TlynByteView aValue) { FPayLoad.assign(aValue.begin(), aValue.end()); }
  void EncodeValueTo(TlynBytes& aDest) const override;
  size_t ValueLength() const override { return FPayLoad.size(); }

protected:
  void DecodeValue(TlynByteView Value) override;

private:
  TlynBytes FKey;
  TlynBytes FPayLoad;
};

// MESSAGE-INTEGRITY-SHA256: the same with HMAC-SHA256 (32 zero bytes after creation).
class TlynSTUN_Attribute_MESSAGE_INTEGRITY_SHA256 : public TlynSTUN_Attribute {
public:
  TlynSTUN_Attribute_MESSAGE_INTEGRITY_SHA256() : FPayLoad(cSHA256Size) {
    FAttributeType = stmaMesssage_Integrity_SHA256;
  }
  const TlynBytes& Key() const { return FKey; }
  void SetKey(TlynByteView aValue) { FKey.assign(aValue.begin(), aValue.end()); }
  const TlynBytes& PayLoad() const { return FPayLoad; }
  void SetPayLoad(TlynByteView aValue) { FPayLoad.assign(aValue.begin(), aValue.end()); }
  void EncodeValueTo(TlynBytes& aDest) const override;
  size_t ValueLength() const override { return FPayLoad.size(); }

protected:
  void DecodeValue(TlynByteView Value) override;

private:
  TlynBytes FKey;
  TlynBytes FPayLoad;
};

// FINGERPRINT: CRC-32 of the message before it, XOR 0x5354554E, big-endian.
class TlynSTUN_Attribute_FINGERPRINT : public TlynSTUN_Attribute {
public:
  TlynSTUN_Attribute_FINGERPRINT() { FAttributeType = stmaFingerprint; }
  uint32_t Fingerprint() const { return FFingerprint; }
  void SetFingerprint(uint32_t aValue) { FFingerprint = aValue; }
  void EncodeValueTo(TlynBytes& aDest) const override;
  size_t ValueLength() const override { return 4; }

protected:
  void DecodeValue(TlynByteView Value) override;

private:
  uint32_t FFingerprint = 0;
};

// CHANGE-REQUEST: a 32-bit word of flags asking the server to answer from its other address
// (cChangeIP) and/or its other port (cChangePort). A value shorter than 4 bytes reads as no
// flags, so a server that does not act on them keeps answering such requests.
class TlynSTUN_Attribute_CHANGE_REQUEST : public TlynSTUN_Attribute {
public:
  static constexpr uint32_t cChangeIP = 0x04;
  static constexpr uint32_t cChangePort = 0x02;

  TlynSTUN_Attribute_CHANGE_REQUEST() { FAttributeType = stmaChange_Request; }
  uint32_t Flags() const { return FFlags; }
  void SetFlags(uint32_t aValue) { FFlags = aValue; }
  void EncodeValueTo(TlynBytes& aDest) const override;
  size_t ValueLength() const override { return 4; }

protected:
  void DecodeValue(TlynByteView Value) override;

private:
  uint32_t FFlags = 0;
};

// RESPONSE-PORT: the port the answer is to be sent to, in Port. Written as the port and two
// zero bytes; read from a value of 2 bytes or more, because peers send both forms. A shorter
// value reads as port 0 (none).
class TlynSTUN_Attribute_RESPONSE_PORT : public TlynSTUN_Attribute {
public:
  TlynSTUN_Attribute_RESPONSE_PORT() { FAttributeType = stmaResponse_Port; }
  void EncodeValueTo(TlynBytes& aDest) const override;
  size_t ValueLength() const override { return 4; }

protected:
  void DecodeValue(TlynByteView Value) override;
};

// PADDING: PaddingLength zero bytes that make a message larger. A read value is skipped; its
// length is AttributeLength.
class TlynSTUN_Attribute_PADDING : public TlynSTUN_Attribute {
public:
  TlynSTUN_Attribute_PADDING() { FAttributeType = stmaPadding; }
  uint16_t PaddingLength() const { return FPaddingLength; }
  void SetPaddingLength(uint16_t aValue) { FPaddingLength = aValue; }
  void EncodeValueTo(TlynBytes& aDest) const override;
  size_t ValueLength() const override { return FPaddingLength; }

private:
  uint16_t FPaddingLength = 0;
};

// Attributes whose value is neither kept nor written: only their presence counts.
class TlynSTUN_Attribute_CACHE_TIMEOUT : public TlynSTUN_Attribute {
public:
  TlynSTUN_Attribute_CACHE_TIMEOUT() { FAttributeType = stmaCache_Timeout; }
};
class TlynSTUN_Attribute_Password_Algorithm : public TlynSTUN_Attribute {
public:
  TlynSTUN_Attribute_Password_Algorithm() { FAttributeType = stmaPassword_Algorithm; }
};
class TlynSTUN_Attribute_Userhash : public TlynSTUN_Attribute {
public:
  TlynSTUN_Attribute_Userhash() { FAttributeType = stmaUserhash; }
};

// ---- Attribute list --------------------------------------------------------------------------

// The attributes of one message in insertion order. The list owns what it holds and destroys
// it, first to last, when it is destroyed or cleared; Extract hands one back to the caller.
class TlynSTUN_AttributeList : public TObject {
public:
  TlynSTUN_AttributeList() = default;
  static void* operator new(size_t aSize) { return AllocateCodecObject(aSize); }
  static void operator delete(void* aBlock, size_t aSize) noexcept {
    FreeCodecObject(aBlock, aSize);
  }
  TlynSTUN_AttributeList(const TlynSTUN_AttributeList&) = delete;
  TlynSTUN_AttributeList& operator=(const TlynSTUN_AttributeList&) = delete;
  ~TlynSTUN_AttributeList() override;

  int Count() const { return static_cast<int>(FItems.size()); }
  // Raises EListError "List index out of bounds (%d)" for an index outside 0..Count-1.
  TlynSTUN_Attribute* Items(int Index) const;
  TlynSTUN_Attribute* operator[](int Index) const { return Items(Index); }
  // Appends and takes ownership; returns the index. Raises EArgumentException for nullptr.
  int Add(TlynSTUN_Attribute* aItem);
  template <class T> T* Add(std::unique_ptr<T> aItem) {
    T* item = aItem.get();
    Add(static_cast<TlynSTUN_Attribute*>(aItem.release()));
    return item;
  }
  // Removes the entry without destroying the attribute; the caller owns it.
  std::unique_ptr<TlynSTUN_Attribute> Extract(int Index);
  // Destroys every attribute, first to last, and empties the list.
  void Clear();

  // The first attribute of the kind, nullptr when there is none.
  TlynSTUN_Attribute* GetAttribute(TlynStunMessageAttribute aType) const;
  // The same, as its class (nullptr when absent or of another class).
  template <class T> T* GetAttributeAs(TlynStunMessageAttribute aType) const {
    return dynamic_cast<T*>(GetAttribute(aType));
  }

  // Every attribute's frame, in list order.
  TlynBytes Write() const;
  void WriteTo(TlynBytes& aDest) const;
  // Sum of the frame sizes (4 + padded value length per attribute).
  size_t FramesLength() const;

  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

private:
  std::vector<TlynSTUN_Attribute*> FItems;
};

// ---- Message ---------------------------------------------------------------------------------

// One STUN message: a header, an attribute list and the verdicts on FINGERPRINT and
// MESSAGE-INTEGRITY. Made for one datagram and read or written once.
//
// Reading: set OnRequestMessageIntegrityPassword (or OnRequestMessageIntegrityKey), call Read,
// then look at Fingerprint, MessageIntegrity, Header and Attributes.
// Writing: set the header's class, method, transaction id and cookie, append attributes, set
// Fingerprint (stfsFingerprintValid appends the integrity attributes the Credentials ask for
// and a FINGERPRINT) and call Write.
class TlynSTUN_Message : public TObject {
public:
  TlynSTUN_Message();
  TlynSTUN_Message(const TlynSTUN_Message&) = delete;
  TlynSTUN_Message& operator=(const TlynSTUN_Message&) = delete;
  ~TlynSTUN_Message() override;

  // Both are created on first access and owned by the message.
  TlynSTUN_AttributeList* Attributes() const;
  TlynSTUN_Header* Header() const;

  // On a message that was read: the verdict (stfsNone without FINGERPRINT). On a message to be
  // written: stfsFingerprintValid orders integrity attributes and a FINGERPRINT.
  TlynStunFingerprintState Fingerprint() const { return FFingerprint; }
  void SetFingerprint(TlynStunFingerprintState aValue) { FFingerprint = aValue; }
  TlynStunCredentials Credentials() const { return FCredentials; }
  void SetCredentials(TlynStunCredentials aValue) { FCredentials = aValue; }
  // The verdict on the integrity attributes read (the last one checked decides).
  TlynStunMessageIntegrityState MessageIntegrity() const { return FMessageIntegrity; }
  void SetMessageIntegrity(TlynStunMessageIntegrityState aValue) { FMessageIntegrity = aValue; }
  // Never changed by the codec.
  TlynStunMessageIntegrityState MessageIntegritySHA256() const { return FMessageIntegritySHA256; }
  void SetMessageIntegritySHA256(TlynStunMessageIntegrityState aValue) {
    FMessageIntegritySHA256 = aValue;
  }
  // Inputs of Write (Read never sets them).
  const std::string& Nonce() const { return FNonce; }
  void SetNonce(const std::string& aValue) { FNonce = aValue; }
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& aValue) { FPassword = aValue; }
  const std::string& Realm() const { return FRealm; }
  void SetRealm(const std::string& aValue) { FRealm = aValue; }
  const std::string& Username() const { return FUsername; }
  void SetUsername(const std::string& aValue) { FUsername = aValue; }
  // On a request a server received: the transport it came on (trpUDP, trpTCP, trpTLS), which the
  // request events read from it; trpUndefined on any other message. Read never sets it.
  TwsTransport Transport() const { return FTransport; }
  void SetTransport(TwsTransport aValue) { FTransport = aValue; }

  // On a message that was read: the comprehension-required codes (below 0x8000) the codec has no
  // kind for, in the order they came, each once; those after a MESSAGE-INTEGRITY do not count.
  const std::vector<uint16_t>& UnknownRequired() const { return FUnknownRequired; }
  // On a message that was read: the HMAC key that verified its MESSAGE-INTEGRITY, and the one
  // that verified its MESSAGE-INTEGRITY-SHA256; empty where there was none or it failed.
  const TlynBytes& IntegrityKey() const { return FIntegrityKey; }
  const TlynBytes& IntegrityKeySHA256() const { return FIntegrityKeySHA256; }
  // On a message to be written, a response to an authenticated request: Write signs it with
  // MESSAGE-INTEGRITY under aKey and with MESSAGE-INTEGRITY-SHA256 under aKeySHA256 (each only
  // when not empty), before any FINGERPRINT, and adds no credential attributes.
  void SetSigningKeys(const TlynBytes& aKey, const TlynBytes& aKeySHA256) {
    FSigningKey = aKey;
    FSigningKeySHA256 = aKeySHA256;
  }

  // Raised inside Read, in the reading thread, once per integrity attribute checked. A password
  // left empty means the user is not known: no key is derived from it and the check fails.
  TlynSTUNRequestMessageIntegrityKeyEvent OnRequestMessageIntegrityKey;
  TlynSTUNRequestMessageIntegrityPasswordEvent OnRequestMessageIntegrityPassword;

  // Reads a datagram: the header, then every attribute to the end of the datagram. Raises
  // ElynSTUNException for fewer than 20 bytes and for an attribute that runs past the end;
  // attributes and verdicts gathered before stay.
  void Read(TlynByteView Bytes);
  // The same without raising: what Read would raise for is returned (the datagram path reads
  // this way, so that a bad datagram is a result and not an exception).
  TlynSTUN_ReadStatus Decode(TlynByteView Bytes);
  // Completes (see Fingerprint) and serialises the message.
  TlynBytes Write();

protected:
  TlynSTUN_ReadStatus DoReadHeader(TlynByteView Bytes);
  TlynSTUN_ReadStatus DoReadAttributes(TlynByteView Bytes);
  bool DoValidateFingerprint(const TlynSTUN_Attribute_FINGERPRINT* Attribute, TlynByteView Bytes);
  // Checks the integrity attribute whose frame starts at aFrameOffset of Bytes: the HMAC covers
  // the bytes before it, with the length field counting up to the end of the attribute.
  void DoValidateMessageIntegrity(const TlynSTUN_Attribute* Attribute, TlynByteView Bytes,
                                  int32_t aFrameOffset);
  // Header.MessageLength := the frames of the attribute list. Raises ElynSTUNException when
  // they exceed 65535 bytes.
  void DoMessageLength();
  // The write steps. aBytes holds the message serialised so far (empty: not yet serialised);
  // each step appends its attribute to the list and its frame to aBytes, so the message is
  // serialised once however many integrity values are computed over it.
  void DoMessageIntegrity(TlynBytes& aBytes);
  // Appends the response signatures of SetSigningKeys.
  void DoSign(TlynBytes& aBytes);
  void DoFingerprint(TlynBytes& aBytes);
  // Header bytes followed by the attribute frames, with no length or integrity work.
  virtual TlynBytes DoWrite();

private:
  // Brings the length field of serialised bytes up to the header's MessageLength, or
  // serialises the message when aBytes is still empty.
  void SyncWritten(TlynBytes& aBytes);
  // Appends one integrity attribute, computed over aBytes with aKey and counted in the length.
  void AppendIntegrity(TlynBytes& aBytes, const TlynBytes& aKey, bool aSHA256);

  mutable std::unique_ptr<TlynSTUN_AttributeList> FAttributes;
  TlynStunFingerprintState FFingerprint = stfsNone;
  TlynStunCredentials FCredentials = stauNone;
  mutable std::unique_ptr<TlynSTUN_Header> FHeader;
  TlynStunMessageIntegrityState FMessageIntegrity = stisNone;
  TlynStunMessageIntegrityState FMessageIntegritySHA256 = stisNone;
  std::string FNonce;
  std::string FPassword;
  std::string FRealm;
  std::string FUsername;
  TwsTransport FTransport = trpUndefined;
  std::vector<uint16_t> FUnknownRequired;
  TlynBytes FIntegrityKey;
  TlynBytes FIntegrityKeySHA256;
  TlynBytes FSigningKey;
  TlynBytes FSigningKeySHA256;
};

// ---- Options and component bases ------------------------------------------------------------

// What a STUN component adds to its answers: a FINGERPRINT and a SOFTWARE text.
class TlynSTUN_Options : public TlynOptionsPersistent {
public:
  TlynSTUN_Options() = default;
  // Copies both switches from another TlynSTUN_Options; anything else raises EConvertError.
  void Assign(const TPersistent* Source) override;

  bool Fingerprint() const { return FFingerprint; }
  void SetFingerprint(bool aValue) {
    FFingerprint = aValue;
    Changed();
  }
  bool Software() const { return FSoftware; }
  void SetSoftware(bool aValue) {
    FSoftware = aValue;
    Changed();
  }

private:
  bool FFingerprint = false;
  bool FSoftware = true;
};

// The log-file options of STUN components.
class TlynSTUNLogFile : public TlynSocketLogFile {
public:
  TlynSTUNLogFile() = default;
};

// Base of the STUN components.
class TlynSTUN_Component : public TlynComponent_Base {
public:
  explicit TlynSTUN_Component(TComponent* AOwner = nullptr) : TlynComponent_Base(AOwner) {}
};

} // namespace lyn
