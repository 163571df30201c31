/*
 * Builds the published server and stops its listening when destroyed.
 */
#include "lynP2P.h"

namespace lyn {

TlynSTUNServer::TlynSTUNServer(TComponent* AOwner) : TlynSTUNServer_Base(AOwner) {}

TlynSTUNServer::~TlynSTUNServer() {
  Destroying();
  StopListening();
}

} // namespace lyn
