/*
 * Tests the queue of ID-bearing items and the locked thread list beneath it. Most queue behaviour
 * is driven from a table: each TQueueCase creates its own TTrackedItem objects, and RunStep turns
 * each TStep into one queue call and reports the result as text. The Semantics test then checks
 * the order of what is left, which items the steps freed and which the queue's destruction freed.
 * Separate tests cover duplicate errors, runs taken off the front, re-entry into the list lock,
 * descendant hooks that keep a side index, and several threads at once.
 */
#include "lynBase_Queues.h"
#include "lynBase_ThreadList.h"
#include "lynTest_Wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <map>
#include <set>
#include <thread>

using namespace lyn;

namespace {

// An item that records its destruction, so ownership faults show up as wrong logs (and double
// frees as sanitizer reports).
class TTrackedItem : public TlynQueueItemBase {
public:
  // The name is only the test's label. The ID is what GetItem and DeleteItem match, and several
  // items may share one.
  TTrackedItem(std::string aName, const std::string& aID, std::set<std::string>* aFreed)
      : FName(std::move(aName)), FFreed(aFreed) {
    SetID(aID);
  }
  // Because the log is a set, it shows which items were destroyed, not how often.
  ~TTrackedItem() override { FFreed->insert(FName); }
  const std::string& Name() const { return FName; }

private:
  std::string FName;
  // The set is not owned and must outlive the item, so each test declares it before the queue that
  // may destroy the items.
  std::set<std::string>* FFreed;
};

// Each value maps to exactly one queue call in RunStep.
enum TOp {
  opAdd,
  opAddItem,
  opGet,
  opGetAt,
  opDelete,
  opDeleteAt,
  opRemove,
  opRemoveFromEnd,
  opClear,
  opListDelete
};

// Index is read only by opGetAt, opDeleteAt and opListDelete. Arg is ignored by those and by
// opClear.
struct TStep {
  TOp Op;
  std::string Arg;    // item name (add/remove) or ID (get/delete)
  int Index;          // for the positional operations
  std::string Expect; // item name or "nil", "true"/"false", "error:<message>" or ""
};

// Own and Dups are applied to a fresh queue before the first step. Remaining and FreedBySteps are
// checked after the last step.
struct TQueueCase {
  const char* Name;
  bool Own;
  TDuplicates Dups;
  std::vector<std::pair<std::string, std::string>> Items; // name, ID
  std::vector<TStep> Steps;
  std::vector<std::string> Remaining; // names left in the queue, in order
  std::set<std::string> FreedBySteps; // names freed before the queue is destroyed
};

// The vector is static so the cases stay in place for ValuesIn and for the name generator, which
// reads each Name.
const std::vector<TQueueCase>& QueueCases() {
  static const std::vector<TQueueCase> cases = {
      {"EmptyQueueFindsNothing",
       true,
       dupIgnore,
       {},
       {{opGet, "x", 0, "nil"},
        {opGet, "", 0, "nil"},
        {opDelete, "x", 0, "false"},
        {opGetAt, "", 0, "nil"},
        {opDeleteAt, "", 0, "false"}},
       {},
       {}},
      {"FirstOfEqualIDsWins",
       true,
       dupIgnore,
       {{"A1", "a"}, {"A2", "a"}},
       {{opAddItem, "A1", 0, ""},
        {opAddItem, "A2", 0, ""},
        {opGet, "a", 0, "A1"},
        {opDelete, "a", 0, "true"},
        {opGet, "a", 0, "A2"}},
       {"A2"},
       {"A1"}},
      {"IDsAreCaseSensitiveAndUntrimmed",
       true,
       dupIgnore,
       {{"B", "abc"}, {"E", ""}},
       {{opAddItem, "B", 0, ""},
        {opAddItem, "E", 0, ""},
        {opGet, "ABC", 0, "nil"},
        {opGet, "abc ", 0, "nil"},
        {opGet, "", 0, "E"},
        {opDelete, "ABC", 0, "false"}},
       {"B", "E"},
       {}},
      {"NotOwnedDeleteKeepsItem",
       false,
       dupIgnore,
       {{"A", "a"}, {"B", "b"}},
       {{opAddItem, "A", 0, ""},
        {opAddItem, "B", 0, ""},
        {opDelete, "a", 0, "true"},
        {opDeleteAt, "", 0, "true"},
        {opGetAt, "", 0, "nil"}},
       {},
       {}},
      {"OwnedDeleteByIndexFrees",
       true,
       dupIgnore,
       {{"A", "a"}, {"B", "b"}, {"C", "c"}},
       {{opAddItem, "A", 0, ""},
        {opAddItem, "B", 0, ""},
        {opAddItem, "C", 0, ""},
        {opGetAt, "", 1, "B"},
        {opDeleteAt, "", 1, "true"},
        {opDeleteAt, "", 2, "false"},
        {opGetAt, "", 1, "C"}},
       {"A", "C"},
       {"B"}},
      {"RemoveNeverFrees",
       true,
       dupIgnore,
       {{"A", "a"}, {"B", "b"}},
       {{opAddItem, "A", 0, ""},
        {opAddItem, "B", 0, ""},
        {opRemove, "A", 0, ""},
        {opListDelete, "", 0, ""},
        {opRemove, "A", 0, ""}},
       {},
       {}},
      {"AddIgnoresDuplicateAddItemDoesNot",
       true,
       dupIgnore,
       {{"A", "a"}},
       {{opAdd, "A", 0, ""}, {opAdd, "A", 0, ""}, {opAddItem, "A", 0, ""}},
       {"A", "A"},
       {}},
      {"DupAcceptAppendsAgain",
       false,
       dupAccept,
       {{"A", "a"}, {"B", "b"}},
       {{opAdd, "A", 0, ""},
        {opAdd, "B", 0, ""},
        {opAdd, "A", 0, ""},
        {opRemoveFromEnd, "A", 0, ""}},
       {"A", "B"},
       {}},
      {"RemoveTakesFirstOccurrence",
       false,
       dupAccept,
       {{"A", "a"}, {"B", "b"}},
       {{opAdd, "A", 0, ""}, {opAdd, "B", 0, ""}, {opAdd, "A", 0, ""}, {opRemove, "A", 0, ""}},
       {"B", "A"},
       {}},
      // An item held twice is freed only when its last entry leaves (no double free).
      {"ItemHeldTwiceIsFreedOnce",
       true,
       dupIgnore,
       {{"A", "a"}, {"B", "b"}},
       {{opAddItem, "A", 0, ""},
        {opAddItem, "B", 0, ""},
        {opAddItem, "A", 0, ""},
        {opDelete, "a", 0, "true"},
        {opGet, "a", 0, "A"}},
       {"B", "A"},
       {}},
      {"NegativeIndexIsAListError",
       true,
       dupIgnore,
       {{"A", "a"}},
       {{opAddItem, "A", 0, ""},
        {opDeleteAt, "", -1, "error:List index out of bounds (-1)"},
        {opGetAt, "", -1, "error:List index out of bounds (-1)"},
        {opListDelete, "", 1, "error:List index out of bounds (1)"},
        {opDeleteAt, "", 1, "false"}},
       {"A"},
       {}},
      {"OwnedClearFreesAllNotOwnedNone",
       true,
       dupIgnore,
       {{"A", "a"}, {"B", "b"}},
       {{opAddItem, "A", 0, ""},
        {opAddItem, "B", 0, ""},
        {opClear, "", 0, ""},
        {opGet, "a", 0, "nil"}},
       {},
       {"A", "B"}},
      {"NotOwnedClearFreesNothing",
       false,
       dupIgnore,
       {{"A", "a"}, {"B", "b"}},
       {{opAddItem, "A", 0, ""}, {opAddItem, "B", 0, ""}, {opClear, "", 0, ""}},
       {},
       {}},
      {"DestroyFreesOwnedItems",
       true,
       dupIgnore,
       {{"A", "a"}, {"B", "b"}, {"C", "c"}},
       {{opAdd, "A", 0, ""}, {opAdd, "B", 0, ""}, {opAddItem, "C", 0, ""}},
       {"A", "B", "C"},
       {}},
  };
  return cases;
}

class QueueTable : public ::testing::TestWithParam<TQueueCase> {};

// An unknown item name makes at() throw std::out_of_range, which is not caught here and fails the
// test. Only EListError becomes "error:" text. The final "?" is reached only for a value outside
// TOp.
std::string RunStep(TlynQueue& aQueue, std::map<std::string, TTrackedItem*>& aItems,
                    const TStep& aStep) {
  auto name = [](TlynQueueItemBase* aItem) {
    // The cast holds because every item a case creates is a TTrackedItem.
    return aItem ? static_cast<TTrackedItem*>(aItem)->Name() : std::string("nil");
  };
  try {
    switch (aStep.Op) {
    case opAdd:
      aQueue.Add(aItems.at(aStep.Arg));
      return "";
    case opAddItem:
      aQueue.AddItem(aItems.at(aStep.Arg));
      return "";
    case opGet:
      return name(aQueue.GetItem(aStep.Arg));
    case opGetAt:
      return name(aQueue.GetItem(aStep.Index));
    case opDelete:
      return aQueue.DeleteItem(aStep.Arg) ? "true" : "false";
    case opDeleteAt:
      return aQueue.DeleteItem(aStep.Index) ? "true" : "false";
    case opRemove:
      aQueue.Remove(aItems.at(aStep.Arg));
      return "";
    case opRemoveFromEnd:
      // With A, B, A queued, removing A from the end leaves A, B. Remove takes the first
      // occurrence instead and leaves B, A.
      aQueue.RemoveItem(aItems.at(aStep.Arg), FromEnd);
      return "";
    case opClear:
      aQueue.Clear();
      return "";
    case opListDelete:
      aQueue.Delete(aStep.Index);
      return "";
    }
  } catch (const EListError& E) {
    return "error:" + E.Message();
  }
  return "?";
}

} // namespace

// Items go to the queue while the map keeps their pointers, so those the queue never destroys can
// still be deleted at the end.
TEST_P(QueueTable, Semantics) {
  const TQueueCase& c = GetParam();
  std::set<std::string> freed;
  std::map<std::string, TTrackedItem*> items;
  for (const auto& [name, id] : c.Items)
    items[name] = new TTrackedItem(name, id, &freed);
  {
    // The inner scope ends the queue's life before the final check, so freeing on destruction can
    // be seen.
    TlynQueue queue;
    queue.SetOwnObjects(c.Own);
    queue.SetDuplicates(c.Dups);
    for (size_t i = 0; i < c.Steps.size(); ++i)
      EXPECT_EQ(RunStep(queue, items, c.Steps[i]), c.Steps[i].Expect) << "step " << i;

    std::vector<std::string> remaining;
    // Entries are read under the list lock and come back as void*, so they are cast back to the
    // tracked type.
    TList* list = queue.LockList();
    for (void* entry : *list)
      remaining.push_back(static_cast<TTrackedItem*>(entry)->Name());
    queue.UnlockList();
    EXPECT_EQ(remaining, c.Remaining);
    EXPECT_EQ(queue.Count(), static_cast<int>(c.Remaining.size()));
    EXPECT_EQ(queue.IsEmpty(), c.Remaining.empty());
    // At this point only the steps may have freed anything.
    EXPECT_EQ(freed, c.FreedBySteps);
  }
  // Destruction frees exactly the owned items still queued, each once.
  std::set<std::string> expected = c.FreedBySteps;
  // An owned queue frees what is left. In ItemHeldTwiceIsFreedOnce, B and A remain, so the
  // expected set is {A, B}, with A freed once although two entries held it.
  if (c.Own) expected.insert(c.Remaining.begin(), c.Remaining.end());
  EXPECT_EQ(freed, expected);
  // Anything not freed is deleted here: items left in an unowned queue, items taken out with
  // Remove, and items never added.
  for (auto& [name, item] : items)
    if (!freed.count(name)) delete item;
}

// The case name becomes part of each test's name, so case names must be plain identifiers.
INSTANTIATE_TEST_SUITE_P(Queues, QueueTable, ::testing::ValuesIn(QueueCases()),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST(ThreadList, DuplicateErrorNamesTheAddressAndLeavesListUnchanged) {
  TlynThreadList list;
  int a = 0;
  // With dupError, a second Add of the same pointer throws EListError, and the list keeps its
  // single entry.
  list.SetDuplicates(dupError);
  list.Add(&a);
  try {
    list.Add(&a);
    FAIL() << "no error";
  } catch (const EListError& E) {
    // The expected text embeds the address as printed by PRIXPTR, in uppercase hex.
    EXPECT_EQ(E.Message(), Format("List does not allow duplicates ($0%" PRIXPTR ")",
                                  reinterpret_cast<uintptr_t>(&a)));
  }
  EXPECT_EQ(list.Count(), 1);
}

// Taking a run off the front (a queue drained in runs) reports every entry, first to last,
// and keeps the rest in order; too long a run changes nothing.
TEST(ThreadList, DeleteFirstReportsEachEntryAndKeepsTheRest) {
  struct TRecording : TlynThreadList {
    std::vector<void*> Deleted;
    // The base Notify is called first so the list's own handling still happens. Only deletions are
    // recorded.
    void Notify(void* Item, TListNotification Action) override {
      TlynThreadList::Notify(Item, Action);
      if (Action == lnDeleted) Deleted.push_back(Item);
    }
  };
  int v[5];
  TRecording list;
  for (int& x : v)
    list.Add(&x);
  TList* items = list.LockList();
  items->DeleteFirst(3);
  // Notifications come in list order, first entry first.
  EXPECT_EQ(list.Deleted, (std::vector<void*>{&v[0], &v[1], &v[2]}));
  ASSERT_EQ(items->Count(), 2);
  EXPECT_EQ(items->First(), &v[3]);
  EXPECT_EQ(items->Last(), &v[4]);
  // A run longer than the two entries left throws before anything is notified, as the unchanged
  // Deleted size shows. A run of 0 changes nothing.
  EXPECT_THROW(items->DeleteFirst(3), EListError);
  items->DeleteFirst(0);
  EXPECT_EQ(items->Count(), 2);
  EXPECT_EQ(list.Deleted.size(), 3u);
  list.UnlockList();
}

TEST(ThreadList, KeysAndListTypeAreInert) {
  TlynThreadList list;
  int a = 0;
  // The key is dropped: the pointer is stored as a plain entry, and the key finds nothing.
  list.AddKey(&a, "key");
  EXPECT_EQ(list.GetValue("key"), nullptr);
  EXPECT_EQ(list.Count(), 1);
  // DeleteKey removes index 0 whatever the key names.
  list.DeleteKey(0, "other");
  EXPECT_TRUE(list.IsEmpty());
  // Setting a dictionary type is ignored, and the list stays a thread list.
  list.SetListType(tdlOnlyDictionary);
  EXPECT_EQ(list.ListType(), tdlOnlyThread);
}

TEST(ThreadList, LockHolderMayReenterAndOthersWait) {
  std::set<std::string> freed;
  TlynQueue queue;
  queue.SetOwnObjects(true);
  queue.AddItem(new TTrackedItem("A", "a", &freed));
  queue.AddItem(new TTrackedItem("B", "b", &freed));

  // This thread holds the list lock from here until UnlockList.
  TList* list = queue.LockList();
  EXPECT_TRUE(queue.DeleteItem("a")); // same thread: re-enters without blocking
  std::atomic<bool> added{false};
  std::atomic<pid_t> otherId{0};
  // The other thread publishes its ID first, so the main thread can wait for it to exist and then
  // for it to sleep inside AddItem.
  std::thread other([&] {
    otherId = lyn::test::ThreadId();
    queue.AddItem(new TTrackedItem("C", "c", &freed));
    added = true;
  });
  ASSERT_TRUE(lyn::test::PollUntil([&] { return otherId.load() != 0; }));
  EXPECT_TRUE(lyn::test::WaitUntilAsleep(otherId));
  EXPECT_FALSE(added.load()); // blocked by our hold
  // Only B is left while the lock is held; C arrives after UnlockList.
  EXPECT_EQ(list->Count(), 1);
  queue.UnlockList();
  other.join();
  EXPECT_TRUE(added.load());
  EXPECT_EQ(queue.Count(), 2);
  // A was freed by DeleteItem. B and C are freed when the queue goes out of scope after this
  // check, into the freed set declared before it.
  EXPECT_EQ(freed, std::set<std::string>{"A"});
}

namespace {
// A queue that keeps an index by ID beside its entries through the hooks, the way a queue with
// constant-time lookup is built on the base.
class TIndexedQueue : public TlynQueueBase {
public:
  // This is a multimap because IDs may repeat.
  std::multimap<std::string, TlynQueueItemBase*> Index;
  int Lookups = 0;

protected:
  void ItemAdded(TlynQueueItemBase* aItem) override { Index.emplace(aItem->ID(), aItem); }
  // Only the entry for this exact pointer is erased, so other items sharing the ID stay indexed.
  void ItemRemoved(TlynQueueItemBase* aItem) override {
    auto [from, to] = Index.equal_range(aItem->ID());
    for (auto it = from; it != to; ++it)
      if (it->second == aItem) {
        Index.erase(it);
        return;
      }
    ADD_FAILURE() << "removal of an item that is not indexed";
  }
  // Counting calls lets the test show that GetItem goes through this override.
  TlynQueueItemBase* FindItem(const std::string& aID) override {
    ++Lookups;
    auto it = Index.find(aID);
    return it == Index.end() ? nullptr : it->second;
  }
};
} // namespace

TEST(QueueHooks, SideIndexFollowsEveryRoute) {
  std::set<std::string> freed;
  auto* a = new TTrackedItem("A", "a", &freed);
  auto* b = new TTrackedItem("B", "b", &freed);
  auto* c = new TTrackedItem("C", "c", &freed);
  auto* d = new TTrackedItem("D", "d", &freed);
  TIndexedQueue queue;
  queue.SetOwnObjects(true);
  // A enters by Add and the rest by AddItem, so both routes must reach ItemAdded.
  queue.Add(a);
  queue.AddItem(b);
  queue.AddItem(c);
  queue.AddItem(d);
  EXPECT_EQ(queue.Index.size(), 4u);
  EXPECT_EQ(queue.GetItem("c"), c);
  EXPECT_GT(queue.Lookups, 0); // lookups go through the descendant's index

  EXPECT_TRUE(queue.DeleteItem("b")); // freed after the hook saw it
  queue.Remove(a);                    // leaves alive
  TList* list = queue.LockList();
  // After B and A are gone, the front entry is C. It leaves the list and the index but is not
  // freed, so it is deleted at the end together with A.
  list->Delete(0); // a direct edit under the lock reaches the hook too
  queue.UnlockList();
  EXPECT_EQ(queue.Index.size(), 1u);
  EXPECT_EQ(queue.GetItem("d"), d);
  EXPECT_EQ(freed, std::set<std::string>{"B"});
  // Clear frees D, the only entry left, and empties the index.
  queue.Clear();
  EXPECT_TRUE(queue.Index.empty());
  EXPECT_EQ(freed, (std::set<std::string>{"B", "D"}));
  delete a;
  delete c;
}

TEST(QueueConcurrency, ConcurrentAddLookupDeleteKeepsEveryItemOnce) {
  std::atomic<int> freedCount{0};
  class TCounted : public TlynQueueItemBase {
  public:
    explicit TCounted(std::atomic<int>* aFreed) : FFreed(aFreed) {}
    ~TCounted() override { ++*FFreed; }

  private:
    std::atomic<int>* FFreed;
  };
  // Each thread adds 300 items and deletes the 150 with even numbers, so 600 of the 1200 remain.
  constexpr int kThreads = 4, kItems = 300;
  TlynQueue queue;
  queue.SetOwnObjects(true);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        auto* item = new TCounted(&freedCount);
        // IDs include the thread number, so no two threads share one and each DeleteItem must find
        // its own item.
        item->SetID(std::to_string(t) + ":" + std::to_string(i));
        queue.AddItem(item);
        (void)queue.IsEmpty();
      }
      for (int i = 0; i < kItems; i += 2)
        EXPECT_TRUE(queue.DeleteItem(std::to_string(t) + ":" + std::to_string(i)));
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(queue.Count(), kThreads * kItems / 2);
  // Each deletion destroyed its item once. Clear then destroys the other 600.
  EXPECT_EQ(freedCount.load(), kThreads * kItems / 2);
  queue.Clear();
  EXPECT_EQ(freedCount.load(), kThreads * kItems);
  EXPECT_TRUE(queue.IsEmpty());
}
