#include "base/stream.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

#include "base/platform/stdio_ready.h"

namespace qm {

const Error errEOF = Sentinel("EOF");

Error SystemError(const char* what, int errnum) {
  return Error::New(std::string(what) + ": " + std::strerror(errnum));
}

Result<size_t> FdReader::Read(char* buf, size_t n) {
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

}  // namespace qm
