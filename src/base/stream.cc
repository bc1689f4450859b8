#include "base/stream.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>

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

struct FdInput::Watch {
  Watch(asio::io_context& io, int fd) : d(io) {
    asio::error_code ec;
    d.assign(fd, ec);
    ok = !ec;
  }
  ~Watch() {
    // The descriptor is the caller's: taken out of the loop, never closed.
    if (ok) (void)d.release();
  }
  asio::posix::stream_descriptor d;
  bool ok = false;
};

FdInput::FdInput(int fd) : fd_(fd) {}

FdInput::~FdInput() = default;

Task<Result<size_t>> FdInput::Read(char* buf, size_t n) {
  if (!watch_ && !unwatchable_) {
    watch_ = std::make_unique<Watch>(Loop::Here().io(), fd_);
    if (!watch_->ok) {
      watch_.reset();
      unwatchable_ = true;
    }
  }
  for (;;) {
    if (unwatchable_) {
      int fd = fd_;
      auto read = [fd, buf, n] { return FdReader(fd).Read(buf, n); };
      co_return co_await Blocking(Lane::stream, read);
    }
    asio::error_code ec;
    co_await watch_->d.async_wait(asio::posix::stream_descriptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Not a descriptor the loop can watch after all (a regular file under
      // epoll): read it on the pool from now on.
      watch_.reset();
      unwatchable_ = true;
      continue;
    }
    // Readable: there are bytes, or the end, or a failure to report, so
    // this read returns at once.
    ssize_t got = ::read(fd_, buf, n);
    if (got > 0) co_return static_cast<size_t>(got);
    if (got == 0) co_return errEOF;
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    co_return SystemError("read", errno);
  }
}

}  // namespace qm
