// Folder handles: an open directory through which names are resolved
// relative to it and never outside it.
//
// A name is one or more pieces separated by "/". A name whose ".." pieces or
// symbolic links would lead out of the folder fails with EXDEV; absolute
// names and links with absolute targets fail the same way. Symbolic links
// that stay inside are followed, except in the final piece where Status
// examines the link itself (and Open follows it only when the flags allow).
//
// Two implementations exist: one on the kernel's beneath-resolution (Linux
// openat2 with RESOLVE_BENEATH) and a portable walker that opens one piece at
// a time with O_NOFOLLOW and follows inside links itself. OpenFolder picks the
// best one the running system offers. A Folder may be used from several
// threads at once; Close must not race with other calls.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace qm::platform {

// The error of a failed system call, carrying its errno value so callers can
// tell "does not exist" (ENOENT) or "already exists" (EEXIST) apart. Its text
// is "what: <strerror text>".
class SystemCallError : public ErrorNode {
 public:
  SystemCallError(std::string what, int code) : what_(std::move(what)), code_(code) {}
  std::string Text() const override;
  const std::string& what() const { return what_; }
  int code() const { return code_; }

 private:
  std::string what_;
  int code_;
};

Error Errno(std::string what, int code);
// The errno value of the first SystemCallError in err's chain, or 0.
int ErrorCode(const Error& err);

// An owned file descriptor, closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes and reports the close's failure.
  Error Close();

 private:
  int fd_ = -1;
};

// What a status call tells about a file.
struct FileStatus {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t uid = 0;
  uint32_t mode = 0;  // type and permission bits, as st_mode
  uint64_t nlink = 0;
  int64_t size = 0;  // bytes, as st_size
  // Last change of the content (st_mtime) and of the status (st_ctime), in
  // whole seconds since the epoch.
  int64_t mtime = 0;
  int64_t ctime = 0;
  // Whether the system reported an owner; always so for POSIX status calls.
  bool has_owner = false;

  bool IsDir() const;
  bool IsRegular() const;
  bool IsLink() const;
  uint32_t Permissions() const { return mode & 07777; }
};

// Identity: the same device and inode number.
inline bool SameFile(const FileStatus& a, const FileStatus& b) { return a.dev == b.dev && a.ino == b.ino; }

FileStatus FromStat(const struct stat& st);
Result<FileStatus> StatusOfFd(int fd);
// Status of a path, following links (Stat) or not following a final link (Lstat).
Result<FileStatus> StatPath(const std::string& path);
Result<FileStatus> LstatPath(const std::string& path);

class Folder {
 public:
  virtual ~Folder() { (void)Close(); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The directory descriptor, for descriptor-level calls (fstat, access
  // lists, walking upwards). Stays owned by the Folder.
  int fd() const { return fd_.load(std::memory_order_acquire); }

  // Status of the folder itself.
  Result<FileStatus> StatusSelf() const;
  // Status of a name without following a final symbolic link.
  virtual Result<FileStatus> Status(const std::string& name) const = 0;
  // Opens a name with open(2) flags and mode; O_CLOEXEC is always added. A
  // final link is followed (inside the folder) unless flags hold O_NOFOLLOW.
  virtual Result<UniqueFd> Open(const std::string& name, int flags, mode_t mode = 0) const = 0;
  // Makes new_name a hard link to old_name; an existing new_name is never
  // replaced (EEXIST). A final link in old_name is linked as itself.
  virtual Error Link(const std::string& old_name, const std::string& new_name) const = 0;
  // Removes a name (a file, a link or an empty folder), never following a
  // final link.
  virtual Error Remove(const std::string& name) const = 0;
  // Closes the descriptor; later calls do nothing.
  Error Close();

  // Which resolution this handle uses: "beneath" or "walker".
  virtual const char* Kind() const = 0;

 protected:
  explicit Folder(int fd) : fd_(fd) {}
  std::atomic<int> fd_;
};

// Opens the folder at `path` for reading as a directory, without following a
// final symbolic link, non-blocking and not inherited by child processes
// (links earlier in the path are followed). Picks the system's resolution.
Result<std::unique_ptr<Folder>> OpenFolder(const std::string& path);

// The open(2) flags that open a folder only to resolve names in it and to
// take its status: search permission on it is enough, read permission is
// not needed where the system allows.
int SearchFlags();

// The two resolutions, for tests and benchmarks. OpenBeneathFolder fails
// with ENOSYS where the system has no beneath-resolution.
Result<std::unique_ptr<Folder>> OpenBeneathFolder(const std::string& path);
Result<std::unique_ptr<Folder>> OpenWalkerFolder(const std::string& path);

}  // namespace qm::platform
