// TlynSTUN_Message: the read walk with its FINGERPRINT and MESSAGE-INTEGRITY checks, and the
// write sequence that appends the integrity attributes and the FINGERPRINT.
#include "lynSTUN_Classes.h"

#include <algorithm>
#include <climits>

namespace lyn {

namespace {

// The header's length field is 16 bits, so every length check below compares against this bound.
constexpr size_t cMaxMessageLength = 0xFFFF;

// Gives the MAC bytes of either integrity attribute kind. Any other attribute gets a shared empty
// buffer, so the caller's size check rejects it. The buffer is static so the returned reference
// stays valid.
const TlynBytes& PayLoadOf(const TlynSTUN_Attribute* aAttribute) {
  static const TlynBytes empty;
  if (const auto* mi = dynamic_cast<const TlynSTUN_Attribute_MESSAGE_INTEGRITY*>(aAttribute))
    return mi->PayLoad();
  if (const auto* mi = dynamic_cast<const TlynSTUN_Attribute_MESSAGE_INTEGRITY_SHA256*>(aAttribute))
    return mi->PayLoad();
  return empty;
}

} // namespace

// Joins the three parts with colons and returns the MD5 of those bytes, for example "u", "r", "p"
// becomes MD5("u:r:p"). The reserve adds 2 for the colons.
TlynBytes LongTermCredentialKey(const std::string& aUsername, const std::string& aRealm,
                                const std::string& aPassword) {
  std::string text;
  text.reserve(aUsername.size() + aRealm.size() + aPassword.size() + 2);
  text.append(aUsername).append(1, ':').append(aRealm).append(1, ':').append(aPassword);
  return GetMD5(TlynByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TlynSTUN_Message::TlynSTUN_Message() = default;

TlynSTUN_Message::~TlynSTUN_Message() {
  FHeader.reset();
  FAttributes.reset();
}

// Created on first use even through a const method, so callers never get null. The pointer stays
// owned by the message.
TlynSTUN_AttributeList* TlynSTUN_Message::Attributes() const {
  if (!FAttributes) FAttributes = std::make_unique<TlynSTUN_AttributeList>();
  return FAttributes.get();
}

TlynSTUN_Header* TlynSTUN_Message::Header() const {
  if (!FHeader) FHeader = std::make_unique<TlynSTUN_Header>();
  return FHeader.get();
}

// ---- Reading ---------------------------------------------------------------------------------

void TlynSTUN_Message::Read(TlynByteView Bytes) {
  // Decode is the route that does not throw. Read turns a failed status into an exception carrying
  // its message.
  const TlynSTUN_ReadStatus status = Decode(Bytes);
  if (!status.Ok()) throw ElynSTUNException(status.Message());
}

TlynSTUN_ReadStatus TlynSTUN_Message::Decode(TlynByteView Bytes) {
  // Attributes are read only after the header decodes, because XOR-MAPPED-ADDRESS takes its
  // transaction id from the header.
  TlynSTUN_ReadStatus status = DoReadHeader(Bytes);
  if (status.Ok()) status = DoReadAttributes(Bytes);
  return status;
}

TlynSTUN_ReadStatus TlynSTUN_Message::DoReadHeader(TlynByteView Bytes) {
  return Header()->Decode(Bytes) ? TlynSTUN_ReadStatus() : TlynSTUN_ReadStatus::Header();
}

TlynSTUN_ReadStatus TlynSTUN_Message::DoReadAttributes(TlynByteView Bytes) {
  // Positions are int32_t, so a datagram beyond INT32_MAX is refused as truncated before the cast.
  if (Bytes.size() > size_t(INT32_MAX)) return TlynSTUN_ReadStatus::Truncated(0, INT32_MAX);
  const int32_t size = static_cast<int32_t>(Bytes.size());
  // Attributes start right after the 20-byte header.
  int32_t pos = static_cast<int32_t>(cSTUN_HeaderSize);
  bool integritySeen = false;
  // Until the end of the datagram (not of the announced length), while two bytes remain.
  while (pos < size - 1) {
    // The offset of the attribute's type word, which the integrity check uses as the end of the
    // bytes its HMAC covers.
    const int32_t frame = pos;
    // Peeks at the type without moving pos. The walk advances only through each Decode, which must
    // move pos past the frame.
    const TlynStunMessageAttribute type = GetAttributeType(BytesToWord(Bytes, pos));
    if (type == stmaMapped_None) {
      // Unknown codes are dropped; reading the frame still checks it lies within the datagram.
      // A comprehension-required one is remembered, so that the server can refuse the request.
      const uint16_t code = BytesToWord(Bytes, pos);
      TlynSTUN_Attribute_None skipped;
      const TlynSTUN_ReadStatus status = skipped.Decode(Bytes, pos);
      if (!status.Ok()) return status;
      // Codes below 0x8000 are comprehension-required. Each is recorded once, and only before a
      // MESSAGE-INTEGRITY. For example 0x0024 seen twice gives one entry, and 0xC001 is never
      // kept.
      if (code < 0x8000 && !integritySeen &&
          std::find(FUnknownRequired.begin(), FUnknownRequired.end(), code) ==
              FUnknownRequired.end())
        FUnknownRequired.push_back(code);
      continue;
    }
    // GetAttributeClass yields a factory, called here for a fresh attribute of the kind.
    std::unique_ptr<TlynSTUN_Attribute> attribute = GetAttributeClass(type)();
    // The cast relies on the factory making this class. The transaction id must be set before
    // Decode so the value can be unmasked.
    if (type == stmaXOR_Mapped_Address)
      static_cast<TlynSTUN_Attribute_XOR_MAPPED_ADDRESS*>(attribute.get())
          ->SetTransactionId(Header()->TransactionId());
    // A decode error ends the whole read. Attributes kept so far stay in the list.
    const TlynSTUN_ReadStatus status = attribute->Decode(Bytes, pos);
    if (!status.Ok()) return status;

    // After a MESSAGE-INTEGRITY only FINGERPRINT and MESSAGE-INTEGRITY-SHA256 count.
    if (!(type == stmaFingerprint || !integritySeen || type == stmaMesssage_Integrity_SHA256))
      continue;
    // Attributes dropped by the filter above were still decoded, so their bounds were checked. Add
    // takes ownership and returns the stored attribute.
    const TlynSTUN_Attribute* kept = Attributes()->Add(std::move(attribute));
    // Each validation overwrites FMessageIntegrity, so the last integrity attribute kept decides
    // the verdict. A second MESSAGE-INTEGRITY is already dropped by the filter.
    if (type == stmaMesssage_Integrity) {
      integritySeen = true;
      DoValidateMessageIntegrity(kept, Bytes, frame);
    } else if (type == stmaMesssage_Integrity_SHA256) {
      DoValidateMessageIntegrity(kept, Bytes, frame);
    } else if (type == stmaFingerprint) {
      // The check uses the datagram's last 8 bytes, wherever this attribute lay.
      FFingerprint =
          DoValidateFingerprint(static_cast<const TlynSTUN_Attribute_FINGERPRINT*>(kept), Bytes)
              ? stfsFingerprintValid
              : stfsFingerprintInvalid;
    }
  }
  // Success here says nothing of integrity or fingerprint; those verdicts are left in
  // FMessageIntegrity and FFingerprint.
  return TlynSTUN_ReadStatus();
}

bool TlynSTUN_Message::DoValidateFingerprint(const TlynSTUN_Attribute_FINGERPRINT* Attribute,
                                             TlynByteView Bytes) {
  // A FINGERPRINT is the last 8 bytes of the datagram; the length field counts it already.
  if (Bytes.size() < 8) return false;
  // The CRC covers everything before the last 8 bytes. For a 28-byte datagram (header plus
  // FINGERPRINT) that is the 20 header bytes, and the result is XORed with 0x5354554E before
  // comparison.
  const uint32_t crc = GetCRC32(Bytes.first(Bytes.size() - 8)) ^ cSTUN_FingerprintXor;
  return crc == Attribute->Fingerprint();
}

// The key comes from OnRequestMessageIntegrityKey when assigned. Otherwise it is derived from
// USERNAME (plus REALM and NONCE for MESSAGE-INTEGRITY) and the password the application returns.
void TlynSTUN_Message::DoValidateMessageIntegrity(const TlynSTUN_Attribute* Attribute,
                                                  TlynByteView Bytes, int32_t aFrameOffset) {
  // Set first so that every early return leaves a failure. Only the two missing-attribute cases
  // report InvalidRequest.
  FMessageIntegrity = stisMessageIntegrityInvalid;
  const bool sha256 = Attribute->AttributeType() == stmaMesssage_Integrity_SHA256;

  TlynBytes key;
  if (OnRequestMessageIntegrityKey) {
    // The application's key, looked up by transaction id, bypasses all attribute checks.
    OnRequestMessageIntegrityKey(this, Header()->TransactionIdString(), key);
  } else {
    // Only attributes already in the list are found. Since everything after MESSAGE-INTEGRITY is
    // dropped, USERNAME must come before it.
    const auto* user = Attributes()->GetAttributeAs<TlynSTUN_Attribute_USERNAME>(stmaUsername);
    if (!user) {
      FMessageIntegrity = stisMessageIntegrityInvalidRequest;
      return;
    }
    std::string realm;
    // The SHA-256 route keys with the password alone, so REALM is not needed and an empty realm
    // goes to the password event.
    if (!sha256) {
      // The nonce takes no part in the key, but a long-term request without one is malformed.
      const auto* realmAttribute =
          Attributes()->GetAttributeAs<TlynSTUN_Attribute_REALM>(stmaRealm);
      if (!realmAttribute || !Attributes()->GetAttribute(stmaNonce)) {
        FMessageIntegrity = stisMessageIntegrityInvalidRequest;
        return;
      }
      realm = realmAttribute->Realm();
    }
    std::string password;
    // Without the event the password stays empty, and the verdict stays Invalid.
    if (OnRequestMessageIntegrityPassword)
      OnRequestMessageIntegrityPassword(this, user->Username(), realm, password);
    // No password is no user: a key derived from the empty password would let anybody in under
    // any name the application does not know.
    if (password.empty()) return;
    key = sha256 ? StringToUTF8Bytes(password)
                 : LongTermCredentialKey(user->Username(), realm, password);
  }
  // An empty key never verifies, whichever SHA-256 route would compute the HMAC.
  if (key.empty()) return;

  const size_t macSize = sha256 ? cSHA256Size : cSHA1Size;
  const TlynBytes& payLoad = PayLoadOf(Attribute);
  // A shorter payload fails. A longer one is compared by its first macSize bytes only.
  if (payLoad.size() < macSize) return;

  // The HMAC covers the message before the integrity attribute, where it actually lies, with
  // the length field counting up to the end of that attribute.
  const size_t frameEnd =
      size_t(aFrameOffset) + 4 + ((size_t(Attribute->AttributeLength()) + 3) & ~size_t(3));
  const size_t lengthField = frameEnd - cSTUN_HeaderSize;
  const uint8_t length[2] = {static_cast<uint8_t>(lengthField >> 8),
                             static_cast<uint8_t>(lengthField)};
  // The covered bytes are the type word, the substituted length, then the cookie, the transaction
  // id and the attributes before the frame. The received length word is skipped because it may
  // also count a following FINGERPRINT.
  const TlynByteParts covered = {Bytes.first(2), TlynByteView(length, 2),
                                 Bytes.subspan(4, size_t(aFrameOffset) - 4)};
  bool equal;
  if (sha256) {
    uint8_t mac[cSHA256Size];
    ComputeHMACSHA256(key, covered, mac);
    equal = ConstantTimeEquals(TlynByteView(payLoad).first(macSize), mac);
  } else {
    uint8_t mac[cSHA1Size];
    ComputeHMACSHA1(key, covered, mac);
    equal = ConstantTimeEquals(TlynByteView(payLoad).first(macSize), mac);
  }
  if (!equal) return;
  // The key is stored only on success, in the field of its kind. It is moved, so the local is left
  // empty.
  FMessageIntegrity = stisMessageIntegrityValid;
  (sha256 ? FIntegrityKeySHA256 : FIntegrityKey) = std::move(key);
}

// ---- Writing ---------------------------------------------------------------------------------

TlynBytes TlynSTUN_Message::Write() {
  // On write, stfsFingerprintValid asks for a FINGERPRINT to be appended. Without it and without a
  // signing key, the message is serialised as it stands.
  const bool signs = !FSigningKey.empty() || !FSigningKeySHA256.empty();
  if (FFingerprint != stfsFingerprintValid && !signs) return DoWrite();
  TlynBytes bytes;
  // Signing keys take precedence. Credentials are used only when neither signing key is set.
  if (signs)
    DoSign(bytes);
  else if (FCredentials == stauShortTermCredential || FCredentials == stauLongTermCredential)
    DoMessageIntegrity(bytes);
  // When neither step ran, bytes is still empty here. DoFingerprint's SyncWritten then serialises
  // the message.
  if (FFingerprint != stfsFingerprintValid) return bytes;
  // The length is recomputed to include any integrity attributes, checked against the 8-byte
  // FINGERPRINT frame, then raised by 8. This way the bytes the CRC covers already count the
  // FINGERPRINT.
  DoMessageLength();
  if (Header()->MessageLength() > cMaxMessageLength - 8)
    throw ElynSTUNException(
        Format(rsSTUNMessageTooLong, static_cast<int>(Header()->MessageLength()) + 8));
  Header()->SetMessageLength(static_cast<uint16_t>(Header()->MessageLength() + 8));
  DoFingerprint(bytes);
  return bytes;
}

// The header length becomes the summed frame length of all attributes. It throws above 0xFFFF.
void TlynSTUN_Message::DoMessageLength() {
  const size_t length = Attributes()->FramesLength();
  if (length > cMaxMessageLength)
    throw ElynSTUNException(Format(rsSTUNMessageTooLong, static_cast<int>(length)));
  Header()->SetMessageLength(static_cast<uint16_t>(length));
}

// The first call serialises the whole message. Later calls only patch the length word at bytes
// 2–3, since each appended attribute writes itself straight onto aBytes.
void TlynSTUN_Message::SyncWritten(TlynBytes& aBytes) {
  if (aBytes.empty())
    aBytes = DoWrite();
  else
    PutWord(aBytes, 2, Header()->MessageLength());
}

// USERNAME, and for long-term REALM and NONCE, are added before the integrity attribute so the
// HMAC covers them. Short-term appends SHA-1 then SHA-256 with the same key; long-term appends
// SHA-1 only.
void TlynSTUN_Message::DoMessageIntegrity(TlynBytes& aBytes) {
  const bool shortTerm = FCredentials == stauShortTermCredential;
  auto* user = Attributes()->Add(std::make_unique<TlynSTUN_Attribute_USERNAME>());
  user->SetUsername(FUsername);
  // Short-term credentials key the HMAC with the password itself, long-term ones with the MD5
  // of "user:realm:password".
  TlynBytes key;
  if (shortTerm) {
    key = StringToUTF8Bytes(FPassword);
  } else {
    Attributes()->Add(std::make_unique<TlynSTUN_Attribute_REALM>())->SetRealm(FRealm);
    Attributes()->Add(std::make_unique<TlynSTUN_Attribute_NONCE>())->SetNonce(FNonce);
    key = LongTermCredentialKey(FUsername, FRealm, FPassword);
  }

  AppendIntegrity(aBytes, key, false);
  if (shortTerm) AppendIntegrity(aBytes, key, true);
}

void TlynSTUN_Message::DoSign(TlynBytes& aBytes) {
  // SHA-1 goes first, so the SHA-256 HMAC covers the SHA-1 attribute.
  if (!FSigningKey.empty()) AppendIntegrity(aBytes, FSigningKey, false);
  if (!FSigningKeySHA256.empty()) AppendIntegrity(aBytes, FSigningKeySHA256, true);
  if (aBytes.empty()) aBytes = DoWrite();
}

void TlynSTUN_Message::AppendIntegrity(TlynBytes& aBytes, const TlynBytes& aKey, bool aSHA256) {
  // A frame is the 4-byte type and length plus the digest. The length is raised by it before
  // serialising, so the HMAC sees a length counting to this attribute's end. For example, 12 bytes
  // of attributes plus a SHA-1 frame give 36.
  const size_t frame = 4 + (aSHA256 ? cSHA256Size : cSHA1Size);
  DoMessageLength();
  if (Header()->MessageLength() > cMaxMessageLength - frame)
    throw ElynSTUNException(
        Format(rsSTUNMessageTooLong, static_cast<int>(Header()->MessageLength() + frame)));
  Header()->SetMessageLength(static_cast<uint16_t>(Header()->MessageLength() + frame));
  SyncWritten(aBytes);
  if (aSHA256) {
    auto integrity = std::make_unique<TlynSTUN_Attribute_MESSAGE_INTEGRITY_SHA256>();
    integrity->SetKey(aKey);
    uint8_t mac[cSHA256Size];
    // The HMAC covers every byte written so far. The attribute is then added to the list and
    // appended to those bytes.
    ComputeHMACSHA256(aKey, {TlynByteView(aBytes)}, mac);
    integrity->SetPayLoad(mac);
    Attributes()->Add(std::move(integrity))->WriteTo(aBytes);
  } else {
    auto integrity = std::make_unique<TlynSTUN_Attribute_MESSAGE_INTEGRITY>();
    integrity->SetKey(aKey);
    uint8_t mac[cSHA1Size];
    ComputeHMACSHA1(aKey, {TlynByteView(aBytes)}, mac);
    integrity->SetPayLoad(mac);
    Attributes()->Add(std::move(integrity))->WriteTo(aBytes);
  }
}

void TlynSTUN_Message::DoFingerprint(TlynBytes& aBytes) {
  SyncWritten(aBytes);
  auto fingerprint = std::make_unique<TlynSTUN_Attribute_FINGERPRINT>();
  // Write has already raised the length by 8, so the CRC sees the final length field.
  fingerprint->SetFingerprint(GetCRC32(aBytes) ^ cSTUN_FingerprintXor);
  Attributes()->Add(std::move(fingerprint))->WriteTo(aBytes);
}

// The reserve adds 24 for a SHA-1 frame (4+20), 36 for a SHA-256 frame (4+32) and 8 for the
// FINGERPRINT.
TlynBytes TlynSTUN_Message::DoWrite() {
  TlynBytes bytes;
  // Room for the integrity attributes and the FINGERPRINT the writer may still append.
  bytes.reserve(cSTUN_HeaderSize + Attributes()->FramesLength() + 24 + 36 + 8);
  Header()->WriteTo(bytes);
  Attributes()->WriteTo(bytes);
  return bytes;
}

} // namespace lyn
