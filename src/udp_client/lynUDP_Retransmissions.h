// Retransmission of unanswered datagrams: the options a UDP client publishes, the queue of
// datagrams waiting for their answer, and the engine whose timer resends each one with a
// time-out that doubles after every resend, until the owner deletes it or it runs out of tries.
//
// The owner adds an item right after sending a datagram, deletes it by ID when the answer
// arrives, and resends the bytes each time OnRetry fires. With RTO 500 and MaxRetries 7 an item
// added at time 0 fires at about 500, 1500, 3500, 7500, 15500 and 31500 ms and is dropped,
// without an event, at about 63500 ms.
#pragma once

#include "lynBase_Queues.h"
#include "lynBase_Runtime.h"
#include "lynBase_Threads.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace lyn {

class TlynUDPRetransmission_Options : public TPersistent {
public:
  TlynUDPRetransmission_Options() = default;
  // Copies Enabled, MaxRetries and RTO from another retransmission option object; any other
  // source raises EConvertError "Cannot assign a %s to a %s".
  void Assign(const TPersistent* Source) override;

  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool aValue) { FEnabled = aValue; }
  int32_t MaxRetries() const { return FMaxRetries; }
  void SetMaxRetries(int32_t aValue) { FMaxRetries = aValue; }
  // First retransmission time-out, in milliseconds.
  int32_t RTO() const { return FRTO; }
  void SetRTO(int32_t aValue) { FRTO = aValue; }

private:
  bool FEnabled = false;
  int32_t FMaxRetries = 7;
  int32_t FRTO = 500;
};

// The options the UDP client owns.
class TlynUDPRetransmissionClient_Options : public TlynUDPRetransmission_Options {};

// One datagram waiting for its answer. The ID is the owner's key for DeleteItem.
class TlynUDPRetransmissionItem : public TlynQueueItemBase {
public:
  TlynUDPRetransmissionItem() = default;

  const TlynBytes& Bytes() const { return FBytes; }
  void SetBytes(const TlynBytes& aValue) { FBytes = aValue; }
  // Scans at which the item is due before it is dropped; 7 unless the owner changes it.
  int32_t MaxRetries() const { return FMaxRetries; }
  void SetMaxRetries(int32_t aValue) { FMaxRetries = aValue; }
  // Local date and time at which the item is next due.
  TDateTime NextRetry() const { return FNextRetry; }
  void SetNextRetry(TDateTime aValue) { FNextRetry = aValue; }
  int32_t Retries() const { return FRetries; }
  void SetRetries(int32_t aValue) { FRetries = aValue; }
  // Current time-out in milliseconds; doubles at every due scan.
  int32_t RTO() const { return FRTO; }
  void SetRTO(int32_t aValue) { FRTO = aValue; }

private:
  TlynBytes FBytes;
  int32_t FMaxRetries = 7;
  TDateTime FNextRetry = 0;
  int32_t FRetries = 0;
  int32_t FRTO = 0;
};

// The items of an engine; it owns and frees them.
class TlynUDPRetransmissionQueue : public TlynQueueBase {};

using TlynUDPRetransmissionRetryEvent =
    std::function<void(TObject* Sender, const TlynBytes& Bytes)>;
using TlynUDPRetransmissionExceptionEvent =
    std::function<void(TObject* Sender, const Exception& E)>;

// The engine: a queue of items and a timer that scans it about every 100 ms on its own thread.
// OnRetry runs on that thread while the queue is locked, so AddItem and DeleteItem from other
// threads wait for it; a handler may itself call AddItem or DeleteItem.
class TlynUDPRetransmissions : public TObject {
public:
  TlynUDPRetransmissions();
  TlynUDPRetransmissions(const TlynUDPRetransmissions&) = delete;
  TlynUDPRetransmissions& operator=(const TlynUDPRetransmissions&) = delete;
  // Stops the timer (waiting for a scan under way), then frees the queue with its items. Not
  // to be destroyed from its own OnRetry.
  ~TlynUDPRetransmissions() override;

  // True while the scan timer runs. Setting True creates and starts it; setting False stops
  // and releases it, so that a later True starts a new one (items stay queued meanwhile).
  bool Enabled() const;
  void SetEnabled(bool aValue);
  // Stored for the owner; each item keeps its own MaxRetries.
  int32_t MaxRetries() const { return FMaxRetries.load(); }
  void SetMaxRetries(int32_t aValue) { FMaxRetries.store(aValue); }
  // The first time-out given to items added from now on, in milliseconds.
  int32_t RTO() const { return FRTO.load(); }
  void SetRTO(int32_t aValue) { FRTO.store(aValue); }

  // Gives aItem the engine's RTO, makes it due RTO milliseconds from now and queues it; the
  // queue owns it from then on.
  void AddItem(TlynUDPRetransmissionItem* aItem);
  // Removes and frees the first item with that ID; True when there was one.
  bool DeleteItem(const std::string& aID);
  // Number of queued items.
  int Count();
  // The queue, created on first use.
  TlynUDPRetransmissionQueue* Queue();

  // A due item's bytes, to be sent again (a copy: the handler may delete the item).
  TlynUDPRetransmissionRetryEvent OnRetry;
  // An error raised inside a scan (OnRetry included).
  TlynUDPRetransmissionExceptionEvent OnException;

protected:
  // One scan, from the last item to the first; see the class comment.
  virtual void DoTimer(TObject* Sender);
  virtual void DoTimerException(TObject* Sender, const Exception& E);
  // The scan timer, created on first use with a 10 ms interval.
  TlynTimer* Timer();
  // Takes the timer out and frees it.
  void ReleaseTimer();

private:
  mutable std::mutex FTimerLock; // guards creating and releasing the timer
  TlynTimer* FTimer = nullptr;
  std::mutex FQueueLock; // guards creating the queue
  std::atomic<TlynUDPRetransmissionQueue*> FQueue{nullptr};
  std::atomic<int32_t> FMaxRetries{7};
  std::atomic<int32_t> FRTO{500};
};

} // namespace lyn
