#include "base/stream.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <limits.h>
#include <poll.h>
#include <unistd.h>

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
    return SystemError("read", errno);
  }
}

Error FdWriter::Write(const char* buf, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd_, buf, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", errno);
    }
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return Error();
}

bool FdWriter::WritableNow(size_t n) {
  // A pipe that polls writable has room for PIPE_BUF bytes, and a write of
  // at most that much goes in whole; a stream that failed fails at once.
  if (n > PIPE_BUF) return false;
  pollfd p{fd_, POLLOUT, 0};
  return ::poll(&p, 1, 0) == 1;
}

}  // namespace qm
