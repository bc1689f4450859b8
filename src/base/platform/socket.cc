#include "base/platform/socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qm::platform {

Result<int> LoopbackSocket() {
#if defined(SOCK_NONBLOCK) && defined(SOCK_CLOEXEC)
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(std::string("socket: ") + std::strerror(errno));
#else
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Error::New(std::string("socket: ") + std::strerror(errno));
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    int err = errno;
    ::close(fd);
    return Error::New(std::string("socket: ") + std::strerror(err));
  }
#endif
#if defined(SO_NOSIGPIPE)
  // macOS has no MSG_NOSIGNAL for every send: a write to a connection the
  // app closed must give EPIPE, not end the program.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return fd;
}

}  // namespace qm::platform
