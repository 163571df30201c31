// The command-line reading the programs share: a table of options, "--name value" and
// "--name=value" forms, and the option list of --help.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace lyn {

struct TlynOptionInfo {
  const char* Name;     // "--port"
  bool TakesValue;      // false for a switch
  const char* Argument; // what the value is, for --help and errors ("N", "IP:PORT")
  const char* Help;     // one or more lines, separated by '\n'
};

// TakesValue, as option tables read best.
constexpr bool okFlag = false;
constexpr bool okValue = true;

struct TlynOptionToken {
  std::string Name;
  std::string Value;
  const TlynOptionInfo* Info = nullptr;
};

// Reads the option at aArgs[aIndex] into aToken; a value given as the next argument advances
// aIndex past it. Returns an empty text, or what is wrong with the argument.
std::string ReadOption(std::span<const TlynOptionInfo> aTable,
                       const std::vector<std::string>& aArgs, size_t& aIndex,
                       TlynOptionToken& aToken);

// The option list of --help: names (and value) in a column aColumn wide, then the help lines.
std::string FormatOptionTable(std::span<const TlynOptionInfo> aTable, size_t aColumn);

} // namespace lyn
