/*
 * Pins exact results for cleaning, joining and splitting paths, mostly at the edges: the root,
 * empty input, doubled slashes and a ".." with nothing before it.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(EndpointPaths, CleanJoinAndSplit) {
  struct {
    const char* in;
    const char* clean;
  } cleans[] = {
      {"", "."},           {"/", "/"},         {"//a//b/", "/a/b"}, {"a/./b/.", "a/b"},
      {"/a/b/../c", "/a/c"}, {"/..", "/"},     {"/../a", "/a"},     {"a/../..", ".."},
      {"../../a", "../../a"}, {"./", "."},     {"a/b/../../..", ".."},
  };
  for (auto& c : cleans) EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;

  EXPECT_EQ(joinPath("/home/u", ".quorbit"), "/home/u/.quorbit");
  EXPECT_EQ(joinPath("/home/u/", ".quorbit"), "/home/u/.quorbit");
  EXPECT_EQ(joinPath("/", ".quorbit"), "/.quorbit");
  // The first argument need not be clean: the joined text is cleaned as a whole, so "u/.." goes.
  EXPECT_EQ(joinPath("/home/u/../v", "x"), "/home/v/x");
  EXPECT_EQ(joinPath("", "a//b"), "a/b");

  EXPECT_EQ(dirOf("/a/b/c"), "/a/b");
  // The slash that dirOf keeps in its cut makes this the root.
  EXPECT_EQ(dirOf("/a"), "/");
  EXPECT_EQ(dirOf("/"), "/");
  EXPECT_EQ(dirOf("c"), ".");
  EXPECT_EQ(baseOf("/a/b/c"), "c");
  EXPECT_EQ(baseOf("/a/b/"), "b");
  EXPECT_EQ(baseOf("/"), "/");
  EXPECT_EQ(baseOf("c"), "c");
}

}  // namespace
}  // namespace qm
