// A table of an object's defaults: one row a property, its value as constructed beside the
// value expected, all compared in one go so that a changed default names its property.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <sstream>
#include <string>
#include <type_traits>

namespace lyn::test {

struct TDefaultRow {
  template <class TValue, class TExpected>
  TDefaultRow(const char* aName, const TValue& aValue, const TExpected& aExpected)
      : Name(aName), Value(Text(aValue)), Expected(Text(aExpected)) {}

  std::string Name;
  std::string Value;
  std::string Expected;

private:
  // Enumerations and one-byte integers by their number, so that a row compares them without
  // a printer of their own.
  template <class T> static std::string Text(const T& aValue) {
    std::ostringstream out;
    if constexpr (std::is_same_v<T, bool>)
      out << (aValue ? "true" : "false");
    else if constexpr (std::is_enum_v<T> || (std::is_integral_v<T> && sizeof(T) == 1))
      out << static_cast<long long>(aValue);
    else
      out << aValue;
    return out.str();
  }
};

inline void ExpectDefaults(std::initializer_list<TDefaultRow> aRows) {
  for (const TDefaultRow& row : aRows)
    EXPECT_EQ(row.Value, row.Expected) << row.Name;
}

} // namespace lyn::test
