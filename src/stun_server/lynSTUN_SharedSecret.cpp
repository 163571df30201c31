/*
 * Derives the password for a user name by HMAC-SHA1 with a shared secret, and reads the expiry
 * prefix of such a name. Also holds a secret set that listener threads can read while it is
 * replaced: readers copy a shared pointer under the mutex, and a writer builds a new list and
 * swaps the pointer in. Assign copies another option object's secrets and signals Changed.
 */
#include "lynSTUN_SharedSecret.h"

#include "lynBase_Helpers.h"

#include <charconv>

namespace lyn {

std::string SharedSecretPassword(const std::string& aSecret, const std::string& aUsername) {
  const TlynBytes mac = GetHMACSHA1(
      TlynByteView(reinterpret_cast<const uint8_t*>(aUsername.data()), aUsername.size()),
      TlynByteView(reinterpret_cast<const uint8_t*>(aSecret.data()), aSecret.size()));
  // SHA-1 gives 20 bytes, so the password is always 28 base64 characters.
  return EncodeBase64Bytes(mac);
}

bool SharedSecretExpiry(const std::string& aUsername, int64_t& aExpiry) {
  const size_t colon = aUsername.find(':');
  // With no colon, find gives npos and the whole name is taken, so "123" and "123:bob" both read
  // "123".
  const std::string_view digits = std::string_view(aUsername).substr(0, colon);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  // The digits were checked beforehand, so from_chars can fail only on overflow: twenty digits
  // exceed int64 and the name is refused.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), aExpiry);
  return ec == std::errc() && end == digits.data() + digits.size();
}

TlynSTUNSecretSet::TSecrets TlynSTUNSecretSet::Secrets() const {
  // The vector behind the pointer is never changed after it is published, so it can be copied
  // without holding the lock.
  return *Current();
}

void TlynSTUNSecretSet::SetSecrets(const TSecrets& aValue) {
  // The new list is built before the lock is taken, so the lock covers only the pointer swap.
  // Readers still holding the old list keep it alive.
  auto secrets = std::make_shared<TSecrets>();
  for (const std::string& s : aValue)
    if (!s.empty()) secrets->push_back(s);
  std::lock_guard<std::mutex> lock(FLock);
  FSecrets = std::move(secrets);
}

std::shared_ptr<const TlynSTUNSecretSet::TSecrets> TlynSTUNSecretSet::Current() const {
  std::lock_guard<std::mutex> lock(FLock);
  return FSecrets;
}

void TlynSTUNServer_Authentication_SharedSecret::Assign(const TPersistent* Source) {
  if (const auto* source =
          dynamic_cast<const TlynSTUNServer_Authentication_SharedSecret*>(Source)) {
    FSecrets.SetSecrets(source->Secrets());
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

} // namespace lyn
