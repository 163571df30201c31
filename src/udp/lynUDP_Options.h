// The option classes that the UDP server and the UDP client both carry: heartbeat and TLS.
#pragma once

#include "lynSocket_Classes.h"

namespace lyn {

class TlynUDPHeartBeat_Options : public TlynSocketHeartBeat_Options {};

class TlynUDPTLS_Options : public TlynSocketTLS_Options {};

} // namespace lyn
