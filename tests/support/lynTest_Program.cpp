/*
 * Runs a child process with posix_spawn and collects its standard output and error through pipes
 * while a test waits on it. The constructor builds the environment and argument arrays, connects
 * standard input to an in-memory file or /dev/null, and spawns. ReadSome is the one step every
 * wait repeats: it polls the open output pipes and, where the system offers one, a pid handle,
 * then reaps the child once it has ended. WaitFor, Wait and WaitOrKill loop over ReadSome against
 * a steady-clock deadline, and the destructor kills and reaps a child still running.
 */
#include "lynTest_Program.h"

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lyn::test {

namespace {

// A variable without '=' comes back whole, since find gives npos and substr then takes everything.
std::string NameOf(const std::string& aVariable) {
  return aVariable.substr(0, aVariable.find('='));
}

// A handle that becomes readable when the child ends, so that waits need no polling interval;
// -1 where the system has none (the waits then look at the child every 10 ms).
int OpenPidHandle(pid_t aPid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, aPid, 0));
#else
  (void)aPid;
  return -1;
#endif
}

// A file in memory holding aText, read from its start: the child's standard input.
int InputHandle(const std::string& aText) {
  const int handle = memfd_create("lyntest-input", MFD_CLOEXEC);
  if (handle < 0) return -1;
  // write may take only part of the text, hence the loop; a failing write ends it with the input
  // cut short rather than spinning.
  for (size_t at = 0; at < aText.size();) {
    const ssize_t n = write(handle, aText.data() + at, aText.size() - at);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  // The child shares this file offset, which sits at the end after writing, so it is put back to
  // the start.
  lseek(handle, 0, SEEK_SET);
  return handle;
}

void CloseHandle(int& aHandle) {
  if (aHandle >= 0) close(aHandle);
  aHandle = -1;
}

} // namespace

TProgram::TProgram(const std::string& aPath, const std::vector<std::string>& aArgs,
                   const TProgramOptions& aOptions) {
  std::vector<std::string> env;
  if (aOptions.InheritEnvironment) {
    // An inherited variable is dropped when named in Unset or redefined in Environment, so each
    // name appears once: inherited HOME=/a with Environment HOME=/b leaves only HOME=/b.
    const auto dropped = [&](const std::string& aName) {
      return std::any_of(aOptions.Unset.begin(), aOptions.Unset.end(),
                         [&](const std::string& u) { return u == aName; }) ||
             std::any_of(aOptions.Environment.begin(), aOptions.Environment.end(),
                         [&](const std::string& e) { return NameOf(e) == aName; });
    };
    for (char** e = environ; *e; ++e)
      if (!dropped(NameOf(*e))) env.emplace_back(*e);
  }
  env.insert(env.end(), aOptions.Environment.begin(), aOptions.Environment.end());
  // These pointers point into env and args, which are not resized afterwards and outlive
  // posix_spawn.
  std::vector<char*> envp;
  for (std::string& v : env)
    envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {aPath};
  args.insert(args.end(), aArgs.begin(), aArgs.end());
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int input = -1;
  if (aOptions.Input) {
    input = InputHandle(*aOptions.Input);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (aOptions.Discard) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else {
    if (aOptions.OutputTo >= 0) {
      posix_spawn_file_actions_adddup2(&actions, aOptions.OutputTo, 1);
    } else if (pipe2(out, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    if (pipe2(err, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  }
  const int rc = posix_spawn(&FPid, aPath.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copies of the write ends are closed so that the read ends see end of file once
  // the child closes its own.
  CloseHandle(input);
  CloseHandle(out[1]);
  CloseHandle(err[1]);
  FOut.Handle = out[0];
  FErr.Handle = err[0];
  if (rc != 0) {
    // Started() is false from here, and the destructor and waits leave the child alone.
    FPid = -1;
    CloseHandle(FOut.Handle);
    CloseHandle(FErr.Handle);
    return;
  }
  FPidHandle = OpenPidHandle(FPid);
}

TProgram::~TProgram() {
  if (FPid > 0 && !FExited) {
    // The blocking waitpid after SIGKILL reaps the child so no zombie remains.
    kill(FPid, SIGKILL);
    waitpid(FPid, nullptr, 0);
  }
  CloseHandle(FPidHandle);
  CloseHandle(FOut.Handle);
  CloseHandle(FErr.Handle);
}

void TProgram::Signal(int aSignal) const {
  if (FPid > 0 && !FExited) kill(FPid, aSignal);
}

bool TProgram::Reap() {
  if (FExited) return true;
  if (FPid <= 0) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs.
  if (waitpid(FPid, &status, WNOHANG) != FPid) return false;
  FExited = true;
  FStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  FTermSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  // An ended child's pid handle would stay readable, so it is closed and poll no longer sees it.
  CloseHandle(FPidHandle);
  return true;
}

bool TProgram::ReadSome(int aTimeoutMs) {
  pollfd fds[3];
  TStream* streams[2];
  nfds_t outputs = 0;
  // The first outputs entries of fds match streams one to one; the pid handle goes after them, so
  // the read loop below never touches it.
  for (TStream* s : {&FOut, &FErr})
    if (s->Handle >= 0) {
      fds[outputs] = {s->Handle, POLLIN, 0};
      streams[outputs++] = s;
    }
  const bool running = FPid > 0 && !FExited;
  // False only once both pipes have closed and the child has ended; Wait's final drain loop stops
  // on this.
  if (outputs == 0 && !running) return false;
  nfds_t count = outputs;
  int timeout = aTimeoutMs;
  if (!running)
    timeout = 0; // what an ended child wrote is all there already
  else if (FPidHandle >= 0)
    fds[count++] = {FPidHandle, POLLIN, 0};
  else
    timeout = std::min(timeout, 10);
  const int ready = poll(fds, count, std::max(timeout, 0));
  // Whatever woke the poll, a running child is checked for its end, and true is returned even with
  // nothing read so the caller checks its deadline.
  if (running) {
    Reap();
    if (ready <= 0) return true;
  } else if (ready <= 0) {
    return false;
  }
  char buffer[4096];
  for (nfds_t i = 0; i < outputs; ++i) {
    // POLLHUP counts too, so a closed pipe is read once, gets 0, and its handle is closed and
    // leaves the next poll.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
    if (n <= 0)
      CloseHandle(streams[i]->Handle);
    else
      streams[i]->Text.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

bool TProgram::WaitFor(const std::function<bool()>& aDone, TMillis aLimit) {
  const auto deadline = TClock::now() + aLimit;
  while (!aDone()) {
    const auto left = std::chrono::duration_cast<TMillis>(deadline - TClock::now()).count();
    if (left <= 0) return false;
    // aDone may look at more than the output (a file the child writes, a counter): it is
    // checked again at least every 20 ms.
    if (!ReadSome(static_cast<int>(std::min<long long>(left, 20)))) return aDone();
  }
  return true;
}

bool TProgram::WaitForOut(const std::string& aPart, TMillis aLimit) {
  return WaitFor([&] { return FOut.Text.find(aPart) != std::string::npos; }, aLimit);
}

bool TProgram::WaitForErr(const std::string& aPart, TMillis aLimit) {
  return WaitFor([&] { return FErr.Text.find(aPart) != std::string::npos; }, aLimit);
}

std::string TProgram::WaitForErrMatch(const std::regex& aPattern, TMillis aLimit) {
  std::smatch match;
  if (!WaitFor([&] { return std::regex_search(FErr.Text, match, aPattern); }, aLimit)) return {};
  // The first group when the pattern has one, else the whole match: "port (\d+)" on "port 4242"
  // gives "4242".
  return match.size() > 1 ? match.str(1) : match.str(0);
}

int TProgram::Wait(TMillis aLimit) {
  const auto deadline = TClock::now() + aLimit;
  while (!Reap()) {
    const auto left = std::chrono::duration_cast<TMillis>(deadline - TClock::now()).count();
    if (left <= 0 || FPid <= 0) return -1;
    ReadSome(static_cast<int>(left));
  }
  // Takes what is already in the pipes; ReadSome(0) returns false at the first poll that finds
  // nothing ready.
  while (ReadSome(0)) {
  }
  return FStatus;
}

int TProgram::WaitOrKill(TMillis aLimit) {
  // Wait also returns -1 for a signal ending; !FExited picks out the timeout.
  if (Wait(aLimit) < 0 && !FExited && FPid > 0) {
    kill(FPid, SIGKILL);
    // FStatus then stays -1 and TermSignal reports SIGKILL.
    Wait(std::chrono::seconds(10));
  }
  return FStatus;
}

TProgramRun RunProgramToEnd(const std::string& aPath, const std::vector<std::string>& aArgs,
                            std::chrono::milliseconds aLimit, const TProgramOptions& aOptions) {
  // Timed from before the spawn, so Millis includes start-up.
  const auto started = TProgram::TClock::now();
  TProgram program(aPath, aArgs, aOptions);
  TProgramRun run;
  // A program that could not start leaves Status -1, empty output and Millis 0.
  if (!program.Started()) return run;
  run.Status = program.WaitOrKill(aLimit);
  run.Millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(TProgram::TClock::now() - started)
          .count());
  run.Out = program.Out();
  run.Err = program.Err();
  return run;
}

} // namespace lyn::test
