// TlynCriticalSection: the re-entrant lock every component, connection and list of the system
// uses. A thread that holds it may take it again and releases it after as many releases.
#pragma once

#include "lynBase_Runtime.h"

#include <mutex>
#include <string>

namespace lyn {

class TlynCriticalSection : public TObject {
public:
  void Acquire() { FMutex.lock(); }
  void Release() { FMutex.unlock(); }
  bool TryAcquire() { return FMutex.try_lock(); }
  void Enter() { Acquire(); }
  void Leave() { Release(); }
  // Makes the lock usable with std::lock_guard / std::unique_lock.
  void lock() { Acquire(); }
  void unlock() { Release(); }
  bool try_lock() { return TryAcquire(); }

private:
  std::recursive_mutex FMutex;
};

// Scoped hold of a TlynCriticalSection.
using TlynLock = std::lock_guard<TlynCriticalSection>;

// A text that one thread may set while others read it: each read takes a copy under the lock.
class TlynLockedText {
public:
  std::string Get() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FText;
  }
  void Set(const std::string& aValue) {
    std::lock_guard<std::mutex> lock(FLock);
    FText = aValue;
  }

private:
  mutable std::mutex FLock;
  std::string FText;
};

} // namespace lyn
