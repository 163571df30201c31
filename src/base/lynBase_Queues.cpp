#include "lynBase_Queues.h"

#include <unordered_set>
#include <vector>

namespace lyn {

// ---------------------------------------------------------------------------------------------
// TlynQueueCommon

TlynQueueCommon::~TlynQueueCommon() {
  TlynQueueCommon::Clear();
}

void TlynQueueCommon::Clear() {
  {
    TlynLock lock(FLock);
    if (OwnObjects()) {
      // Take the entries out first (the hooks still see live items), then free each item once,
      // last first.
      std::vector<void*> items(FList.begin(), FList.end());
      FList.Clear();
      std::unordered_set<void*> freed; // an item held twice is freed once
      for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (*it && freed.insert(*it).second) delete static_cast<TlynQueueItemBase*>(*it);
    } else {
      FList.Clear();
    }
  }
  TlynThreadList::Clear();
}

void TlynQueueCommon::Notify(void* Item, TListNotification Action) {
  auto* item = static_cast<TlynQueueItemBase*>(Item);
  if (Action == lnAdded)
    ItemAdded(item);
  else
    ItemRemoved(item);
}

void TlynQueueCommon::FreeRemovedItem(TlynQueueItemBase* aItem) {
  if (aItem && OwnObjects() && FList.IndexOf(aItem) < 0) delete aItem;
}

// ---------------------------------------------------------------------------------------------
// TlynQueueBase

void TlynQueueBase::AddItem(TlynQueueItemBase* aItem) {
  TlynLock lock(FLock);
  FList.Add(aItem);
}

TlynQueueItemBase* TlynQueueBase::GetItem(const std::string& aID) {
  TlynLock lock(FLock);
  return FindItem(aID);
}

bool TlynQueueBase::DeleteItem(const std::string& aID) {
  TlynLock lock(FLock);
  TlynQueueItemBase* item = FindItem(aID);
  if (!item) return false;
  // The first match by ID is also the first entry holding this item.
  FList.Remove(item);
  FreeRemovedItem(item);
  return true;
}

bool TlynQueueBase::DeleteItem(int Index) {
  TlynLock lock(FLock);
  if (Index >= FList.Count()) return false;
  auto* item = static_cast<TlynQueueItemBase*>(FList.Items(Index)); // raises for Index < 0
  FList.Delete(Index);
  FreeRemovedItem(item);
  return true;
}

TlynQueueItemBase* TlynQueueBase::GetItemByIndex(int Index) {
  TlynLock lock(FLock);
  if (Index >= FList.Count()) return nullptr;
  return static_cast<TlynQueueItemBase*>(FList.Items(Index));
}

TlynQueueItemBase* TlynQueueBase::FindItem(const std::string& aID) {
  for (void* entry : FList) {
    auto* item = static_cast<TlynQueueItemBase*>(entry);
    if (item && item->ID() == aID) return item;
  }
  return nullptr;
}

} // namespace lyn
