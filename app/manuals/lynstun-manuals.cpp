// Writes the manual pages, the bash completions and the shipped config file into the folder
// given, all made from the programs' option tables (a build step; not installed).
#include "lynBenchOptions.h"
#include "lynClientOptions.h"
#include "lynHeadlessOptions.h"
#include "lynManual.h"

#include "lynBase_Classes.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Passed to ConfigFileTemplate with the headless manual; its text tells the reader that every key
// follows commented out, so it must stay true to what that template writes.
const char* const cConfigHeader =
    "# /etc/lynstun/lynstun.conf: the options of the lynstun service (lynstun.service), one\n"
    "# 'name = value' a line, or 'name' alone for a switch; see lynstun.conf(5).\n"
    "#\n"
    "# Every key is listed below, commented out: until one is set the built-in default given in\n"
    "# its text applies, so the service answers on 127.0.0.1:3478 alone. Set bind (or host and\n"
    "# port) to serve other hosts, then check the file and reload:\n"
    "#   lynstun --check-config --config /etc/lynstun/lynstun.conf && systemctl reload lynstun\n"
    "# Addresses and ports are read at start only: change them with systemctl restart lynstun.\n";

// Truncates or creates the file and checks the stream only after close, so a failure while
// flushing at close also counts; the failure is reported on standard error and returned as false.
bool Write(const std::string& aPath, const std::string& aText) {
  std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
  out << aText;
  out.close();
  if (out) return true;
  std::fprintf(stderr, "lynstun-manuals: cannot write '%s'\n", aPath.c_str());
  return false;
}

} // namespace

// Exactly one argument, the target folder, which must already exist because std::ofstream creates
// no folders; exit 2 on bad usage.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lynstun-manuals FOLDER\n");
    return 2;
  }
  const std::string dir = argv[1];
  const char* version = lyn::cLynVersion;
  bool ok = true;
  for (const lyn::TlynManual& m :
       {lyn::HeadlessManual(), lyn::ClientManual(), lyn::BenchManual()}) {
    // The call comes before && ok, so every file is still tried after an earlier one failed.
    ok = Write(dir + "/" + m.Program + ".1", lyn::ManualPage(m, version)) && ok;
    ok = Write(dir + "/" + m.Program + ".bash", lyn::BashCompletion(m)) && ok;
  }
  const lyn::TlynManual server = lyn::HeadlessManual();
  // The config page and file describe the service's options, so both come from the headless
  // manual.
  ok = Write(dir + "/lynstun.conf.5", lyn::ConfigManualPage(server, version)) && ok;
  ok = Write(dir + "/lynstun.conf", lyn::ConfigFileTemplate(server, cConfigHeader)) && ok;
  // 1 when any file could not be written.
  return ok ? 0 : 1;
}
