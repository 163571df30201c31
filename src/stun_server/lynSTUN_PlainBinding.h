// The answer to the commonest datagram a STUN server gets, a Binding request of a bare header,
// written straight from the request's bytes and the peer's addresses in network order, without
// the message objects the general processing builds. The bytes are the ones those objects give
// for the same options; the server uses it only where nothing could observe the difference.
#pragma once

#include "lynIdUDPBase.h"
#include "lynSTUN_Server.h"
#include "lynUDP_Classes.h"

namespace lyn {

// What of the options a bare Binding answer depends on, in one word: the server publishes it
// with each snapshot of its options, so that its plain path reads them with a single load.
class TlynPlainBindingProfile {
public:
  TlynPlainBindingProfile() = default;
  // Implicit: options stand wherever a profile is asked for.
  TlynPlainBindingProfile(const TlynSTUNServer_Options& aOptions);
  static TlynPlainBindingProfile FromWord(uint32_t aWord) {
    TlynPlainBindingProfile profile;
    profile.FBits = aWord;
    return profile;
  }
  uint32_t Word() const { return FBits; }

  // Nothing the composer leaves out is asked for: FINGERPRINT in every answer, the credential
  // gate, redirection, NAT behaviour discovery.
  bool Eligible() const { return FBits & cEligible; }
  bool OtherAddress() const { return FBits & cOtherAddress; }
  bool ClassicRequests() const { return FBits & cClassicRequests; }
  bool ResponseOrigin() const { return FBits & cResponseOrigin; }
  bool SourceAddress() const { return FBits & cSourceAddress; }
  bool Software() const { return FBits & cSoftware; }

private:
  static constexpr uint32_t cEligible = 1, cOtherAddress = 2, cClassicRequests = 4,
                            cResponseOrigin = 8, cSourceAddress = 16, cSoftware = 32;
  uint32_t FBits = 0;
};

// Whether a server with aOptions and aBindings may answer bare Binding requests with
// ComposePlainBindingAnswer: only where the general processing would add nothing the composer
// leaves out (FINGERPRINT, the credential gate, redirection, OTHER-ADDRESS for a second
// binding) and nothing could watch it work. aProcessingHooked says that a success handler is
// assigned or the server's class replaces a step of the processing: either must see the
// message objects.
bool PlainBindingApplies(TlynPlainBindingProfile aOptions, const TIdSocketHandles& aBindings,
                         bool aProcessingHooked);

// Writes into aAnswer the Binding success answer to aRequest as the server composes it with
// aOptions: XOR-MAPPED-ADDRESS (MAPPED-ADDRESS for a request without the magic cookie), then
// RESPONSE-ORIGIN and (to a request without the cookie) SOURCE-ADDRESS when enabled and the
// peer has a local address, then SOFTWARE when enabled. A request without the cookie while
// ClassicRequests is off is left to the general processing, which drops it. OTHER-ADDRESS,
// FINGERPRINT, credentials and redirection are left to the caller to rule out. False, with aAnswer
// unspecified, unless aRequest is a Binding request of 20 bytes without attributes and the peer
// kept its addresses in bytes of its family.
bool ComposePlainBindingAnswer(const TlynBytes& aRequest, const TlynUDPSocket& aPeer,
                               TlynPlainBindingProfile aOptions, TlynBytes& aAnswer);

} // namespace lyn
