#include "base/platform/stdio_ready.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

namespace qm::platform {
namespace {

// A pipe closed at the end of the test.
struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  int in() const { return fd[0]; }
  int out() const { return fd[1]; }
  // Writes until the pipe takes no more (the write end is made non-blocking,
  // which is this test's own pipe).
  void Fill() {
    ::fcntl(out(), F_SETFL, ::fcntl(out(), F_GETFL) | O_NONBLOCK);
    std::string chunk(4096, 'x');
    while (::write(out(), chunk.data(), chunk.size()) > 0) {
    }
  }
};

// poll as a system answers for a device it cannot poll (terminals on macOS).
int PollCannotWatch(pollfd* fds, nfds_t n, int) {
  for (nfds_t i = 0; i < n; ++i) fds[i].revents = POLLNVAL;
  return static_cast<int>(n);
}

TEST(StdioReady, TellsReadinessOfPipesThroughPollOrSelect) {
  struct Way {
    const char* name;
    internal::PollFunction poll_fn;
  };
  for (const Way& way : {Way{"poll", &::poll}, Way{"select after POLLNVAL", &PollCannotWatch}}) {
    auto now = [&](int fd, Direction d) {
      Result<bool> r = internal::Ready(fd, d, false, way.poll_fn);
      EXPECT_TRUE(r.ok()) << way.name;
      return r.ok() && *r;
    };
    Pipe p;
    EXPECT_FALSE(now(p.in(), Direction::read)) << way.name;
    EXPECT_TRUE(now(p.out(), Direction::write)) << way.name;
    ASSERT_EQ(::write(p.out(), "a", 1), 1);
    EXPECT_TRUE(now(p.in(), Direction::read)) << way.name;
    p.Fill();
    EXPECT_FALSE(now(p.out(), Direction::write)) << way.name;

    // A wait ends when the other side acts.
    Pipe q;
    std::thread reader([&] {
      Result<bool> r = internal::Ready(q.in(), Direction::read, true, way.poll_fn);
      EXPECT_TRUE(r.ok() && *r) << way.name;
    });
    ASSERT_EQ(::write(q.out(), "b", 1), 1);
    reader.join();

    // An end is ready too: the read that follows sees it.
    Pipe e;
    ::close(e.fd[1]);
    e.fd[1] = -1;
    EXPECT_TRUE(now(e.in(), Direction::read)) << way.name;
  }
}

TEST(StdioReady, AClosedDescriptorFailsInsteadOfWaiting) {
  Pipe p;
  int fd = p.fd[0];
  ::close(fd);
  p.fd[0] = -1;
  EXPECT_TRUE(WaitReady(fd, Direction::read));
  EXPECT_FALSE(ReadyNow(fd, Direction::read));
  EXPECT_FALSE(internal::Ready(fd, Direction::write, true, &PollCannotWatch).ok());
}

// Runs `body` in a child process and returns its exit status: closing the
// test's own standard descriptors would take them from the test runner.
int InChild(int (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

bool IsDevNull(int fd) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && a.st_ino == b.st_ino;
}

TEST(StdioReady, ClosedStandardDescriptorsGetDevNullAndAreReported) {
  // Each code names the first check that failed.
  EXPECT_EQ(InChild(+[] {
              struct stat before, after;
              if (::fstat(1, &before) != 0) return 5;
              ::close(0);
              ::close(2);
              if (OpenMissingStandardStreams() != 0b101u) return 6;
              if (!IsDevNull(0)) return 1;
              if (::fstat(1, &after) != 0 || after.st_ino != before.st_ino || after.st_dev != before.st_dev) {
                return 2;  // an open one is left alone
              }
              if (!IsDevNull(2)) return 3;
              int next = ::open("/dev/null", O_RDONLY);
              if (next <= 2) return 4;  // what opens next comes after them
              // Open now: none is reported a second time.
              return OpenMissingStandardStreams() == 0 ? 0 : 7;
            }),
            0);
  EXPECT_EQ(InChild(+[] {
              ::close(0);
              ::close(1);
              if (OpenMissingStandardStreams() != 0b011u) return 4;
              if (!IsDevNull(0) || !IsDevNull(1)) return 1;
              char b;
              if (::read(0, &b, 1) != 0) return 2;  // the end of input at once
              return ::write(1, "x", 1) == 1 ? 0 : 3;
            }),
            0);
  // Standard output alone: the one the relay must know was closed.
  EXPECT_EQ(InChild(+[] {
              ::close(1);
              if (OpenMissingStandardStreams() != 0b010u) return 1;
              return IsDevNull(1) ? 0 : 2;
            }),
            0);
}

// When /dev/null cannot be opened, every closed descriptor is still
// reported: standard output must count as closed even when the one before
// it could not be filled.
TEST(StdioReady, ClosedDescriptorsAreReportedEvenWhenNoneCanBeOpened) {
  EXPECT_EQ(InChild(+[] {
              ::close(0);
              ::close(1);
              ::close(2);
              struct rlimit none = {0, 0};
              if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return 1;
              if (OpenMissingStandardStreams() != 0b111u) return 2;
              return ::fcntl(1, F_GETFD) == -1 && errno == EBADF ? 0 : 3;  // still closed
            }),
            0);
}

TEST(StdioReady, WidenPipeGivesAPipeRoom) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  WidenPipe(p[1], size_t{1} << 20);
#if defined(F_GETPIPE_SZ)
  EXPECT_GE(::fcntl(p[1], F_GETPIPE_SZ), 1 << 20);
  // The room is real: a whole mebibyte goes in without a reader.
  ASSERT_EQ(::fcntl(p[1], F_SETFL, ::fcntl(p[1], F_GETFL) | O_NONBLOCK), 0);
  std::string mib(size_t{1} << 20, 'x');
  EXPECT_EQ(::write(p[1], mib.data(), mib.size()), static_cast<ssize_t>(mib.size()));
#endif
  ::close(p[0]);
  ::close(p[1]);
}

}  // namespace
}  // namespace qm::platform
