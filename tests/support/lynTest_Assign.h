// The checks every option class's Assign gets: a copy from its own class takes every value (and
// keeps them once the source is gone), and any other source is refused with the error naming
// both classes, leaving the target as it was.
#pragma once

#include "lynBase_Runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace lyn::test {

// What aTarget.Assign(aSource) raises as EConvertError; "assigned" when it raises nothing.
inline std::string AssignError(TPersistent& aTarget, const TPersistent* aSource) {
  try {
    aTarget.Assign(aSource);
  } catch (const EConvertError& E) {
    return E.Message();
  }
  return "assigned";
}

// The same, and the target's dump (every value it has) is the same afterwards.
inline std::string AssignErrorKeeping(TPersistent& aTarget, const TPersistent* aSource,
                                      const std::function<std::string()>& aDump) {
  const std::string before = aDump();
  const std::string error = AssignError(aTarget, aSource);
  EXPECT_EQ(aDump(), before) << "a refused Assign changed the target";
  return error;
}

using TMakePersistent = std::function<std::unique_ptr<TPersistent>()>;
using TDumpPersistent = std::function<std::string(const TPersistent&)>;

// Assigns an object made by aChanged (every value off its default) to one made by aFresh: the
// dumps differ before and agree after, and still agree once the source is freed.
inline void ExpectAssignCopiesEveryValue(const TMakePersistent& aFresh,
                                         const TMakePersistent& aChanged,
                                         const TDumpPersistent& aDump) {
  std::unique_ptr<TPersistent> source = aChanged();
  std::unique_ptr<TPersistent> target = aFresh();
  ASSERT_NE(aDump(*target), aDump(*source)) << "the changed object must leave the defaults";
  target->Assign(source.get());
  const std::string copied = aDump(*target);
  EXPECT_EQ(copied, aDump(*source));
  source.reset();
  EXPECT_EQ(aDump(*target), copied) << "the copy leans on the source";
}

} // namespace lyn::test
