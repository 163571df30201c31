/*
 * Generates roff for a section 1 manual page and a section 5 config-file page, a bash completion
 * script and a commented config file, all from one TlynManual and its option table. Free text goes
 * through Roff so it prints literally, and Split, Paragraphs and Joined reshape the help strings
 * for each output. InConfigFile picks which options are config keys. When it is null, the config
 * outputs list no keys and the manual page leaves out its config note.
 */
#include "lynManual.h"

#include <cctype>
#include <vector>

namespace lyn {

namespace {

// Text as roff shows it literally: backslashes and minus signs escaped, and a line that would
// start with a control character guarded.
std::string Roff(const std::string& aText) {
  // ".5 a-b\c" becomes "\&.5 a\-b\ec". lineStart holds at the start and after each '\n', where
  // roff would read a leading '.' or '\'' as a request.
  std::string out;
  bool lineStart = true;
  for (char c : aText) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
    lineStart = c == '\n';
  }
  return out;
}

// The help text on one line: the table breaks it for a terminal of 80 columns.
std::string Joined(const char* aHelp) {
  std::string text = aHelp;
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// The pieces of aText between the separators.
std::vector<std::string> Split(const std::string& aText, const std::string& aSeparator) {
  // Always returns at least one piece: "" gives {""}, and "a\n\nb" split at "\n\n" gives {"a",
  // "b"}. A trailing separator leaves an empty last piece.
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t end; (end = aText.find(aSeparator, start)) != std::string::npos;
       start = end + aSeparator.size())
    pieces.push_back(aText.substr(start, end - start));
  pieces.push_back(aText.substr(start));
  return pieces;
}

// Paragraphs (separated by an empty line) as roff paragraphs.
std::string Paragraphs(const std::string& aText) {
  std::string out;
  for (const std::string& paragraph : Split(aText, "\n\n"))
    if (!paragraph.empty()) out += ".PP\n" + Roff(paragraph) + "\n";
  return out;
}

std::string Upper(const std::string& aText) {
  std::string out = aText;
  for (char& c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Header(const std::string& aName, int aSection, const char* aVersion,
                   const char* aVolume) {
  // The .TH fields are name, section, an empty date, source and volume; only the name goes through
  // Roff, while aVersion and aVolume go in as given.
  return ".TH " + Upper(Roff(aName)) + " " + std::to_string(aSection) + " \"\" \"lynstun " +
         aVersion + "\" \"" + aVolume + "\"\n";
}

std::string SeeAlso(const char* aList) {
  if (!*aList) return "";
  return ".SH SEE ALSO\n" + Roff(aList) + "\n";
}

// An option's name in bold, then what follows it (" FILE", " = FILE") in italics.
std::string Item(const std::string& aName, const std::string& aValue) {
  // .BI alternates bold and italic over its arguments, so "--port" shows bold and " N" italic; the
  // space inside the second argument keeps them apart.
  if (aValue.empty()) return ".B " + Roff(aName);
  return ".BI \"" + Roff(aName) + "\" \"" + Roff(aValue) + "\"";
}

bool TakesFileName(const TlynOptionInfo& aOption) {
  const std::string argument = aOption.Argument;
  // Only the exact Argument texts "FILE" and "PATH" count.
  return aOption.TakesValue && (argument == "FILE" || argument == "PATH");
}

} // namespace

std::string ManualPage(const TlynManual& aManual, const char* aVersion) {
  std::string out = Header(aManual.Program, 1, aVersion, "User Commands");
  out += ".SH NAME\n" + Roff(aManual.Program) + " \\- " + Roff(aManual.Summary) + "\n";
  out += ".SH SYNOPSIS\n";
  // Each synopsis line gets its own bold program name and a .br, so two usages show as two lines.
  for (const std::string& line : Split(aManual.Synopsis, "\n"))
    out += ".B " + Roff(aManual.Program) + "\n" + Roff(line) + "\n.br\n";
  out += ".SH DESCRIPTION\n" + Paragraphs(aManual.Description);
  out += ".SH OPTIONS\n";
  for (const TlynOptionInfo& o : aManual.Options) {
    out += ".TP\n" + Item(o.Name, o.TakesValue ? std::string(" ") + o.Argument : "") + "\n" +
           Roff(Joined(o.Help)) + "\n";
  }
  // Tests only that the function pointer is set, not what it returns.
  if (aManual.InConfigFile) {
    out += ".PP\nEvery option but those of the command line alone can also be given in the "
           "config file; see\n.BR lynstun.conf (5).\n";
  }
  out += ".SH EXIT STATUS\n" + Paragraphs(aManual.ExitStatus);
  // Files may be "", and then the section is left out.
  if (*aManual.Files) out += ".SH FILES\n" + Paragraphs(aManual.Files);
  return out + SeeAlso(aManual.SeeAlso);
}

std::string ConfigManualPage(const TlynManual& aManual, const char* aVersion) {
  const std::string file = std::string(aManual.Program) + ".conf";
  std::string out = Header(file, 5, aVersion, "File Formats");
  out += ".SH NAME\n" + Roff(file) + " \\- configuration of " + Roff(aManual.Program) + "\n";
  out += ".SH SYNOPSIS\n/etc/lynstun/" + Roff(file) + "\n";
  out +=
      ".SH DESCRIPTION\n" +
      Paragraphs("The file read with --config FILE. It holds the program's long options, one a "
                 "line: \"name = value\", or \"name\" alone for a switch, where the name is the "
                 "option without its leading dashes.\n\nBlank lines are skipped. A \"#\" at the "
                 "start of a line, or after a blank, starts a comment, so a value may hold \"#\" "
                 "elsewhere. Spaces around names and values do not count. A key that takes a value "
                 "may be repeated where its option is repeatable (bind, user, auth-secret).\n\n"
                 "Options given on the command line win over the file: every entry of a name the "
                 "command line gives is left out.\n\nlynstun --check-config --config FILE reads "
                 "and checks the file as a start would, and binds nothing.");
  out += ".SH KEYS\n";
  for (const TlynOptionInfo& o : aManual.Options) {
    if (!aManual.InConfigFile || !aManual.InConfigFile(o.Name)) continue;
    // o.Name + 2 skips the leading "--", the form keys take in the file: "--rate-limit" becomes
    // "rate-limit".
    out += ".TP\n" + Item(o.Name + 2, o.TakesValue ? std::string(" = ") + o.Argument : "") + "\n" +
           Roff(Joined(o.Help)) + "\n";
  }
  // The minus signs are escaped by hand because this block does not pass through Roff.
  out += ".SH EXAMPLE\n.nf\nbind = 0.0.0.0:3478\nrate\\-limit = 100\nmetrics = "
         "127.0.0.1:9478\nminimal\\-answers\n.fi\n";
  return out + SeeAlso((std::string(aManual.Program) + "(1)").c_str());
}

std::string BashCompletion(const TlynManual& aManual) {
  // Each '-' becomes '_', so "lynstun-client" gives "_lynstun_client".
  std::string function = std::string("_") + aManual.Program;
  for (char& c : function)
    if (c == '-') c = '_';
  std::string words;
  std::string files;
  std::string values;
  for (const TlynOptionInfo& o : aManual.Options) {
    // Appended piecewise: GCC 12 at -O3 reports a false -Wrestrict for "" + std::string.
    if (!words.empty()) words += ' ';
    words += o.Name;
    if (!o.TakesValue) continue;
    // Value options fall into two '|'-joined case patterns. After a file option bash completes
    // file names, after any other value option it offers nothing, and elsewhere it completes
    // option names.
    std::string& list = TakesFileName(o) ? files : values;
    if (!list.empty()) list += '|';
    list += o.Name;
  }
  std::string out = "# bash completion for " + std::string(aManual.Program) +
                    " (made from its option table)\n" + function + "() {\n" +
                    "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n" +
                    "  case $prev in\n";
  if (!files.empty())
    out += "    " + files + ")\n      COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
  if (!values.empty()) out += "    " + values + ")\n      COMPREPLY=(); return ;;\n";
  out += "  esac\n  COMPREPLY=($(compgen -W \"" + words + "\" -- \"$cur\"))\n}\n";
  return out + "complete -F " + function + " " + aManual.Program + "\n";
}

// Each key becomes a blank line, its help lines prefixed "# ", then the key commented out:
// "--port" with Argument "N" gives "#port = N".
std::string ConfigFileTemplate(const TlynManual& aManual, const char* aHeader) {
  std::string out = aHeader;
  for (const TlynOptionInfo& o : aManual.Options) {
    if (!aManual.InConfigFile || !aManual.InConfigFile(o.Name)) continue;
    out += "\n";
    for (const std::string& line : Split(o.Help, "\n"))
      out += "# " + line + "\n";
    out += '#';
    out += o.Name + 2;
    if (o.TakesValue) out += std::string(" = ") + o.Argument;
    out += "\n";
  }
  return out;
}

} // namespace lyn
