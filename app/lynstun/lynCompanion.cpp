/*
 * Finds a companion file next to the running executable, else under a configured subfolder.
 */
#include "lynCompanion.h"

#include <climits>
#include <unistd.h>

namespace lyn {

std::string CompanionPath(const std::string& aName) {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return aName;
  std::string dir(self, static_cast<size_t>(n));
  // Keeps the directory and its slash: "/opt/x/bin/lynstun" becomes "/opt/x/bin/".
  dir.erase(dir.rfind('/') + 1);
  const std::string beside = dir + aName;
  if (access(beside.c_str(), F_OK) == 0) return beside;
  return dir + LYN_COMPANION_FROM_BIN + "/" + aName;
}

} // namespace lyn
