// Whether this host has an IPv6 loopback a test can bind: IPv6 offered by the system and ::1
// configured (containers and some build hosts have neither).
#pragma once

#include "lynIdStack.h"

namespace lyn::test {

inline bool HaveIPv6Loopback() {
  if (!IsIPVersionSupported(Id_IPv6)) return false;
  const int fd = IdNewSocket(Id_IPv6, Id_SOCK_DGRAM, 0);
  const bool ok = IdTryBind(fd, "::1", 0, Id_IPv6);
  IdCloseSocket(fd);
  return ok;
}

} // namespace lyn::test
