// A millisecond clock that stands still until the test moves it, for timers and watchdogs that
// take their clock as a function. It counts its readings, so a test can wait until the code
// under test has looked at the time it set (a timer reads its clock once per 100 ms step).
#pragma once

#include "lynTest_Wait.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace lyn::test {

class TManualClock {
public:
  // The clock function to hand to the code under test; it shares the state, so it stays valid
  // for as long as a copy of it is kept, also after this object is gone.
  std::function<uint64_t()> Function() const {
    return [state = FState] {
      state->Reads.fetch_add(1);
      return state->Now.load();
    };
  }
  uint64_t Now() const { return FState->Now.load(); }
  void Advance(uint64_t aMilliseconds) { FState->Now.fetch_add(aMilliseconds); }
  uint64_t Reads() const { return FState->Reads.load(); }
  // Waits (in real time, up to aLimit, serving the main thread's queue) until the clock has
  // been read aCount more times than when the call began: a reader that reads it in a loop has
  // then seen the current time at least once since.
  bool WaitForReads(uint64_t aCount = 2,
                    std::chrono::milliseconds aLimit = std::chrono::seconds(5)) const {
    const uint64_t target = Reads() + aCount;
    return WaitUntil([&] { return Reads() >= target; }, aLimit);
  }

private:
  struct TState {
    std::atomic<uint64_t> Now{1000000};
    std::atomic<uint64_t> Reads{0};
  };
  std::shared_ptr<TState> FState = std::make_shared<TState>();
};

} // namespace lyn::test
