// The command-line reading the programs share: a table of options, "--name value" and
// "--name=value" forms, the config file that holds the same options, and the option list of
// --help.
#pragma once

#include <cstddef>
#include <functional>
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
  std::string Name; // as on the command line, "--port", also when read from a config file
  std::string Value;
  const TlynOptionInfo* Info = nullptr;
  std::string Where; // "FILE:LINE" for an entry of a config file; empty on the command line
};

// Reads the option at aArgs[aIndex] into aToken; a value given as the next argument advances
// aIndex past it. Returns an empty text, or what is wrong with the argument.
std::string ReadOption(std::span<const TlynOptionInfo> aTable,
                       const std::vector<std::string>& aArgs, size_t& aIndex,
                       TlynOptionToken& aToken);

// Largest file the programs read (config, users and secret files): one that is larger is a
// mistake, such as a device that never ends, and is refused before it fills the memory.
inline constexpr size_t cMaxReadFileSize = 1024 * 1024;

// Reads the whole text file aPath into aText, without a UTF-8 byte order mark at its start.
// Returns an empty text, or what is wrong, starting with "cannot read 'PATH': " and the
// system's reason, or "'PATH' is larger than 1 MB".
std::string ReadTextFile(const std::string& aPath, std::string& aText);

// The lines of aText, split at LF, each without a CR before its LF.
std::vector<std::string> TextLines(const std::string& aText);

// Reads a config file into aTokens: one option a line, "name = value", or "name" alone for a
// switch, where the names are the long options without "--". Blank lines are skipped; "#" at the
// start of a line or after a blank starts a comment, so a value may hold "#" elsewhere (a
// secret). Spaces around names and values do not count. A name given twice is refused unless
// aRepeatable says it may be. Returns an empty text, or what is wrong, starting with
// "FILE:LINE: " where a line is at fault.
std::string ReadConfigFile(std::span<const TlynOptionInfo> aTable, const std::string& aPath,
                           std::vector<TlynOptionToken>& aTokens,
                           const std::function<bool(const std::string& aName)>& aRepeatable = {});

// The option list of --help: names (and value) in a column aColumn wide, then the help lines.
std::string FormatOptionTable(std::span<const TlynOptionInfo> aTable, size_t aColumn);

} // namespace lyn
