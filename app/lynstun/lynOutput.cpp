#include "lynOutput.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace lyn {

namespace {

using TClock = std::chrono::steady_clock;

// The text with CR and LF written as \r and \n.
std::string OneLine(const std::string& aText) {
  std::string line;
  line.reserve(aText.size() + 1);
  for (const char c : aText) {
    if (c == '\r')
      line += "\\r";
    else if (c == '\n')
      line += "\\n";
    else
      line += c;
  }
  return line;
}

std::string SuppressedLine(uint64_t aCount) {
  return "#exceptions suppressed: " + std::to_string(aCount) + "\n";
}

} // namespace

struct TlynOutputLines::TState {
  explicit TState(int aHandle, size_t aCapacity) : Handle(aHandle), Capacity(aCapacity) {}
  const int Handle;
  const size_t Capacity;
  std::mutex Lock;
  std::condition_variable Changed;
  std::deque<std::string> Queue; // under Lock
  bool Stop = false;             // under Lock
  bool Ended = false;            // under Lock: the writer has returned
  // Exceptions: the window the last one told in full opened, and those suppressed since.
  bool WindowOpen = false;
  TClock::time_point WindowEnd;
  uint64_t Suppressed = 0;
  std::atomic<uint64_t> Dropped{0};
  uint64_t DroppedTold = 0; // writer only
};

TlynOutputLines::TlynOutputLines(int aHandle, size_t aCapacity)
    : FState(std::make_shared<TState>(aHandle, aCapacity)) {
  std::thread(Run, FState).detach();
}

TlynOutputLines::~TlynOutputLines() {
  if (!FFinished) Finish(200);
}

void TlynOutputLines::Enqueue(std::string aLine) {
  {
    std::lock_guard<std::mutex> lock(FState->Lock);
    // Exceptions suppressed so far are told before any later line, so lines stay in order.
    if (FState->Suppressed != 0 && !FState->Stop && FState->Queue.size() < FState->Capacity) {
      FState->Queue.push_back(SuppressedLine(FState->Suppressed));
      FState->Suppressed = 0;
    }
    if (FState->Stop || FState->Queue.size() >= FState->Capacity) {
      FState->Dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    FState->Queue.push_back(std::move(aLine));
  }
  FState->Changed.notify_all();
}

void TlynOutputLines::Line(const std::string& aText) {
  Enqueue(OneLine(aText) + "\n");
}

void TlynOutputLines::Exception(const std::string& aText) {
  {
    std::lock_guard<std::mutex> lock(FState->Lock);
    const TClock::time_point now = TClock::now();
    if (FState->WindowOpen && now < FState->WindowEnd) {
      ++FState->Suppressed;
      return;
    }
    // What the previous window suppressed is told before this line (by Enqueue); a new window
    // opens with it.
    FState->WindowOpen = true;
    FState->WindowEnd = now + std::chrono::milliseconds(cExceptionWindowMs);
  }
  Enqueue(OneLine("#exception: " + aText) + "\n");
}

uint64_t TlynOutputLines::Dropped() const {
  return FState->Dropped.load(std::memory_order_relaxed);
}

void TlynOutputLines::Run(std::shared_ptr<TState> aState) {
  // Signals belong to the main thread; a reader that went away is a failed write here, not a
  // SIGPIPE that ends the process.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  TState& s = *aState;
  std::unique_lock<std::mutex> lock(s.Lock);
  for (;;) {
    // A window with suppressed exceptions is told when it ends.
    if (s.Suppressed != 0 && TClock::now() >= s.WindowEnd) {
      s.Queue.push_back(SuppressedLine(s.Suppressed));
      s.Suppressed = 0;
    }
    if (s.Queue.empty()) {
      if (s.Stop) break;
      if (s.Suppressed != 0)
        s.Changed.wait_until(lock, s.WindowEnd);
      else
        s.Changed.wait(lock);
      continue;
    }
    std::deque<std::string> lines;
    lines.swap(s.Queue);
    lock.unlock();
    std::string text;
    const uint64_t dropped = s.Dropped.load(std::memory_order_relaxed);
    if (dropped != s.DroppedTold) {
      text = "#output lines dropped: " + std::to_string(dropped - s.DroppedTold) + "\n";
      s.DroppedTold = dropped;
    }
    for (const std::string& line : lines)
      text += line;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(s.Handle, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // An output the process inherited in non-blocking mode: wait as a blocking write would.
        pollfd ready{s.Handle, POLLOUT, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      if (n <= 0) {
        // The output is gone or broken: what is left of these lines is lost.
        s.Dropped.fetch_add(lines.size(), std::memory_order_relaxed);
        s.DroppedTold += lines.size();
        break;
      }
      done += static_cast<size_t>(n);
    }
    lock.lock();
  }
  s.Ended = true;
  s.Changed.notify_all();
}

void TlynOutputLines::Finish(int aWaitMs) {
  FFinished = true;
  std::unique_lock<std::mutex> lock(FState->Lock);
  if (FState->Suppressed != 0) {
    FState->Queue.push_back(SuppressedLine(FState->Suppressed));
    FState->Suppressed = 0;
  }
  FState->Stop = true;
  FState->Changed.notify_all();
  FState->Changed.wait_for(lock, std::chrono::milliseconds(aWaitMs),
                           [this] { return FState->Ended; });
  if (!FState->Ended) {
    // Blocked in its write: the queued lines are lost, the writer ends once the write returns.
    FState->Dropped.fetch_add(FState->Queue.size(), std::memory_order_relaxed);
    FState->Queue.clear();
  }
}

} // namespace lyn
