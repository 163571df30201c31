// The headless program's standard output. Lines are handed to a writer thread of their own
// through a bounded queue, so that an output nobody reads (a pipe whose reader stalled, a
// journal that does not keep up) costs lines, counted, and never blocks the threads that answer
// or the shutdown. Exception lines are limited to one a second: a flood of junk datagrams would
// otherwise write a line for each.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace lyn {

class TlynOutputLines {
public:
  // Writes to aHandle (standard output by default); at most aCapacity lines wait at a time.
  explicit TlynOutputLines(int aHandle = 1, size_t aCapacity = 1024);
  TlynOutputLines(const TlynOutputLines&) = delete;
  TlynOutputLines& operator=(const TlynOutputLines&) = delete;
  // Finish with a short wait, when it was not called.
  ~TlynOutputLines();

  // Queues aText and a line break; a line break inside aText is written as \r or \n, so one
  // call is always one line. A line that finds the queue full is dropped and counted. Any thread.
  void Line(const std::string& aText);
  // "#exception: " + aText, as the first exception of a second; later ones of that second are
  // counted, and told once it is over as "#exceptions suppressed: N".
  void Exception(const std::string& aText);
  // Lines dropped because the queue was full or the output failed. The next line written after
  // a loss is preceded by "#output lines dropped: N".
  uint64_t Dropped() const;
  // Waits at most aWaitMs for the queued lines to be written, then ends the writer. A writer
  // still blocked in its write is left behind: it holds nothing the process needs.
  void Finish(int aWaitMs);

  // Shortest time between two exception lines told in full, in milliseconds.
  static constexpr uint64_t cExceptionWindowMs = 1000;

private:
  struct TState;
  void Enqueue(std::string aLine);
  static void Run(std::shared_ptr<TState> aState);

  std::shared_ptr<TState> FState;
  bool FFinished = false;
};

} // namespace lyn
