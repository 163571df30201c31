// Files a test writes for the code under test (users, secrets, config files, logs): a fresh
// directory of its own under the system's temporary directory, removed with all it holds when
// the fixture goes, also when an assertion ends the test early.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace lyn::test {

class TTempDir {
public:
  explicit TTempDir(const std::string& aPrefix = "lynstun-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (aPrefix + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot create " + pattern);
    FPath = pattern;
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  ~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(FPath, ignored);
  }

  const std::string& Path() const { return FPath; }
  // The path of aName in the directory (not created).
  std::string File(const std::string& aName) const { return FPath + "/" + aName; }
  // Writes aContent to aName in the directory, replacing it; its path.
  std::string Write(const std::string& aName, const std::string& aContent) const {
    const std::string path = File(aName);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << aContent;
    return path;
  }

private:
  std::string FPath;
};

// One file with a given content, in a directory of its own.
class TTempFile {
public:
  explicit TTempFile(const std::string& aContent = "", const std::string& aName = "file")
      : FDir("lynstun-file"), FPath(FDir.Write(aName, aContent)) {}
  const std::string& Path() const { return FPath; }
  void Write(const std::string& aContent) const {
    std::ofstream(FPath, std::ios::binary | std::ios::trunc) << aContent;
  }

private:
  TTempDir FDir;
  std::string FPath;
};

} // namespace lyn::test
