// Time-limited long-term credentials minted from a shared secret. A web back-end that knows the
// secret hands a client the user name "EXPIRY" or "EXPIRY:NAME" (EXPIRY a Unix time in seconds)
// and the password base64(HMAC-SHA1(secret, user name)); the server derives the same password
// from the user name alone, so it needs no list of users, and the credentials end by themselves.
#pragma once

#include "lynBase_Runtime.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lyn {

// The password that goes with aUsername under aSecret.
std::string SharedSecretPassword(const std::string& aSecret, const std::string& aUsername);

// The expiry of a user name "EXPIRY" or "EXPIRY:NAME", EXPIRY being decimal digits only. False
// for any other name, which then has no password from a shared secret.
bool SharedSecretExpiry(const std::string& aUsername, int64_t& aExpiry);

// A set of secrets that can be replaced while listener threads read it: readers take the set
// that is current when they ask and keep it for the request, a writer swaps in a new one.
class TlynSTUNSecretSet {
public:
  using TSecrets = std::vector<std::string>;

  // A copy of the secrets, in the order given.
  TSecrets Secrets() const;
  // Replaces the secrets; empty texts are left out (an empty key verifies nothing).
  void SetSecrets(const TSecrets& aValue);
  // The current set, shared; never null.
  std::shared_ptr<const TSecrets> Current() const;
  bool Empty() const { return Current()->empty(); }

private:
  mutable std::mutex FLock;
  std::shared_ptr<const TSecrets> FSecrets = std::make_shared<const TSecrets>();
};

// STUNOptions.Authentication.LongTermCredentials.SharedSecret: while it holds a secret, a user
// name of the form above that the application gives no password for gets the password derived
// from it, tried with each secret in turn (so a new secret can be added before the old one is
// retired). The credential gate answers an expired user name with 401 and a fresh nonce. The
// secrets may be replaced while the server runs.
class TlynSTUNServer_Authentication_SharedSecret : public TlynOptionsPersistent {
public:
  void Assign(const TPersistent* Source) override;

  TlynSTUNSecretSet::TSecrets Secrets() const { return FSecrets.Secrets(); }
  void SetSecrets(const TlynSTUNSecretSet::TSecrets& aValue) {
    FSecrets.SetSecrets(aValue);
    Changed();
  }
  std::shared_ptr<const TlynSTUNSecretSet::TSecrets> CurrentSecrets() const {
    return FSecrets.Current();
  }
  bool Enabled() const { return !FSecrets.Empty(); }

private:
  TlynSTUNSecretSet FSecrets;
};

} // namespace lyn
