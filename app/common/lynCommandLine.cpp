#include "lynCommandLine.h"

namespace lyn {

std::string ReadOption(std::span<const TlynOptionInfo> aTable,
                       const std::vector<std::string>& aArgs, size_t& aIndex,
                       TlynOptionToken& aToken) {
  const std::string& arg = aArgs[aIndex];
  aToken = TlynOptionToken{arg, {}, nullptr};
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
