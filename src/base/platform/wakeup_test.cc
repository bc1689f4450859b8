#include "base/platform/wakeup.h"

#include <fcntl.h>
#include <poll.h>

#include <thread>

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

class WakeupTest : public ::testing::TestWithParam<bool> {};

// Signals from another thread, many more than a pipe holds, wake a poll;
// one Drain takes them all back, and the next Signal wakes it again.
TEST_P(WakeupTest, SignalsFromAnotherThreadWakeAPollUntilDrained) {
  Wakeup w(GetParam());
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(Readable(w.fd(), 0));

  std::thread other([&] {
    for (int i = 0; i < 100000; ++i) w.Signal();
  });
  EXPECT_TRUE(Readable(w.fd(), 5000));
  other.join();

  w.Drain();
  EXPECT_FALSE(Readable(w.fd(), 0));
  w.Signal();
  EXPECT_TRUE(Readable(w.fd(), 0));

  // Neither end may reach a program this one starts.
  EXPECT_TRUE(::fcntl(w.fd(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(::fcntl(w.fd(), F_GETFL) & O_NONBLOCK);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WakeupTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Pipe" : "Native"; });

}  // namespace
}  // namespace qm::platform
