#include "base/platform/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qm::platform {
namespace {

// The advice only ever changes where the bytes live, never what they are:
// written, unwritten, and cut at odd places.
TEST(Memory, AdviceLeavesTheBytesAsTheyAre) {
  std::vector<char> buffer(16 << 20, '\0');
  std::fill(buffer.begin() + 1, buffer.begin() + (3 << 20), 'q');
  AdviseLargeBuffer(buffer.data() + 12345, (10 << 20) + 77);
  AdviseLargeBuffer(buffer.data() + 1, 100);
  EXPECT_EQ(buffer[0], '\0');
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 'q'), (3 << 20) - 1);
  EXPECT_EQ(std::count(buffer.begin() + (3 << 20), buffer.end(), '\0'), (13 << 20));
}

}  // namespace
}  // namespace qm::platform
