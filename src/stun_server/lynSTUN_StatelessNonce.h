// Nonces that carry their own expiry and a MAC over it, so that the server keeps nothing per
// nonce: a flood of requests without credentials costs no memory, and every instance that shares
// the secret verifies what another issued (several instances behind one name, DNS SRV, anycast
// or a load balancer).
#pragma once

#include "lynSTUN_SharedSecret.h"
#include "lynSTUN_Types.h"

#include <cstdint>
#include <string>

namespace lyn {

// STUNOptions.Authentication.LongTermCredentials.StatelessNonce: while Enabled, the long-term
// check issues and verifies stateless nonces instead of keeping a queue of issued ones. The first
// secret keys the nonces issued, every secret verifies (so a new one can be rolled out before the
// old one goes). Without a secret the server keys them with a random secret of its own, made on
// first use. The secrets may be replaced while the server runs.
class TlynSTUNServer_Authentication_StatelessNonce : public TlynOptionsPersistent {
public:
  void Assign(const TPersistent* Source) override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) {
    FEnabled = aValue;
    Changed();
  }
  TlynSTUNSecretSet::TSecrets Secrets() const { return FSecrets.Secrets(); }
  void SetSecrets(const TlynSTUNSecretSet::TSecrets& aValue) {
    FSecrets.SetSecrets(aValue);
    Changed();
  }
  std::shared_ptr<const TlynSTUNSecretSet::TSecrets> CurrentSecrets() const {
    return FSecrets.Current();
  }

private:
  bool FEnabled = false;
  TlynSTUNSecretSet FSecrets;
};

// Issues and verifies stateless nonces. The text is 32 upper-case hexadecimal digits, as long as
// a queue nonce, so challenges stay the same size: 8 of the expiry (Unix seconds) and 24 of the
// first 12 bytes of HMAC-SHA256 over the expiry digits, the realm and the client's IP address. The
// port stays out: a NAT may give the client a new mapping between the challenge and the retry,
// while a nonce replayed from another address still fails. Expiry is Unix time, so instances on
// different hosts agree on it as far as their clocks do.
class TlynSTUNStatelessNonces {
public:
  using TSecrets = TlynSTUNSecretSet::TSecrets;

  // Makes the random secret used while aSecrets is empty.
  TlynSTUNStatelessNonces();
  virtual ~TlynSTUNStatelessNonces() = default;

  // A nonce for aClientIP in aRealm, valid aStaleNonce seconds from now (0 or less: stale at
  // once), keyed with the first of aSecrets.
  std::string AddNonce(const TSecrets& aSecrets, const std::string& aRealm,
                       const std::string& aClientIP, int32_t aStaleNonce) const;
  // Valid: made with one of aSecrets for this realm and client, and not expired. Staled: made so,
  // but expired. Unknown: anything else (malformed, forged, another realm or client, a secret no
  // longer in force).
  TlynStunNonceState GetNonceState(const TSecrets& aSecrets, const std::string& aNonce,
                                   const std::string& aRealm, const std::string& aClientIP) const;

protected:
  // Seconds since 1970 on the wall clock.
  virtual int64_t GetUnixTime() const;

private:
  std::string Mac(const std::string& aSecret, const std::string& aExpiry, const std::string& aRealm,
                  const std::string& aClientIP) const;

  std::string FRandomSecret;
};

} // namespace lyn
