/*
 * Keeps datagrams awaiting an answer in a self-owning queue and rescans it on a timer thread,
 * doubling each due item's time-out and either handing its bytes to OnRetry or dropping it once
 * its retries reach MaxRetries. Timer and queue are both created on first use. The destructor
 * frees the timer before the queue, so no scan can touch a freed queue.
 */
#include "lynUDP_Retransmissions.h"

#include "lynBase_Helpers.h"

#include <limits>

namespace lyn {

// ---- Worker threads ------------------------------------------------------------------------

// ---- TlynUDPRetransmission_Options ---------------------------------------------------------

void TlynUDPRetransmission_Options::Assign(const TPersistent* Source) {
  // Any source that is not a retransmission option object is passed to the base class's Assign.
  const auto* source = dynamic_cast<const TlynUDPRetransmission_Options*>(Source);
  if (!source) {
    TPersistent::Assign(Source);
    return;
  }
  FEnabled = source->FEnabled;
  FMaxRetries = source->FMaxRetries;
  FRTO = source->FRTO;
}

// ---- TlynUDPRetransmissions ----------------------------------------------------------------

namespace {

// The doubled time-out, held below the point where doubling would overflow: by then an item
// waits for weeks, which is as good as never.
int32_t DoubledRTO(int32_t aRTO) {
  constexpr int32_t cLimit = std::numeric_limits<int32_t>::max() / 2;
  return aRTO >= cLimit ? std::numeric_limits<int32_t>::max() : aRTO * 2;
}

} // namespace

TlynUDPRetransmissions::TlynUDPRetransmissions() = default;

TlynUDPRetransmissions::~TlynUDPRetransmissions() {
  ReleaseTimer();
  delete FQueue.exchange(nullptr);
}

bool TlynUDPRetransmissions::Enabled() const {
  std::lock_guard<std::mutex> lock(FTimerLock);
  return FTimer && FTimer->Enabled();
}

void TlynUDPRetransmissions::SetEnabled(bool aValue) {
  if (aValue) {
    Timer()->SetEnabled(true);
    return;
  }
  // A stopped timer thread never runs again: release it, and let the next True make another.
  ReleaseTimer();
}

void TlynUDPRetransmissions::ReleaseTimer() {
  TlynTimer* timer = nullptr;
  {
    std::lock_guard<std::mutex> lock(FTimerLock);
    // The swap leaves FTimer null, so a later Timer() builds a fresh one. Freeing happens after
    // the lock is dropped, so a scan calling Enabled() meanwhile does not block on it.
    std::swap(timer, FTimer);
  }
  // Waits for a scan under way, unless this is the scan itself (a handler releasing it).
  FreeWorkerThread(timer, false);
}

TlynTimer* TlynUDPRetransmissions::Timer() {
  std::lock_guard<std::mutex> lock(FTimerLock);
  if (!FTimer) {
    auto* timer = new TlynTimer();
    timer->SetDebugName("Retransmissions");
    timer->OnTimer = [this](TObject* Sender) { DoTimer(Sender); };
    timer->OnException = [this](TObject* Sender, const Exception& E) {
      DoTimerException(Sender, E);
    };
    timer->SetInterval(10);
    FTimer = timer;
  }
  return FTimer;
}

TlynUDPRetransmissionQueue* TlynUDPRetransmissions::Queue() {
  TlynUDPRetransmissionQueue* queue = FQueue.load();
  if (queue) return queue;
  std::lock_guard<std::mutex> lock(FQueueLock);
  // The queue is read again under the lock, so two callers racing past the first check create only
  // one queue.
  queue = FQueue.load();
  if (!queue) {
    queue = new TlynUDPRetransmissionQueue();
    queue->SetOwnObjects(true);
    FQueue.store(queue);
  }
  return queue;
}

void TlynUDPRetransmissions::AddItem(TlynUDPRetransmissionItem* aItem) {
  if (!aItem) return;
  // RTO is read once, so the item's time-out and its due time agree even if another thread changes
  // RTO in between.
  const int32_t rto = RTO();
  aItem->SetRTO(rto);
  aItem->SetNextRetry(NowDateTime() + rto * cOneMillisecond);
  Queue()->Add(aItem);
}

bool TlynUDPRetransmissions::DeleteItem(const std::string& aID) {
  return Queue()->DeleteItem(aID);
}

int TlynUDPRetransmissions::Count() {
  return Queue()->Count();
}

void TlynUDPRetransmissions::DoTimer(TObject* /*Sender*/) {
  TlynUDPRetransmissionQueue* queue = Queue();
  TList* list = queue->LockList();
  try {
    // Walking from the end means deleting index i shifts only items already visited.
    for (int i = list->Count() - 1; i >= 0; --i) {
      // A handler may have deleted items meanwhile.
      if (i >= list->Count()) continue;
      auto* item = static_cast<TlynUDPRetransmissionItem*>(list->Items(i));
      const TDateTime now = NowDateTime();
      if (!item || now < item->NextRetry()) continue;
      // Retries counts up before the comparison. With MaxRetries 7, OnRetry fires on six due scans
      // and the seventh deletes the item. With MaxRetries 1 or less, the item is deleted at its
      // first due scan with no event.
      item->SetRetries(item->Retries() + 1);
      item->SetRTO(DoubledRTO(item->RTO()));
      item->SetNextRetry(now + item->RTO() * cOneMillisecond);
      if (item->Retries() >= item->MaxRetries()) {
        queue->DeleteItem(i);
      } else if (OnRetry) {
        const TlynBytes bytes = item->Bytes();
        OnRetry(this, bytes);
      }
    }
  } catch (...) {
    // The list is unlocked before the error leaves; otherwise every later AddItem, DeleteItem and
    // scan would wait forever.
    queue->UnlockList();
    throw;
  }
  queue->UnlockList();
}

void TlynUDPRetransmissions::DoTimerException(TObject* /*Sender*/, const Exception& E) {
  if (OnException) OnException(this, E);
}

} // namespace lyn
