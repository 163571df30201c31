// The published STUN server component, the one programs embed.
#pragma once

#include "lynSTUN_Server.h"

namespace lyn {

// The STUN server with its properties published: Active, Host, Port, IPVersion, STUNOptions,
// LogFile, NotifyEvents, the four OnSTUN events and Version. Bindings stays public and is not
// stored with the component. No behaviour of its own.
class TlynSTUNServer : public TlynSTUNServer_Base {
public:
  explicit TlynSTUNServer(TComponent* AOwner = nullptr);
  ~TlynSTUNServer() override;
};

} // namespace lyn
