// A tmpfs of a few kilobytes mounted for a test, which its writes soon fill: a full filesystem
// without filling a real one. Mounting needs root (CAP_SYS_ADMIN); Mounted() is false otherwise
// and the test skips what needs it, saying why.
#pragma once

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace lyn::test {

class TSmallTmpfs {
public:
  // Creates aDir and mounts a tmpfs of aKilobytes on it; unmounted and removed again at the end.
  TSmallTmpfs(const std::string& aDir, int aKilobytes) : FDir(aDir) {
    if (geteuid() != 0 || mkdir(FDir.c_str(), 0755) != 0) return;
    const std::string command = "mount -t tmpfs -o size=" + std::to_string(aKilobytes) +
                                "k lyntest '" + FDir + "' 2>/dev/null";
    FMounted = std::system(command.c_str()) == 0;
  }
  TSmallTmpfs(const TSmallTmpfs&) = delete;
  TSmallTmpfs& operator=(const TSmallTmpfs&) = delete;
  ~TSmallTmpfs() {
    if (FMounted && std::system(("umount '" + FDir + "'").c_str()) != 0) return;
    rmdir(FDir.c_str());
  }
  bool Mounted() const { return FMounted; }

private:
  std::string FDir;
  bool FMounted = false;
};

} // namespace lyn::test
