// Listener threads that tell when each has begun its first readiness wait, for tests of what
// deactivation does to listeners that are waiting.
#pragma once

#include "lynIdUDPServer.h"

#include <atomic>
#include <memory>

namespace lyn::test {

// Give a server ThreadClass(); Started() counts its listeners that have begun their first pass,
// which starts with the readiness wait. Outlives the server.
class TWaitingListeners {
public:
  // aAcceptWait: how long each readiness wait may last, in ms.
  TIdUDPListenerThreadClass ThreadClass(int aAcceptWait = 1000) {
    return [this, aAcceptWait](TIdUDPServer* aOwner, TIdSocketHandle* aBinding) {
      return std::unique_ptr<TIdUDPListenerThread>(
          new TListener(aOwner, aBinding, FStarted, aAcceptWait));
    };
  }
  int Started() const { return FStarted.load(); }

private:
  class TListener : public TIdUDPListenerThread {
  public:
    TListener(TIdUDPServer* aOwner, TIdSocketHandle* aBinding, std::atomic<int>& aStarted,
              int aAcceptWait)
        : TIdUDPListenerThread(aOwner, aBinding), FStarted(aStarted) {
      SetAcceptWait(aAcceptWait);
    }

  protected:
    void RunOnce() override {
      if (!FCounted) {
        FCounted = true;
        ++FStarted;
      }
      TIdUDPListenerThread::RunOnce();
    }

  private:
    std::atomic<int>& FStarted;
    bool FCounted = false;
  };

  std::atomic<int> FStarted{0};
};

} // namespace lyn::test
