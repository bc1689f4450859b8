#include "base/stream.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/platform/stdio_ready.h"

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
  EXPECT_TRUE(w.WritableNow(platform::kAtomicPipeWrite));
  EXPECT_FALSE(w.WritableNow(platform::kAtomicPipeWrite + 1));  // could be taken in part and wait for the rest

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

// A parent may hand its standard streams over non-blocking: "nothing yet"
// is neither the end of input nor a broken output.
TEST_F(PipeTest, NonBlockingStreamsWaitInsteadOfEndingOrFailing) {
  for (int fd : fds_) ASSERT_EQ(::fcntl(fd, F_SETFL, O_NONBLOCK), 0);
  FdReader r(fds_[0]);
  // Input that comes a moment after the read began; often enough the
  // read is first.
  for (int round = 0; round < 200; ++round) {
    std::thread writer([this] { ASSERT_EQ(::write(fds_[1], "z", 1), 1); });
    char c = 0;
    Result<size_t> got = r.Read(&c, 1);
    writer.join();
    ASSERT_TRUE(got.ok()) << "round " << round << ": " << got.error().Text();
    EXPECT_EQ(c, 'z');
  }

  // Output larger than the pipe, to a reader that starts late.
  std::string block(65536, 'x');
  while (::write(fds_[1], block.data(), block.size()) > 0) {
  }
  std::string big(256 * 1024, 'y');
  size_t drained = 0;
  std::thread reader([&] {
    std::string sink(65536, '\0');
    for (;;) {
      ssize_t n = ::read(fds_[0], sink.data(), sink.size());
      if (n == 0) return;
      if (n > 0) drained += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN) return;
      if (n < 0) (void)platform::WaitReady(fds_[0], platform::Direction::read);
    }
  });
  FdWriter w(fds_[1]);
  EXPECT_FALSE(w.Write(big.data(), big.size()));
  ::close(fds_[1]);
  fds_[1] = -1;
  reader.join();
  EXPECT_GE(drained, big.size());
}

}  // namespace
}  // namespace qm
