// The keyed queues: thread lists whose entries are items carrying a string ID, looked up and
// deleted by ID or by position, optionally owning (freeing) their items.
#pragma once

#include "lynBase_ThreadList.h"

#include <atomic>
#include <string>

namespace lyn {

// An entry of a keyed queue. The queue never sets or changes the ID; whoever creates the item
// does, before adding it.
class TlynQueueItemBase : public TObject {
public:
  TlynQueueItemBase() = default;
  const std::string& ID() const { return FID; }
  void SetID(const std::string& aValue) { FID = aValue; }

private:
  std::string FID;
};

// A thread list of queue items that frees the items it deletes when OwnObjects is set.
//
// Only DeleteItem, Clear and destruction free items. Items leaving through the thread-list
// operations (Delete, DeleteKey, Remove, RemoveItem, TlynThreadList::Clear) are never freed;
// their owner is then the caller. An item that sits in the queue more than once (AddItem twice)
// is freed once, when its last entry leaves.
class TlynQueueCommon : public TlynThreadList {
public:
  TlynQueueCommon() = default;
  // Clears the queue first, so owned items still in it are freed.
  ~TlynQueueCommon() override;

  bool OwnObjects() const { return FOwnObjects.load(); }
  void SetOwnObjects(bool aValue) { FOwnObjects.store(aValue); }

  // Removes every entry from the last to the first, freeing owned items.
  void Clear() override;

  using TlynThreadList::Add;
  // Add for items: the pointer reaches the list as the item base, whatever the caller's type.
  void Add(TlynQueueItemBase* aItem) { TlynThreadList::Add(static_cast<void*>(aItem)); }

protected:
  // Side-index hooks. Called under the queue's lock whenever an entry is added or leaves the
  // queue by any route (including direct edits of the list obtained from LockList); on the way
  // out the item is still alive. A descendant that keeps an index by ID beside the entries
  // maintains it here. Neither is called while the queue itself is being destroyed.
  virtual void ItemAdded(TlynQueueItemBase* /*aItem*/) {}
  virtual void ItemRemoved(TlynQueueItemBase* /*aItem*/) {}

  void Notify(void* Item, TListNotification Action) override;
  // Frees aItem when the queue owns its items and no other entry still refers to it. Call
  // under the lock, after the entry has been removed.
  void FreeRemovedItem(TlynQueueItemBase* aItem);

private:
  std::atomic<bool> FOwnObjects{false};
};

class TlynQueueBase : public TlynQueueCommon {
public:
  // Appends aItem under the lock, with no duplicate check and no ID check.
  virtual void AddItem(TlynQueueItemBase* aItem);

  // The first item, in insertion order, whose ID equals aID exactly; nil when none. The item
  // stays in the queue; bracket lookup and use with LockList/UnlockList when other threads
  // may delete it meanwhile.
  TlynQueueItemBase* GetItem(const std::string& aID);
  // The item at Index; nil when Index >= Count; EListError for a negative Index.
  TlynQueueItemBase* GetItem(int Index) { return GetItemByIndex(Index); }

  // Deletes the first item whose ID equals aID (freed when owned); True when one was deleted.
  bool DeleteItem(const std::string& aID);
  // Deletes the item at Index (freed when owned); False when Index >= Count; EListError
  // "List index out of bounds (%d)" for a negative Index.
  bool DeleteItem(int Index);

protected:
  virtual TlynQueueItemBase* GetItemByIndex(int Index);
  // Lookup by ID behind GetItem and DeleteItem, called under the lock. The base scans the
  // entries in order; a descendant with an index may answer from it, but must return the
  // first match in insertion order.
  virtual TlynQueueItemBase* FindItem(const std::string& aID);
};

// The class concrete queues derive from (the UDP client's command queue).
class TlynQueue : public TlynQueueBase {};

} // namespace lyn
