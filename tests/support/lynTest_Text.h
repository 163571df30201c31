// Reading what a test's subject wrote: whole files and output split into lines; and bytes made
// from a text.
#pragma once

#include "lynBase_Types.h"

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

// Traffic-log data with the writer's escapes (\r, \n, \\) undone: the bytes that were logged.
inline std::string UnescapedLogData(const std::string& aText) {
  std::string out;
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] == '\\' && i + 1 < aText.size()) {
      const char next = aText[++i];
      out += next == 'r' ? '\r' : next == 'n' ? '\n' : next;
    } else {
      out += aText[i];
    }
  }
  return out;
}

// The text's lines without their line feeds.
inline std::vector<std::string> Lines(const std::string& aText) {
  std::vector<std::string> lines;
  std::istringstream in(aText);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The text's bytes as they are.
inline TlynBytes Bytes(const std::string& aText) {
  return TlynBytes(aText.begin(), aText.end());
}

} // namespace lyn::test
