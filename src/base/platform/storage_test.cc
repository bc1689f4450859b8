#include "base/platform/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/platform/folder.h"

namespace qm::platform {
namespace {

TEST(RandomBytes, FillsTheWholeBufferAnew) {
  std::array<unsigned char, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a.data(), a.size()).ok());
  ASSERT_TRUE(RandomBytes(b.data(), b.size()).ok());
  EXPECT_NE(a, b);
  EXPECT_TRUE(RandomBytes(nullptr, 0).ok());

  // Every byte value turns up in 64 KiB, and in its last 4 KiB too: a fill
  // that stops short or repeats a small block leaves values out.
  std::vector<unsigned char> big(64 * 1024);
  ASSERT_TRUE(RandomBytes(big.data(), big.size()).ok());
  std::bitset<256> all, tail;
  for (size_t i = 0; i < big.size(); ++i) {
    all.set(big[i]);
    if (i >= big.size() - 4096) tail.set(big[i]);
  }
  EXPECT_TRUE(all.all());
  EXPECT_GT(tail.count(), 240u);
}

TEST(SyncToStorage, FlushesAFileAndReportsABadDescriptor) {
  char path[] = "/tmp/qm-sync-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "data", 4), 4);
  EXPECT_TRUE(SyncToStorage(fd).ok());
  ::close(fd);
  ::unlink(path);

  Error closed = SyncToStorage(fd);
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(ErrorCode(closed), EBADF) << closed.Text();
}

}  // namespace
}  // namespace qm::platform
