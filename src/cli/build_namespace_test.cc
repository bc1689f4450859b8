/*
 * Checks that namespaceOf gives "release" for that word with or without the
 * "quorbit-mcp-namespace:" prefix, and "dev" for the other texts tried, an empty remainder
 * included.
 */
#include "cli/build_namespace.h"

#include <gtest/gtest.h>

namespace qm::cli {
namespace {

TEST(Namespace, OnlyTheReleaseMarkerGivesRelease) {
  EXPECT_EQ(namespaceOf("quorbit-mcp-namespace:release"), "release");
  EXPECT_EQ(namespaceOf("release"), "release");
  EXPECT_EQ(namespaceOf("quorbit-mcp-namespace:beta"), "dev");
  EXPECT_EQ(namespaceOf("quorbit-mcp-namespace:"), "dev");
  EXPECT_EQ(namespaceOf("other"), "dev");
}

}  // namespace
}  // namespace qm::cli
