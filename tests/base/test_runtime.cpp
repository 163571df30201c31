/*
 * Tests runtime basics: the message for a refused assignment, cloning an exception through a base
 * reference with its dynamic type kept, owners freeing their owned components, and Format with
 * ClassName.
 */
#include "lynBase_Runtime.h"
#include "lynTest_Assign.h"

#include <gtest/gtest.h>

using namespace lyn;
using namespace lyn::test;

namespace {
class TSample : public TPersistent {};
class TOther : public TPersistent {};
LYN_DECLARE_EXCEPTION(ESampleError, EConvertError);

// Logs its name when destroyed, so the test can check the order in which its owner frees
// components.
class TTracked : public TComponent {
public:
  TTracked(TComponent* AOwner, std::vector<std::string>* aLog, std::string aName)
      : TComponent(AOwner), FLog(aLog) {
    SetName(std::move(aName));
  }
  ~TTracked() override { FLog->push_back(Name()); }

private:
  std::vector<std::string>* FLog;
};
} // namespace

TEST(Runtime, AssignErrorNamesBothClasses) {
  TSample target;
  TOther source;
  EXPECT_EQ(AssignError(target, &source), "Cannot assign a TOther to a TSample");
  EXPECT_EQ(AssignError(target, nullptr), "Cannot assign a nil to a TSample");
}

TEST(Runtime, CloneKeepsDynamicTypeAndMessage) {
  const ESampleError original("boom");
  const Exception& asBase = original;
  std::unique_ptr<Exception> copy = asBase.Clone();
  EXPECT_EQ(copy->ClassName(), "ESampleError");
  EXPECT_EQ(copy->Message(), "boom");
  EXPECT_THROW(copy->Raise(), ESampleError);
}

TEST(Runtime, OwnerFreesOwnedComponentsLastFirst) {
  std::vector<std::string> log;
  {
    TComponent owner;
    // Allocated with new and not deleted here: the owner frees them when it goes out of scope.
    new TTracked(&owner, &log, "a");
    auto* b = new TTracked(&owner, &log, "b");
    new TTracked(&owner, &log, "c");
    delete b; // removes itself from its owner
    EXPECT_EQ(owner.ComponentCount(), 2);
  }
  // b went first by its own delete, then the owner freed c before a, the last added first.
  EXPECT_EQ(log, (std::vector<std::string>{"b", "c", "a"}));
}

TEST(Runtime, FormatAndClassName) {
  EXPECT_EQ(Format("List index out of bounds (%d)", -1), "List index out of bounds (-1)");
  TSample s;
  EXPECT_EQ(s.ClassName(), "TSample");
}
