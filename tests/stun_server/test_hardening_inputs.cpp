// Inputs the fuzz targets found mishandled, kept as regression cases.
#include "lynIdExceptions.h"
#include "lynIdStack.h"
#include "lynSTUN_Classes.h"

#include <gtest/gtest.h>

#include <string>

namespace lyn::test {
namespace {

using namespace std::string_literals;

// A text that goes on after a NUL is no address literal. The socket layer used to read such a
// text only up to the NUL, so "127.0.0.1\0..." bound, sent to and resolved as 127.0.0.1.
struct TNulCase {
  const char* Name;
  std::string Valid; // accepted
  std::string WithNul;
  TIdIPVersion Version;
};

class AddressTextWithNulTest : public ::testing::TestWithParam<TNulCase> {};

TEST_P(AddressTextWithNulTest, IsRefusedByBothLayers) {
  const TNulCase& c = GetParam();
  TIdSockAddr addr;
  ASSERT_TRUE(IsIPAddress(c.Valid, c.Version));
  ASSERT_TRUE(MakeSockAddr(c.Valid, 1, c.Version, addr));

  EXPECT_FALSE(IsIPAddress(c.WithNul, c.Version));
  EXPECT_EQ(NormalizeIP(c.WithNul, c.Version), "");
  EXPECT_FALSE(MakeSockAddr(c.WithNul, 1, c.Version, addr));
  TlynSTUN_Attribute_MAPPED_ADDRESS attribute;
  attribute.SetFamily(c.Version == Id_IPv6 ? 2 : 1);
  attribute.SetAddress(c.WithNul);
  EXPECT_THROW(attribute.Write(), EConvertError);
}

INSTANTIATE_TEST_SUITE_P(
    FuzzFindings, AddressTextWithNulTest,
    ::testing::Values(TNulCase{"IPv4Tail", "192.0.2.1", "192.0.2.1\0\0\0\0"s, Id_IPv4},
                      TNulCase{"IPv4Junk", "127.0.0.1", "127.0.0.1\0.evil"s, Id_IPv4},
                      TNulCase{"IPv6Short", "::1", "::1\0"s, Id_IPv6},
                      TNulCase{"IPv6Full", "2001:DB8:0:0:0:0:0:1", "2001:DB8:0:0:0:0:0:1\0x"s,
                               Id_IPv6}),
    [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST(AddressTextWithNulTest, NameWithNulIsNotResolved) {
  EXPECT_EQ(ResolveHost("localhost", Id_IPv4), "127.0.0.1");
  EXPECT_THROW(ResolveHost("localhost\0.example.org"s, Id_IPv4), EIdResolveError);
}

} // namespace
} // namespace lyn::test
