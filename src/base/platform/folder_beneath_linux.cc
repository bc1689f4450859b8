// The kernel's resolution: openat2 with RESOLVE_BENEATH refuses, inside the
// kernel and free of races, every ".." or link that would leave the folder.

#include "base/platform/folder.h"

#if defined(__linux__)

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#else
struct open_how {
  __u64 flags;
  __u64 mode;
  __u64 resolve;
};
#define RESOLVE_NO_MAGICLINKS 0x02
#define RESOLVE_BENEATH 0x08
#endif

#ifndef SYS_openat2
#define SYS_openat2 437  // the same number on every Linux architecture
#endif

#include "base/platform/folder_internal.h"

namespace qm::platform {
namespace {

// Busy renames elsewhere in the tree can make a ".." resolution give up
// with EAGAIN; a few retries ride that out.
constexpr int kRetries = 16;

int openBeneath(int dir, const char* name, int flags, mode_t mode) {
  struct open_how how = {};
  how.flags = static_cast<__u64>(flags | O_CLOEXEC);
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, name, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || (errno == EAGAIN && attempt < kRetries)) continue;
    return -1;
  }
}

class BeneathFolder : public Folder {
 public:
  explicit BeneathFolder(int fd) : Folder(fd) {}
  const char* Kind() const override { return "beneath"; }

  Result<FileStatus> Status(const std::string& name) const override {
    if (name.find('\0') != std::string::npos) return Errno("lstat", EINVAL);
    int fd = openBeneath(this->fd(), name.c_str(), O_PATH | O_NOFOLLOW, 0);
    if (fd < 0) return Errno("lstat " + name, errno);
    UniqueFd owned(fd);
    return StatusOfFd(fd);
  }

  Result<UniqueFd> Open(const std::string& name, int flags, mode_t mode) const override {
    if (name.find('\0') != std::string::npos) return Errno("open", EINVAL);
    int fd = openBeneath(this->fd(), name.c_str(), flags, mode);
    if (fd < 0) return Errno("open " + name, errno);
    return UniqueFd(fd);
  }

  Error Link(const std::string& old_name, const std::string& new_name) const override {
    std::string old_last, new_last;
    Result<UniqueFd> from = parent(old_name, &old_last);
    if (!from.ok()) return from.error();
    Result<UniqueFd> to = parent(new_name, &new_last);
    if (!to.ok()) return to.error();
    if (::linkat(at(*from), old_last.c_str(), at(*to), new_last.c_str(), 0) != 0) {
      return Errno("link " + new_name, errno);
    }
    return Error();
  }

  Error Remove(const std::string& name) const override {
    std::string last;
    Result<UniqueFd> dir = parent(name, &last);
    if (!dir.ok()) return dir.error();
    int d = at(*dir);
    if (::unlinkat(d, last.c_str(), 0) == 0) return Error();
    int code = errno;
    if (code == EISDIR) {
      if (::unlinkat(d, last.c_str(), AT_REMOVEDIR) == 0) return Error();
      code = errno;
    }
    return Errno("remove " + name, code);
  }

 private:
  // The folder that holds the final piece of `name`; an empty descriptor
  // stands for this folder itself.
  Result<UniqueFd> parent(const std::string& name, std::string* last) const {
    std::string folder;
    if (Error e = internal::SplitLast(name, &folder, last)) return e;
    if (folder.empty()) return UniqueFd();
    int fd = openBeneath(this->fd(), folder.c_str(), O_PATH | O_DIRECTORY, 0);
    if (fd < 0) return Errno("resolve " + folder, errno);
    return UniqueFd(fd);
  }
  int at(const UniqueFd& dir) const { return dir.valid() ? dir.get() : fd(); }
};

}  // namespace

Result<std::unique_ptr<Folder>> OpenBeneathFolder(const std::string& path) {
  Result<int> opened = internal::OpenDirectory(path);
  if (!opened.ok()) return opened.error();
  UniqueFd fd(*opened);
  // Kernels before 5.6, and sandboxes that filter the call, lack openat2.
  int probe = openBeneath(fd.get(), ".", O_PATH, 0);
  if (probe < 0) {
    int code = errno;
    if (code == ENOSYS || code == EPERM) return Errno("openat2", ENOSYS);
    return Errno("openat2 " + path, code);
  }
  ::close(probe);
  return std::unique_ptr<Folder>(new BeneathFolder(fd.release()));
}

}  // namespace qm::platform

#else  // !__linux__

#include <cerrno>

namespace qm::platform {
Result<std::unique_ptr<Folder>> OpenBeneathFolder(const std::string&) { return Errno("openat2", ENOSYS); }
}  // namespace qm::platform

#endif
