// The answer to the commonest datagram a STUN server gets, a Binding request of a bare header,
// written straight from the request's bytes and the peer's addresses in network order, without
// the message objects the general processing builds. The bytes are the ones those objects give
// for the same options; the server uses it only where nothing could observe the difference.
#pragma once

#include "lynIdUDPBase.h"
#include "lynSTUN_Server.h"
#include "lynUDP_Classes.h"

namespace lyn {

// Whether a server with aOptions and aBindings may answer bare Binding requests with
// ComposePlainBindingAnswer: only where the general processing would add nothing the composer
// leaves out (FINGERPRINT, the credential gate, redirection, OTHER-ADDRESS for a second
// binding) and nothing could watch it work. aProcessingHooked says that a success handler is
// assigned or the server's class replaces a step of the processing: either must see the
// message objects.
bool PlainBindingApplies(const TlynSTUNServer_Options& aOptions, const TIdSocketHandles& aBindings,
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
                               const TlynSTUNServer_Options& aOptions, TlynBytes& aAnswer);

} // namespace lyn
