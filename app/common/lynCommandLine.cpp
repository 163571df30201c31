#include "lynCommandLine.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace lyn {

std::string ReadOption(std::span<const TlynOptionInfo> aTable,
                       const std::vector<std::string>& aArgs, size_t& aIndex,
                       TlynOptionToken& aToken) {
  const std::string& arg = aArgs[aIndex];
  aToken = TlynOptionToken{arg, {}, nullptr, {}};
  bool inlineValue = false;
  if (arg.rfind("--", 0) == 0) {
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      aToken.Name = arg.substr(0, eq);
      aToken.Value = arg.substr(eq + 1);
      inlineValue = true;
    }
  }
  for (const TlynOptionInfo& o : aTable)
    if (aToken.Name == o.Name) aToken.Info = &o;
  if (!aToken.Info) {
    if (arg.rfind("-", 0) == 0) return "unknown option '" + arg + "' (see --help)";
    return "unexpected argument '" + arg + "' (see --help)";
  }
  if (!aToken.Info->TakesValue && inlineValue) return aToken.Name + " takes no value";
  if (aToken.Info->TakesValue && !inlineValue) {
    if (aIndex + 1 >= aArgs.size()) return aToken.Name + " needs a value: " + aToken.Info->Argument;
    aToken.Value = aArgs[++aIndex];
  }
  return {};
}

namespace {

std::string TrimBlanks(const std::string& aText) {
  const char* blanks = " \t\r\n";
  const size_t first = aText.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return aText.substr(first, aText.find_last_not_of(blanks) - first + 1);
}

// The line without its comment: "#" at the start or after a blank.
std::string StripComment(const std::string& aLine) {
  for (size_t i = 0; i < aLine.size(); ++i)
    if (aLine[i] == '#' && (i == 0 || aLine[i - 1] == ' ' || aLine[i - 1] == '\t'))
      return aLine.substr(0, i);
  return aLine;
}

} // namespace

std::string ReadConfigFile(std::span<const TlynOptionInfo> aTable, const std::string& aPath,
                           std::vector<TlynOptionToken>& aTokens) {
  std::ifstream in(aPath);
  if (!in) {
    const int err = errno;
    return "--config: cannot read '" + aPath + "': " + std::strerror(err);
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    const std::string where = aPath + ":" + std::to_string(number);
    const std::string text = TrimBlanks(StripComment(line));
    if (text.empty()) continue;
    const size_t eq = text.find('=');
    TlynOptionToken token;
    token.Where = where;
    const std::string name = TrimBlanks(text.substr(0, eq));
    if (name.empty() || name.rfind("-", 0) == 0)
      return where + ": expected 'name = value' or 'name', with the option's name without --";
    token.Name = "--" + name;
    for (const TlynOptionInfo& o : aTable)
      if (token.Name == o.Name) token.Info = &o;
    if (!token.Info) return where + ": unknown option '" + name + "'";
    if (eq == std::string::npos) {
      if (token.Info->TakesValue)
        return where + ": " + name + " needs a value: " + name + " = " + token.Info->Argument;
    } else {
      if (!token.Info->TakesValue) return where + ": " + name + " takes no value";
      token.Value = TrimBlanks(text.substr(eq + 1));
    }
    aTokens.push_back(std::move(token));
  }
  if (in.bad()) return "--config: error while reading '" + aPath + "'";
  return {};
}

std::string FormatOptionTable(std::span<const TlynOptionInfo> aTable, size_t aColumn) {
  std::string out;
  for (const TlynOptionInfo& o : aTable) {
    std::string left = "  ";
    left.append(o.Name);
    if (o.TakesValue) left.append(" ").append(o.Argument);
    if (left.size() < aColumn) {
      left.resize(aColumn, ' ');
    } else {
      left.push_back('\n');
      left.append(aColumn, ' ');
    }
    std::string help = o.Help;
    for (size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1))
      help.insert(at + 1, std::string(aColumn, ' '));
    out += left + help + "\n";
  }
  return out;
}

} // namespace lyn
