// What a traffic log keeps of the addresses inside the STUN messages it writes. A logged answer
// carries the client's address (XOR-MAPPED-ADDRESS is only the address under a known mask), so
// hiding the client's address in a log means rewriting these attributes too.
#pragma once

#include "lynBase_Types.h"

#include <string>

namespace lyn {

// Rewrites, in the bytes of a STUN message as a log holds them, the address and port of every
// attribute that carries one (MAPPED-ADDRESS, XOR-MAPPED-ADDRESS, SOURCE-ADDRESS,
// RESPONSE-ORIGIN, OTHER-ADDRESS, ALTERNATE-SERVER and their kin) to what MaskedEndpoint shows
// under aPolicy; laNone leaves the unspecified address of the attribute's family and port 0.
// The XOR attributes are rewritten under their mask, so a reader decodes the masked address.
// Bytes that are no STUN message, and attributes whose value is not a whole address, stay as
// they are. An integrity value or FINGERPRINT of a rewritten message no longer matches it.
void MaskMessageAddresses(std::string& aBytes, TlynLogAddresses aPolicy);

} // namespace lyn
