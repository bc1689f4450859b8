/*
 * Checks what `members` refuses and how it keeps raw values.
 */
#include "filetools/members.h"

#include <gtest/gtest.h>

namespace qm::filetools {
namespace {

TEST(MembersTest, RefusesRepeatedNamesAfterUnescaping) {
  EXPECT_FALSE(members(R"({"name":1,"\u006eame":2})").has_value());
  EXPECT_FALSE(members("[1]").has_value());
  std::optional<MemberMap> ok = members(R"({"a": [1, 2] ,"b":"x"})");
  ASSERT_TRUE(ok.has_value());
  // Spacing inside a value stays.
  EXPECT_EQ(ok->at("a"), "[1, 2]");
  EXPECT_EQ(ok->at("b"), "\"x\"");
}

}  // namespace
}  // namespace qm::filetools
