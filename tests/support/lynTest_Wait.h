// Waiting in tests: polling a condition while the test's thread, which is the library's main
// thread, serves the main thread's queue, so that events queued to it are delivered meanwhile.
#pragma once

#include "lynBase_MainThread.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace lyn::test {

// Polls aDone every millisecond without serving the main thread's queue, for waits on the queue
// itself and waits on other threads; false once aLimit has passed without it.
inline bool PollUntil(const std::function<bool()>& aDone,
                      std::chrono::milliseconds aLimit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + aLimit;
  while (!aDone()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Polls aDone, serving the main thread's queue between the polls; false once aLimit has passed
// without it. The first poll comes before any serving, so a condition on the queue itself
// (such as a call waiting in it) is seen before the wait runs that call.
inline bool WaitUntil(const std::function<bool()>& aDone,
                      std::chrono::milliseconds aLimit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + aLimit;
  while (!aDone()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ProcessMainThreadQueue();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The calling thread's id in the system, for WaitUntilAsleep.
inline pid_t ThreadId() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// Waits until thread aThread of this process sleeps in the system, as a thread blocked on a
// lock or a wait does: the proof that it has reached what blocks it, where a pause would only
// hope so. False once aLimit has passed without it.
inline bool WaitUntilAsleep(pid_t aThread,
                            std::chrono::milliseconds aLimit = std::chrono::seconds(5)) {
  const std::string path = "/proc/self/task/" + std::to_string(aThread) + "/stat";
  return PollUntil(
      [&] {
        std::ifstream in(path);
        std::string stat;
        std::getline(in, stat);
        const size_t name = stat.rfind(')'); // the state follows the name, which may hold blanks
        return name != std::string::npos && name + 2 < stat.size() && stat[name + 2] == 'S';
      },
      aLimit);
}

// Serves the main thread's queue for aTime.
inline void ServeFor(std::chrono::milliseconds aTime) {
  WaitUntil([] { return false; }, aTime);
}

// Runs aWork on a thread of its own while the main thread serves its queue, until aWork is
// done: the way to call what posts to the main thread and waits for it.
inline void OnWaitingWorker(const std::function<void()>& aWork) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    aWork();
    done = true;
    NotifyMainThreadWaiters();
  });
  WaitWhileServingMainThread([&] { return done.load(); });
  worker.join();
}

} // namespace lyn::test
