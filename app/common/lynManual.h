// The programs' manual pages, their bash completions and the commented config file, made at
// build time from the same option tables that drive --help and the config reader, so the three
// cannot drift from the programs.
#pragma once

#include "lynCommandLine.h"

#include <span>
#include <string>

namespace lyn {

// What a program's manual page says besides its options, kept beside its option table.
struct TlynManual {
  const char* Program;     // "lynstun"
  const char* Summary;     // the NAME line after the dash
  const char* Synopsis;    // what follows the program's name in SYNOPSIS
  const char* Description; // paragraphs separated by an empty line
  std::span<const TlynOptionInfo> Options;
  const char* ExitStatus;                  // paragraphs, as Description
  const char* Files;                       // paragraphs, or "" for none
  const char* SeeAlso;                     // "lynstun.conf(5), lynstun-client(1)"
  bool (*InConfigFile)(const char* aName); // nil: the program reads no config file
};

// The manual page in roff (man(7)) for section 1.
std::string ManualPage(const TlynManual& aManual, const char* aVersion);

// lynstun.conf(5): the file's rules and every key the program's config file takes.
std::string ConfigManualPage(const TlynManual& aManual, const char* aVersion);

// A bash completion script for the program: its options, and file names after an option whose
// value is a FILE or PATH.
std::string BashCompletion(const TlynManual& aManual);

// The config file shipped with the program: every key it takes, commented out, each after its
// help; aHeader (comment lines) comes first.
std::string ConfigFileTemplate(const TlynManual& aManual, const char* aHeader);

} // namespace lyn
