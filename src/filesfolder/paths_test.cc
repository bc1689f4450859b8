/*
 * Checks the lexical path rules on strings alone, without touching the file system.
 */
#include "filesfolder/paths.h"

#include <gtest/gtest.h>

namespace qm::files {
namespace {

TEST(Paths, CleanParentBaseAndJoinFollowTheLexicalRules) {
  // A relative path keeps a ".." that climbs above its start, so "a/../.." gives "..", while one
  // above the root is dropped and "/../a" gives "/a".
  const std::pair<const char*, const char*> clean[] = {
      {"/a/./b//", "/a/b"}, {"/", "/"},         {"", "."},       {"a/../..", ".."},
      {"/../a", "/a"},      {"a/b/../c", "a/c"}, {"./x", "x"},    {"//a//", "/a"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(cleanPath(in), want) << in;
  EXPECT_EQ(parentOf("/a/b"), "/a");
  EXPECT_EQ(parentOf("/a"), "/");
  EXPECT_EQ(parentOf("/"), "/");
  EXPECT_EQ(parentOf("x"), ".");
  EXPECT_EQ(baseOf("a/b/report.pdf"), "report.pdf");
  EXPECT_EQ(baseOf("/"), "/");
  EXPECT_EQ(baseOf("b/"), "b");
  EXPECT_EQ(joinPath("/a/b", ""), "/a/b");
  EXPECT_EQ(joinPath("/a/b", "c/d"), "/a/b/c/d");
  EXPECT_EQ(joinPath("/", "x"), "/x");
  EXPECT_EQ(joinPath("", "x"), "x");
}

}  // namespace
}  // namespace qm::files
