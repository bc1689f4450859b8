/*
 * Fills buffers with random bytes and forces file data to disk, hiding system differences behind
 * an Error; getrandom and fsync are repeated when a signal interrupts them.
 */
#include "base/platform/storage.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/random.h>
#endif

#include "base/platform/folder.h"

namespace qm::platform {

Error RandomBytes(void* buf, size_t size) {
#if defined(__APPLE__)
  ::arc4random_buf(buf, size);
  return Error();
#else
  auto* out = static_cast<unsigned char*>(buf);
  size_t got = 0;
  // A size of 0 skips the loop, so buf may be null then.
  while (got < size) {
    // Requests of more than 32 MiB, or interrupted ones, come back short.
    ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("getrandom", errno);
    }
    got += static_cast<size_t>(n);
  }
  return Error();
#endif
}

Error SyncToStorage(int fd) {
#if defined(F_FULLFSYNC)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return Error();
  // A bad descriptor is reported here; after any other failure the plain fsync below decides.
  if (errno == EBADF) return Errno("fcntl F_FULLFSYNC", errno);
#endif
  for (;;) {
    if (::fsync(fd) == 0) return Error();
    if (errno != EINTR) return Errno("fsync", errno);
  }
}

}  // namespace qm::platform
