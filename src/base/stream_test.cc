#include "base/stream.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int fds_[2] = {-1, -1};
};

TEST_F(PipeTest, WritableNowOnlyWhenASmallWriteCannotWait) {
  FdWriter w(fds_[1]);
  EXPECT_TRUE(w.WritableNow(100));
  EXPECT_TRUE(w.WritableNow(PIPE_BUF));
  EXPECT_FALSE(w.WritableNow(PIPE_BUF + 1));  // could be taken in part and wait for the rest

  // A pipe whose reader takes nothing fills up.
  ASSERT_EQ(::fcntl(fds_[1], F_SETFL, O_NONBLOCK), 0);
  std::string block(65536, 'x');
  while (::write(fds_[1], block.data(), block.size()) > 0) {
  }
  EXPECT_FALSE(w.WritableNow(1));

  // Room again once the reader takes some.
  std::string sink(65536, '\0');
  ASSERT_GT(::read(fds_[0], sink.data(), sink.size()), 0);
  EXPECT_TRUE(w.WritableNow(100));
}

TEST_F(PipeTest, AStreamWhoseReaderLeftFailsAtOnce) {
  // The program ignores SIGPIPE, so a write to a reader that left fails.
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  FdWriter w(fds_[1]);
  ::close(fds_[0]);
  fds_[0] = -1;
  EXPECT_TRUE(w.WritableNow(10));
  EXPECT_TRUE(w.Write("x", 1));  // an error, not a wait
  ::sigaction(SIGPIPE, &before, nullptr);
}

}  // namespace
}  // namespace qm
