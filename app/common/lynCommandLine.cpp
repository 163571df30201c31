/*
 * Turns command-line arguments and config-file lines into the same option tokens, each pointing at
 * its entry in the caller's option table, and renders that table for --help. ReadOption takes one
 * argument at a time and may use the next one as the value. ReadConfigFile reads the file with
 * ReadTextFile and TextLines, strips comments and blanks, and checks each entry against the same
 * table. Every reader returns an empty string on success, or the message to show.
 */
#include "lynCommandLine.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace lyn {

// The table is searched for an exact match on the whole name. For "--port=80" the name is first
// cut at the first '='. An argument starting with a single dash is never split, so "-p=1" is
// looked up as it stands.
std::string ReadOption(std::span<const TlynOptionInfo> aTable,
                       const std::vector<std::string>& aArgs, size_t& aIndex,
                       TlynOptionToken& aToken) {
  const std::string& arg = aArgs[aIndex];
  // Resets every field so nothing from an earlier call survives; an empty Where marks a
  // command-line token.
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
  // An argument starting with '-' is an option the table lacks; any other is a stray word.
  if (!aToken.Info) {
    if (arg.rfind("-", 0) == 0) return "unknown option '" + arg + "' (see --help)";
    return "unexpected argument '" + arg + "' (see --help)";
  }
  if (!aToken.Info->TakesValue && inlineValue) return aToken.Name + " takes no value";
  if (aToken.Info->TakesValue && !inlineValue) {
    // The next argument is the value whatever it looks like, so "--port --help" sets the port to
    // "--help". With nothing after the option, the call fails and aIndex stays put.
    if (aIndex + 1 >= aArgs.size()) return aToken.Name + " needs a value: " + aToken.Info->Argument;
    aToken.Value = aArgs[++aIndex];
  }
  return {};
}

namespace {

// "  a b \r" gives "a b"; an empty text or one of blanks only gives "".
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

std::string ReadTextFile(const std::string& aPath, std::string& aText) {
  // Cleared first, so every failure return hands back an empty aText.
  aText.clear();
  const int fd = ::open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return "cannot read '" + aPath + "': " + std::strerror(err);
  }
  // One byte more than allowed tells a file that is too large, whatever its size claims (a
  // device or a pipe claims none).
  char buffer[16384];
  std::string error;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      error = "cannot read '" + aPath + "': " + std::strerror(err);
      break;
    }
    if (n == 0) break;
    aText.append(buffer, static_cast<size_t>(n));
    if (aText.size() > cMaxReadFileSize) {
      error = "'" + aPath + "' is larger than 1 MB";
      break;
    }
  }
  ::close(fd);
  if (!error.empty()) {
    aText.clear();
    return error;
  }
  if (aText.rfind("\xEF\xBB\xBF", 0) == 0) aText.erase(0, 3);
  return {};
}

// A last line without LF is kept, but a text ending in LF adds no empty line: "a\r\n\nb\n" gives
// "a", "", "b", and "" gives no lines.
std::vector<std::string> TextLines(const std::string& aText) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < aText.size()) {
    size_t end = aText.find('\n', start);
    if (end == std::string::npos) end = aText.size();
    std::string line = aText.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

std::string ReadConfigFile(std::span<const TlynOptionInfo> aTable, const std::string& aPath,
                           std::vector<TlynOptionToken>& aTokens,
                           const std::function<bool(const std::string& aName)>& aRepeatable) {
  std::string content;
  const std::string error = ReadTextFile(aPath, content);
  if (!error.empty()) return "--config: " + error;
  std::map<std::string, std::string> firstAt; // name -> where it was first given
  int number = 0;
  for (const std::string& line : TextLines(content)) {
    // Blank and comment lines are counted too, so FILE:LINE is the line an editor shows.
    ++number;
    const std::string where = aPath + ":" + std::to_string(number);
    const std::string text = TrimBlanks(StripComment(line));
    if (text.empty()) continue;
    const size_t eq = text.find('=');
    TlynOptionToken token;
    token.Where = where;
    const std::string name = TrimBlanks(text.substr(0, eq));
    // Without '=', the whole text is the name. A leading dash is refused, so "--port = 1" is
    // reported rather than looked up as "----port".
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
    // A second value would silently win over the first: which one the operator meant is theirs
    // to say.
    const auto [first, added] = firstAt.emplace(token.Name, where);
    // emplace keeps the first location, so the error cites the first entry. A repeatable name
    // passes however often it appears.
    if (!added && !(aRepeatable && aRepeatable(token.Name)))
      return where + ": " + name + " is given more than once (first at " + first->second + ")";
    aTokens.push_back(std::move(token));
  }
  return {};
}

// With aColumn 24, "  --port N" (10 characters) is padded to 24 and followed by the help. A left
// part of 24 or more ends its line, and the help starts on the next line, indented 24. Each
// further help line gets the same indent.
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
