// The transaction ID of the tests' hand-made STUN messages: the one the sample files in
// tests/data carry, so built messages and those files can be compared byte for byte.
#pragma once

#include "lynBase_Runtime.h"

namespace lyn::test {

inline const TlynBytes cTid = {0xB7, 0xE7, 0xA7, 0x01, 0xBC, 0x34,
                               0xD6, 0x86, 0xFA, 0x87, 0xDF, 0xAE};

} // namespace lyn::test
