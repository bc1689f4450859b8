#include "base/platform/stdio_ready.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qm::platform {

namespace {

Error Failure(const char* what, int errnum) { return Error::New(std::string(what) + ": " + std::strerror(errnum)); }

Result<bool> SelectReady(int fd, Direction d, bool wait) {
  if (fd < 0 || fd >= FD_SETSIZE) return Failure("select", EBADF);
  for (;;) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval now{0, 0};
    int n = ::select(fd + 1, d == Direction::read ? &set : nullptr, d == Direction::write ? &set : nullptr, nullptr,
                     wait ? nullptr : &now);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure("select", errno);
    }
    return n > 0;
  }
}

}  // namespace

void WidenPipe(int fd, size_t bytes) {
#if defined(F_SETPIPE_SZ) && defined(F_GETPIPE_SZ)
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now < 0 || static_cast<size_t>(now) >= bytes) return;
  (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes));
#else
  (void)fd;
  (void)bytes;
#endif
}

unsigned OpenMissingStandardStreams() {
  unsigned missing = 0;
  bool failed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    missing |= 1u << fd;
    if (failed) continue;
    // The lowest free descriptor is `fd` itself, as those below it are open.
    int opened = ::open("/dev/null", O_RDWR);
    if (opened < 0) {
      failed = true;  // nothing better to offer; the streams fail as they are
      continue;
    }
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  return missing;
}

namespace internal {

Result<bool> Ready(int fd, Direction d, bool wait, PollFunction poll_fn) {
  short want = d == Direction::read ? POLLIN : POLLOUT;
  for (;;) {
    pollfd p{fd, want, 0};
    int n = poll_fn(&p, 1, wait ? -1 : 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure("poll", errno);
    }
    if (n == 0) return false;
    // Hung up or failed counts as ready: the read or write that follows
    // reports the end or the error itself.
    if (!(p.revents & POLLNVAL)) return true;
    break;
  }
  // Not a descriptor poll can watch: closed (select then fails too) or a
  // device poll does not support.
  return SelectReady(fd, d, wait);
}

}  // namespace internal

Error WaitReady(int fd, Direction d) {
  Result<bool> r = internal::Ready(fd, d, true, &::poll);
  return r.ok() ? Error() : r.error();
}

bool ReadyNow(int fd, Direction d) {
  Result<bool> r = internal::Ready(fd, d, false, &::poll);
  return r.ok() && *r;
}

}  // namespace qm::platform
