#include "base/platform/socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

// The loop waits on it, so it never blocks; a program started meanwhile
// must not inherit the connection to the app.
TEST(LoopbackSocket, IsNonBlockingAndClosedOnExec) {
  Result<int> fd = LoopbackSocket();
  ASSERT_TRUE(fd.ok()) << fd.error().Text();
  EXPECT_TRUE(::fcntl(*fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  ::close(*fd);
}

}  // namespace
}  // namespace qm::platform
