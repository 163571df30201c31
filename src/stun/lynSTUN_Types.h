// The STUN codec's vocabulary: message class and method, the verdicts on FINGERPRINT and
// MESSAGE-INTEGRITY, nonce states, credential kinds, the attribute kinds and their set type.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace lyn {

// Ordinal = the 2-bit class of the message type word.
enum TlynStunMessageClass : uint8_t {
  stmcRequest,
  stmcIndication,
  stmcResponseSuccess,
  stmcResponseError
};

// Ordinal = the 12-bit method number.
enum TlynStunMessageMethod : uint8_t { stmmUnknown, stmmBinding };

enum TlynStunFingerprintState : uint8_t { stfsNone, stfsFingerprintValid, stfsFingerprintInvalid };

enum TlynStunMessageIntegrityState : uint8_t {
  stisNone,
  stisMessageIntegrityValid,
  stisMessageIntegrityInvalid,
  // The attributes the key needs were missing and no key event was assigned.
  stisMessageIntegrityInvalidRequest
};

enum TlynStunNonceState : uint8_t { stnsNonceUnknown, stnsNonceValid, stnsNonceStaled };

enum TlynStunCredentials : uint8_t { stauNone, stauShortTermCredential, stauLongTermCredential };

// Attribute kinds; the wire codes are in lynSTUN_Classes (GetAttributeCode / GetAttributeType).
enum TlynStunMessageAttribute : uint8_t {
  stmaMapped_None,
  stmaMapped_Address,
  stmaXOR_Mapped_Address,
  stmaUsername,
  stmaMesssage_Integrity,
  stmaFingerprint,
  stmaError_Code,
  stmaRealm,
  stmaNonce,
  stmaUnknown_Attributes,
  stmaSoftware,
  stmaAlternate_Server,
  stmaChange_Request,
  stmaResponse_Port,
  stmaPadding,
  stmaCache_Timeout,
  stmaResponse_Origin,
  stmaOther_Address,
  stmaSource_Address,
  stmaChanged_Address,
  stmaMesssage_Integrity_SHA256,
  stmaPassword_Algorithm,
  stmaUserhash,
  stmaPassword_Algorithms,
  stmaAlternate_Domain
};

inline constexpr int cStunMessageAttributeCount = stmaAlternate_Domain + 1;

// A set of attribute kinds in 32 bits (bit n = ordinal n).
class TlynStunMessageAttributes {
public:
  constexpr TlynStunMessageAttributes() = default;
  constexpr TlynStunMessageAttributes(std::initializer_list<TlynStunMessageAttribute> aKinds) {
    for (TlynStunMessageAttribute k : aKinds)
      Include(k);
  }
  static constexpr TlynStunMessageAttributes FromBits(uint32_t aBits) {
    TlynStunMessageAttributes s;
    s.FBits = aBits & cAllBits;
    return s;
  }

  constexpr bool Contains(TlynStunMessageAttribute aKind) const {
    return (FBits & Bit(aKind)) != 0;
  }
  constexpr void Include(TlynStunMessageAttribute aKind) { FBits |= Bit(aKind); }
  constexpr void Exclude(TlynStunMessageAttribute aKind) { FBits &= ~Bit(aKind); }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr uint32_t Bits() const { return FBits; }
  constexpr int Count() const {
    int n = 0;
    for (uint32_t b = FBits; b != 0; b &= b - 1)
      ++n;
    return n;
  }

  constexpr TlynStunMessageAttributes& operator+=(TlynStunMessageAttribute aKind) {
    Include(aKind);
    return *this;
  }
  constexpr TlynStunMessageAttributes& operator-=(TlynStunMessageAttribute aKind) {
    Exclude(aKind);
    return *this;
  }
  friend constexpr TlynStunMessageAttributes operator+(TlynStunMessageAttributes aLeft,
                                                       TlynStunMessageAttributes aRight) {
    return FromBits(aLeft.FBits | aRight.FBits);
  }
  friend constexpr TlynStunMessageAttributes operator*(TlynStunMessageAttributes aLeft,
                                                       TlynStunMessageAttributes aRight) {
    return FromBits(aLeft.FBits & aRight.FBits);
  }
  friend constexpr bool operator==(TlynStunMessageAttributes, TlynStunMessageAttributes) = default;

private:
  static constexpr uint32_t cAllBits = (1u << cStunMessageAttributeCount) - 1;
  static constexpr uint32_t Bit(TlynStunMessageAttribute aKind) {
    return 1u << static_cast<unsigned>(aKind);
  }
  uint32_t FBits = 0;
};

} // namespace lyn
