// TlynThreadList: a list of untyped references guarded by its own re-entrant lock, and TList,
// the plain list it hands out between LockList and UnlockList.
#pragma once

#include "lynBase_Locks.h"
#include "lynBase_Runtime.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace lyn {

// What Add does with a reference that is already in the list.
enum TDuplicates : uint8_t { dupIgnore, dupAccept, dupError };

// Where RemoveItem starts looking for the reference to remove.
enum TDirection : uint8_t { FromBeginning, FromEnd };

// What happened to an entry; passed to the owner's Notify hook.
enum TListNotification : uint8_t { lnAdded, lnExtracted, lnDeleted };

// The dictionary kinds have no behaviour: a thread list is always tdlOnlyThread.
enum TlynThreadListType : uint8_t { tdlThreadDictionary, tdlOnlyThread, tdlOnlyDictionary };

class TlynThreadList;

// An ordered list of untyped references. It never frees what it holds. Every change is
// reported to the thread list that owns it (Notify), so a descendant can keep an index of its
// own beside the entries, also when a caller edits the list directly under LockList.
class TList {
public:
  TList() = default;
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;

  int Count() const { return static_cast<int>(FItems.size()); }
  // The entry at Index; EListError "List index out of bounds (%d)" outside 0 .. Count-1.
  void* Items(int Index) const;
  void* operator[](int Index) const { return Items(Index); }
  void* First() const { return Items(0); }
  void* Last() const { return Items(Count() - 1); }

  int Add(void* Item);
  void Insert(int Index, void* Item);
  // Removes the entry at Index; the same bounds error as Items.
  void Delete(int Index);
  // Removes the first ACount entries with one move of the rest (a queue drained from the front
  // would otherwise move the whole rest for every entry); each is reported as deleted, first to
  // last. The same bounds error as Items when there are fewer.
  void DeleteFirst(int ACount);
  // Position of the first (or last) occurrence of Item, or -1.
  int IndexOf(const void* Item) const;
  int IndexOfItem(const void* Item, TDirection Direction) const;
  // Removes the first (or last) occurrence; returns its former index, or -1 when absent.
  int Remove(const void* Item) { return RemoveItem(Item, FromBeginning); }
  int RemoveItem(const void* Item, TDirection Direction);
  // Removes the first occurrence like Remove, but reports it as extracted; returns Item or nil.
  void* Extract(const void* Item);
  void Clear();

  std::vector<void*>::const_iterator begin() const { return FItems.begin(); }
  std::vector<void*>::const_iterator end() const { return FItems.end(); }

private:
  friend class TlynThreadList;
  void Changed(void* Item, TListNotification Action);

  std::vector<void*> FItems;
  TlynThreadList* FOwner = nullptr;
  // Mirror of the entry count, readable without the owner's lock (IsEmpty).
  std::atomic<int> FCount{0};
};

class TlynThreadList : public TObject {
public:
  TlynThreadList();
  TlynThreadList(const TlynThreadList&) = delete;
  TlynThreadList& operator=(const TlynThreadList&) = delete;
  // Frees the inner list; the entries themselves are not freed.
  ~TlynThreadList() override;

  // Takes the lock and returns the inner list; every LockList needs one UnlockList.
  TList* LockList();
  void UnlockList();

  // Appends Item subject to Duplicates. dupError raises EListError
  // "List does not allow duplicates ($0%x)" with the item's address; the list is unchanged.
  void Add(void* Item);
  // As Add; the key is not kept.
  void AddKey(void* Item, const std::string& aKey);
  // Removes the entry at Index (not freed); EListError "List index out of bounds (%d)".
  void Delete(int Index);
  void DeleteKey(int Index, const std::string& aKey);
  // Removes the first occurrence of Item (not freed); nothing when Item is absent.
  void Remove(void* Item) { RemoveItem(Item, FromBeginning); }
  void RemoveItem(void* Item, TDirection Direction);
  // Removes every entry; items are not freed.
  virtual void Clear();
  // Keys are not kept: always nil.
  TObject* GetValue(const std::string& aKey) const;

  int Count();
  TDuplicates Duplicates() const { return FDuplicates.load(); }
  void SetDuplicates(TDuplicates aValue) { FDuplicates.store(aValue); }
  // Reads the entry count without the lock; the answer may be stale when it is used.
  bool IsEmpty() const { return FList.FCount.load() == 0; }
  TlynThreadListType ListType() const { return tdlOnlyThread; }
  void SetListType(TlynThreadListType) {}

protected:
  friend class TList;
  // Called under the lock after an entry was added and after one was removed (for removals,
  // before the queue classes free the item, so it is still alive).
  virtual void Notify(void* Item, TListNotification Action);

  TList FList;
  TlynCriticalSection FLock;

private:
  std::atomic<TDuplicates> FDuplicates{dupIgnore};
};

} // namespace lyn
