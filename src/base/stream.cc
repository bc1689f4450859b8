#include "base/stream.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

#include "base/platform/stdio_ready.h"
#include "base/pool.h"

namespace qm {

const Error errEOF = Sentinel("EOF");

Error SystemError(const char* what, int errnum) {
  return Error::New(std::string(what) + ": " + std::strerror(errnum));
}

Result<size_t> FdReader::Read(char* buf, size_t n) {
  AssertMayBlock("a blocking read");
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return errEOF;
    if (errno == EINTR) continue;
    // A descriptor the parent made non-blocking: wait for input instead of
    // taking "nothing yet" for the end. Its flags are the parent's too, so
    // they stay as they are.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error err = platform::WaitReady(fd_, platform::Direction::read)) return err;
      continue;
    }
    return SystemError("read", errno);
  }
}

Error FdWriter::Write(const char* buf, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd_, buf, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      // Non-blocking and full: wait for room. A reader that never makes
      // room is the stall watch's to judge, as for a blocking write.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        AssertMayBlock("a write that waits for room");
        if (Error err = platform::WaitReady(fd_, platform::Direction::write)) return err;
        continue;
      }
      return SystemError("write", errno);
    }
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return Error();
}

bool FdWriter::WritableNow(size_t n) {
  // A pipe that polls writable has room for kAtomicPipeWrite bytes, and a
  // write of at most that much goes in whole; a stream that failed fails at
  // once.
  if (n > platform::kAtomicPipeWrite) return false;
  return platform::ReadyNow(fd_, platform::Direction::write);
}

Task<short> WaitReady(int fd, short events, const Signal* stop) {
  Loop& loop = Loop::Here();
  auto ready = std::make_shared<Signal>();
  auto got = std::make_shared<short>(0);
  Loop::WatchId id = loop.Watch(fd, events, [ready, got](short revents) {
    *got = revents;
    ready->Fire();
  });
  struct Unwatch {
    Loop& loop;
    Loop::WatchId id;
    ~Unwatch() { loop.Unwatch(id); }
  } unwatch{loop, id};
  if (stop) {
    co_await Select(On(*ready), On(*stop));
  } else {
    co_await ready->Wait();
  }
  co_return *got;
}

Task<Result<size_t>> FdInput::Read(char* buf, size_t n) {
  for (;;) {
    if (unwatchable_) {
      int fd = fd_;
      auto read = [fd, buf, n] { return FdReader(fd).Read(buf, n); };
      co_return co_await Blocking(Lane::stream, read);
    }
    short revents = co_await WaitReady(fd_, POLLIN);
    if (revents & POLLNVAL) {
      // Not a descriptor poll can watch (a terminal on some systems): read
      // it on the pool from now on.
      unwatchable_ = true;
      continue;
    }
    // Readable, or at its end, or failed: this read returns at once.
    ssize_t got = ::read(fd_, buf, n);
    if (got > 0) co_return static_cast<size_t>(got);
    if (got == 0) co_return errEOF;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    co_return SystemError("read", errno);
  }
}

}  // namespace qm
