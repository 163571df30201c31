// Reading what a test's subject wrote: whole files and output split into lines.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace lyn::test {

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& aName) {
  std::ifstream in(aName, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text's lines without their line feeds.
inline std::vector<std::string> Lines(const std::string& aText) {
  std::vector<std::string> lines;
  std::istringstream in(aText);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

} // namespace lyn::test
