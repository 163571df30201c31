// A program of the project run as a child process, as an operator or a script runs it: its
// arguments and environment, its standard input from a text, its standard output and error
// captured while it runs, signals, and a wait for its end with a deadline. The child is killed
// and reaped when the object goes, also when a test fails half-way.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lyn::test {

struct TProgramOptions {
  // Further variables of the child, as NAME=VALUE; they win over inherited ones of that name.
  std::vector<std::string> Environment;
  // Names of inherited variables the child does not get (e.g. DISPLAY).
  std::vector<std::string> Unset;
  // False: the child gets only Environment, nothing of the test's own.
  bool InheritEnvironment = true;
  // The child's standard input; without it the child reads an empty input.
  std::optional<std::string> Input;
  // A handle the child writes its standard output to instead of a pipe the test reads.
  int OutputTo = -1;
  // Standard output and error go nowhere (a child that the test only watches from outside).
  bool Discard = false;
};

class TProgram {
public:
  using TClock = std::chrono::steady_clock;
  using TMillis = std::chrono::milliseconds;

  TProgram(const std::string& aPath, const std::vector<std::string>& aArgs,
           const TProgramOptions& aOptions = {});
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;
  ~TProgram();

  // Whether the child runs (or ran): false when it could not be started.
  bool Started() const { return FPid > 0 || FExited; }
  pid_t Pid() const { return FPid; }
  // Whether the child has not ended yet.
  bool Running() { return FPid > 0 && !Reap(); }
  void Signal(int aSignal) const;

  // What the child wrote so far (read by the waits below).
  const std::string& Out() const { return FOut.Text; }
  const std::string& Err() const { return FErr.Text; }

  // Reads the child's output as it comes until aDone holds; false when aLimit passes or the
  // child ends first without it.
  bool WaitFor(const std::function<bool()>& aDone, TMillis aLimit = std::chrono::seconds(5));
  // Until standard output or error holds aPart.
  bool WaitForOut(const std::string& aPart, TMillis aLimit = std::chrono::seconds(5));
  bool WaitForErr(const std::string& aPart, TMillis aLimit = std::chrono::seconds(5));
  // Until standard error matches aPattern; the match's first group, empty when none came.
  std::string WaitForErrMatch(const std::regex& aPattern, TMillis aLimit = std::chrono::seconds(5));

  // Waits for the end, reading the rest of the output: the exit status, or -1 when the child
  // still runs after aLimit or ended by a signal (TermSignal says which).
  int Wait(TMillis aLimit = std::chrono::seconds(5));
  // Waits for the end; kills the child when aLimit passes first.
  int WaitOrKill(TMillis aLimit);
  int TermSignal() const { return FTermSignal; }

private:
  struct TStream {
    int Handle = -1;
    std::string Text;
  };
  // Reads what arrives within aTimeout; false once both outputs have ended.
  bool ReadSome(int aTimeoutMs);
  // Reaps the child if it has ended; true then.
  bool Reap();

  pid_t FPid = -1;
  int FPidHandle = -1;
  bool FExited = false;
  int FStatus = -1;
  int FTermSignal = 0;
  TStream FOut, FErr;
};

// A run of a program to its end: exit status (-1 after a kill or a signal), output and time.
struct TProgramRun {
  int Status = -1;
  std::string Out, Err;
  long Millis = 0;
};

// Runs aPath with aArgs to its end, killing it after aLimit.
TProgramRun RunProgramToEnd(const std::string& aPath, const std::vector<std::string>& aArgs,
                            std::chrono::milliseconds aLimit = std::chrono::seconds(60),
                            const TProgramOptions& aOptions = {});

} // namespace lyn::test
