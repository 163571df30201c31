/*
 * TList keeps an ordered vector of untyped pointers and reports each add, delete and extract to
 * its owning TlynThreadList through Changed, which calls the owner's Notify hook. TlynThreadList
 * wraps one TList behind its own lock: each public method takes the lock and delegates to the
 * list, and LockList/UnlockList hand the list out for direct edits, which still notify. After each
 * change in size the atomic FCount is refreshed, so IsEmpty can read the count without the lock.
 * The key-taking variants ignore their key.
 */
#include "lynBase_ThreadList.h"

#include <algorithm>
#include <cinttypes>

namespace lyn {

namespace {
[[noreturn]] void IndexError(int Index) {
  throw EListError(Format("List index out of bounds (%d)", Index));
}
} // namespace

// ---------------------------------------------------------------------------------------------
// TList

void* TList::Items(int Index) const {
  if (Index < 0 || Index >= Count()) IndexError(Index);
  return FItems[static_cast<size_t>(Index)];
}

int TList::Add(void* Item) {
  FItems.push_back(Item);
  // Refreshed before Changed, so IsEmpty already reflects the new entry when the owner is
  // notified.
  FCount.store(Count());
  Changed(Item, lnAdded);
  return Count() - 1;
}

void TList::Insert(int Index, void* Item) {
  if (Index < 0 || Index > Count()) IndexError(Index);
  FItems.insert(FItems.begin() + Index, Item);
  FCount.store(Count());
  Changed(Item, lnAdded);
}

void TList::Delete(int Index) {
  void* item = Items(Index);
  FItems.erase(FItems.begin() + Index);
  FCount.store(Count());
  Changed(item, lnDeleted);
}

void TList::DeleteFirst(int ACount) {
  if (ACount <= 0) return;
  // For ACount above Count this throws before anything is erased, so the list is left unchanged.
  Items(ACount - 1); // the bounds check
  // The removed pointers are copied first so they can still be reported, front to back, after the
  // erase.
  std::vector<void*> removed(FItems.begin(), FItems.begin() + ACount);
  FItems.erase(FItems.begin(), FItems.begin() + ACount);
  FCount.store(Count());
  for (void* item : removed)
    Changed(item, lnDeleted);
}

int TList::IndexOf(const void* Item) const {
  return IndexOfItem(Item, FromBeginning);
}

int TList::IndexOfItem(const void* Item, TDirection Direction) const {
  if (Direction == FromBeginning) {
    auto it = std::find(FItems.begin(), FItems.end(), Item);
    return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
  }
  auto it = std::find(FItems.rbegin(), FItems.rend(), Item);
  // Converts the reverse position to a forward index: with 3 entries and a match on the last one,
  // rend - it is 3, giving index 2.
  return it == FItems.rend() ? -1 : static_cast<int>(FItems.rend() - it) - 1;
}

int TList::RemoveItem(const void* Item, TDirection Direction) {
  const int index = IndexOfItem(Item, Direction);
  // Goes through Delete, so the owner sees lnDeleted rather than the lnExtracted that Extract
  // reports.
  if (index >= 0) Delete(index);
  return index;
}

void* TList::Extract(const void* Item) {
  const int index = IndexOf(Item);
  if (index < 0) return nullptr;
  void* item = FItems[static_cast<size_t>(index)];
  FItems.erase(FItems.begin() + index);
  FCount.store(Count());
  Changed(item, lnExtracted);
  return item;
}

void TList::Clear() {
  // Last first, so an owner that mirrors the entries sees the same order as repeated Delete.
  while (!FItems.empty())
    Delete(Count() - 1);
}

void TList::Changed(void* Item, TListNotification Action) {
  if (FOwner) FOwner->Notify(Item, Action);
}

// ---------------------------------------------------------------------------------------------
// TlynThreadList

TlynThreadList::TlynThreadList() {
  // Routes the inner list's Changed calls to this object's Notify.
  FList.FOwner = this;
}

TlynThreadList::~TlynThreadList() {
  // Taking the lock once orders the destruction after the last user that released it.
  TlynLock lock(FLock);
  // From here on the list reports nothing to this object.
  FList.FOwner = nullptr;
}

TList* TlynThreadList::LockList() {
  FLock.Acquire();
  return &FList;
}

void TlynThreadList::UnlockList() {
  FLock.Release();
}

void TlynThreadList::Add(void* Item) {
  TlynLock lock(FLock);
  const TDuplicates duplicates = Duplicates();
  // Only dupAccept skips the linear search; with dupIgnore a duplicate returns without change or
  // notification.
  if (duplicates != dupAccept && FList.IndexOf(Item) >= 0) {
    if (duplicates == dupError)
      throw EListError(Format("List does not allow duplicates ($0%" PRIXPTR ")",
                              reinterpret_cast<uintptr_t>(Item)));
    return;
  }
  FList.Add(Item);
}

void TlynThreadList::AddKey(void* Item, const std::string& /*aKey*/) {
  Add(Item);
}

void TlynThreadList::Delete(int Index) {
  TlynLock lock(FLock);
  FList.Delete(Index);
}

void TlynThreadList::DeleteKey(int Index, const std::string& /*aKey*/) {
  Delete(Index);
}

void TlynThreadList::RemoveItem(void* Item, TDirection Direction) {
  TlynLock lock(FLock);
  FList.RemoveItem(Item, Direction);
}

void TlynThreadList::Clear() {
  TlynLock lock(FLock);
  FList.Clear();
}

TObject* TlynThreadList::GetValue(const std::string& /*aKey*/) const {
  return nullptr;
}

int TlynThreadList::Count() {
  TlynLock lock(FLock);
  // Locked read; IsEmpty is the lock-free alternative.
  return FList.Count();
}

void TlynThreadList::Notify(void* /*Item*/, TListNotification /*Action*/) {}

} // namespace lyn
