// Test names for the suites run once per NotifyEvents mode.
#pragma once

#include "lynBase_Types.h"

#include <gtest/gtest.h>

#include <string>

namespace lyn::test {

inline std::string ModeName(const ::testing::TestParamInfo<TwsNotifyEvent>& aInfo) {
  static const char* const names[] = {"NoSync", "Asynchronous", "Synchronous"};
  return names[aInfo.param];
}

} // namespace lyn::test
