/*
 * Issues and checks nonces that hold their own expiry. A nonce is the expiry as 8 upper-case hex
 * digits, followed by the first 12 bytes of an HMAC-SHA256 in hex. The HMAC covers the expiry
 * text, the realm and the client address. AddNonce keys it with the first configured secret.
 * GetNonceState recomputes it with each secret and only then reads the expiry. With no secrets, a
 * random secret made in the constructor is used instead, so only this instance accepts those
 * nonces. Subclasses may override GetUnixTime to change the clock.
 */
#include "lynSTUN_StatelessNonce.h"

#include "lynBase_Helpers.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

namespace lyn {

namespace {

constexpr size_t cExpiryDigits = 8;
constexpr size_t cMacBytes = 12;
// 8 + 2 × 12 = 32 characters.
constexpr size_t cNonceLength = cExpiryDigits + 2 * cMacBytes;

// Upper case, two digits per byte, high nibble first: 0x3A gives "3A".
std::string Hex(TlynByteView aBytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(aBytes.size() * 2);
  for (uint8_t b : aBytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0F]);
  }
  return text;
}

TlynByteView View(const std::string& aText) {
  return TlynByteView(reinterpret_cast<const uint8_t*>(aText.data()), aText.size());
}

} // namespace

void TlynSTUNServer_Authentication_StatelessNonce::Assign(const TPersistent* Source) {
  if (const auto* source =
          dynamic_cast<const TlynSTUNServer_Authentication_StatelessNonce*>(Source)) {
    FEnabled = source->FEnabled;
    FSecrets.SetSecrets(source->Secrets());
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

TlynSTUNStatelessNonces::TlynSTUNStatelessNonces() {
  // 32 random bytes become a 64-character hex text, which serves as the key.
  uint8_t random[32];
  RandomBytes(random, sizeof random);
  FRandomSecret = Hex(TlynByteView(random, sizeof random));
}

int64_t TlynSTUNStatelessNonces::GetUnixTime() const {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TlynSTUNStatelessNonces::Mac(const std::string& aSecret, const std::string& aExpiry,
                                         const std::string& aRealm,
                                         const std::string& aClientIP) const {
  // Lengths go in before the texts, so no two (realm, address) pairs share the covered bytes.
  const std::string lengths =
      std::to_string(aRealm.size()) + ":" + std::to_string(aClientIP.size()) + ":";
  uint8_t mac[cSHA256Size];
  ComputeHMACSHA256(View(aSecret), {View(aExpiry), View(lengths), View(aRealm), View(aClientIP)},
                    mac);
  // Only 12 of the 32 MAC bytes are kept, giving 24 hex digits.
  return Hex(TlynByteView(mac, cMacBytes));
}

std::string TlynSTUNStatelessNonces::AddNonce(const TSecrets& aSecrets, const std::string& aRealm,
                                              const std::string& aClientIP,
                                              int32_t aStaleNonce) const {
  // Eight digits hold Unix seconds up to the year 2106.
  const int64_t expiry = std::clamp<int64_t>(GetUnixTime() + (aStaleNonce > 0 ? aStaleNonce : 0), 0,
                                             std::numeric_limits<uint32_t>::max());
  char digits[cExpiryDigits + 1];
  // The expiry is written in hex, not decimal: 255 gives "000000FF".
  std::snprintf(digits, sizeof digits, "%08llX", static_cast<unsigned long long>(expiry));
  const std::string expiryText(digits, cExpiryDigits);
  // Only the first secret issues nonces. The secrets after it serve for checking only.
  const std::string& secret = aSecrets.empty() ? FRandomSecret : aSecrets.front();
  return expiryText + Mac(secret, expiryText, aRealm, aClientIP);
}

TlynStunNonceState TlynSTUNStatelessNonces::GetNonceState(const TSecrets& aSecrets,
                                                          const std::string& aNonce,
                                                          const std::string& aRealm,
                                                          const std::string& aClientIP) const {
  // Lower-case hex is refused too, because AddNonce writes only upper case.
  if (aNonce.size() != cNonceLength ||
      aNonce.find_first_not_of("0123456789ABCDEF") != std::string::npos)
    return stnsNonceUnknown;
  const std::string expiryText = aNonce.substr(0, cExpiryDigits);
  const std::string mac = aNonce.substr(cExpiryDigits);
  bool genuine = false;
  if (aSecrets.empty()) {
    genuine =
        ConstantTimeEquals(View(mac), View(Mac(FRandomSecret, expiryText, aRealm, aClientIP)));
  } else {
    // Any one secret that reproduces the MAC marks the nonce genuine.
    for (const std::string& secret : aSecrets)
      genuine = genuine ||
                ConstantTimeEquals(View(mac), View(Mac(secret, expiryText, aRealm, aClientIP)));
  }
  if (!genuine) return stnsNonceUnknown;
  // The text was checked to be exactly eight hex digits, so it parses and is at most FFFFFFFF.
  const unsigned long long expiry = std::stoull(expiryText, nullptr, 16);
  const int64_t now = GetUnixTime();
  // The nonce is valid only while the expiry is strictly later than now; a nonce whose expiry
  // equals now is stale. A clock reading before 1970 also makes it stale.
  if (now >= 0 && expiry > static_cast<unsigned long long>(now)) return stnsNonceValid;
  return stnsNonceStaled;
}

} // namespace lyn
