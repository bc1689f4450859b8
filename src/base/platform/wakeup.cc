#include "base/platform/wakeup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace qm::platform {

Wakeup::Wakeup(bool pipe) {
#if defined(__linux__)
  if (!pipe) {
    // One counter does both ends.
    read_ = write_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return;
  }
#else
  (void)pipe;
#endif
  int fds[2];
  if (::pipe(fds) != 0) return;
  for (int fd : fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  read_ = fds[0];
  write_ = fds[1];
}

Wakeup::~Wakeup() {
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0 && write_ != read_) ::close(write_);
}

void Wakeup::Signal() {
  if (write_ < 0) return;
  if (write_ == read_) {
    uint64_t one = 1;
    // A counter that is full already wakes the loop all the same.
    (void)!::write(write_, &one, sizeof one);
    return;
  }
  char b = 1;
  (void)!::write(write_, &b, 1);  // a full pipe wakes the loop all the same
}

void Wakeup::Drain() {
  if (read_ < 0) return;
  char buf[64];
  while (::read(read_, buf, sizeof buf) > 0) {
  }
}

}  // namespace qm::platform
