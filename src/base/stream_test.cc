#include "base/stream.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/platform/stdio_ready.h"
#include "base/timer.h"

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

// What a read to the end brought: the bytes, and the failure that ended it
// early, if any (the end itself is none).
struct Got {
  std::string text;
  Error err;
};

// Reads `in` until it holds `want` bytes, its end or a failure.
Task<Got> ReadUpTo(AsyncReader* in, size_t want) {
  Got got;
  while (got.text.size() < want) {
    char buf[64];
    Result<size_t> n = co_await in->Read(buf, std::min(sizeof buf, want - got.text.size()));
    if (!n.ok()) {
      if (!n.error().Is(errEOF)) got.err = n.error();
      break;
    }
    got.text.append(buf, *n);
  }
  co_return got;
}

Task<void> WriteAfter(int fd, Duration d, std::string text) {
  co_await Sleep(d);
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

Task<Got> ReadWhileAnotherTaskWrites(int in_fd, int out_fd) {
  FdInput in(in_fd);
  Spawn(WriteAfter(out_fd, std::chrono::milliseconds(20), "late"));
  co_return co_await ReadUpTo(&in, 4);
}

// Standard input is waited for by the loop, not in a read: a task of the
// same loop runs meanwhile, and writes what the read then returns. Were the
// read to block the loop's thread, only the rescue below would end it, and
// with other bytes.
TEST_F(PipeTest, FdInputWaitsWithoutHoldingUpTheLoop) {
  for (bool nonblocking : {false, true}) {
    if (nonblocking) {
      ASSERT_EQ(::fcntl(fds_[0], F_SETFL, O_NONBLOCK), 0);
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread rescue([&] {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
        (void)::write(fds_[1], "hung", 4);
      }
    });
    Got got;
    {
      Loop loop;
      got = loop.Run(ReadWhileAnotherTaskWrites(fds_[0], fds_[1]));
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
      cv.notify_all();
    }
    rescue.join();
    EXPECT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.text, "late") << (nonblocking ? "non-blocking" : "blocking");
  }
}

Task<Got> ReadAll(int fd) {
  FdInput in(fd);
  co_return co_await ReadUpTo(&in, 1 << 20);
}

TEST_F(PipeTest, FdInputReportsTheEndAndFailures) {
  ASSERT_EQ(::write(fds_[1], "last", 4), 4);
  ::close(fds_[1]);
  fds_[1] = -1;
  Loop loop;
  Got got = loop.Run(ReadAll(fds_[0]));
  EXPECT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.text, "last");

  // A descriptor poll cannot watch is read on the pool instead; a closed
  // one fails there rather than waiting or passing for the end.
  ::close(fds_[0]);
  int closed = fds_[0];
  fds_[0] = -1;
  got = loop.Run(ReadAll(closed));
  EXPECT_EQ(got.text, "");
  EXPECT_TRUE(got.err);
}

Task<std::pair<short, short>> WaitReadyThenStop(int in_fd, int out_fd) {
  // Nothing to read: only the stop ends the wait.
  Timer soon(std::chrono::milliseconds(10));
  short stopped = co_await WaitReady(in_fd, POLLIN, &soon.signal());
  EXPECT_EQ(::write(out_fd, "x", 1), 1);
  Signal never;
  short ready = co_await WaitReady(in_fd, POLLIN, &never);
  co_return std::make_pair(stopped, ready);
}

TEST_F(PipeTest, WaitReadyEndsOnReadinessOrOnItsStop) {
  Loop loop;
  auto [stopped, ready] = loop.Run(WaitReadyThenStop(fds_[0], fds_[1]));
  EXPECT_EQ(stopped, 0);
  EXPECT_TRUE(ready & POLLIN) << ready;
}

Task<void> ReadForever(int fd) {
  FdInput in(fd);
  char c;
  Result<size_t> got = co_await in.Read(&c, 1);
  ADD_FAILURE() << "a read of an input that never comes returned";
}

Task<void> StartReading(int fd) {
  Spawn(ReadForever(fd));
  co_await Sleep(std::chrono::milliseconds(5));
}

// A run may end while standard input is still awaited (a signal, a broken
// output): the loop that goes then unwinds the waiting read, which lets go
// of its watch while the loop's watches still exist. (The sanitizer builds
// see it when it does not.)
TEST_F(PipeTest, ALoopDestroyedWhileInputIsAwaitedUnwindsTheReadCleanly) {
  {
    Loop loop;
    loop.Run(StartReading(fds_[0]));
  }
  // The descriptor is the caller's, and still works.
  ASSERT_EQ(::write(fds_[1], "y", 1), 1);
  char c = 0;
  EXPECT_EQ(::read(fds_[0], &c, 1), 1);
  EXPECT_EQ(c, 'y');
}

}  // namespace
}  // namespace qm
