/*
 * Turns POSIX file calls into Result and Error values that keep the errno, and picks how a folder
 * resolves names. Errno wraps a failed call's code in a SystemCallError and ErrorCode finds it
 * again in an error chain; OpenFolder depends on that pair to learn that the beneath-resolution is
 * missing. The status functions all convert their struct stat through FromStat. The internal part
 * at the end holds the path opening and name splitting that the folder resolutions share.
 */
#include "base/platform/folder.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/platform/folder_internal.h"

namespace qm::platform {

std::string SystemCallError::Text() const { return what_ + ": " + std::strerror(code_); }

Error Errno(std::string what, int code) {
  return Error(std::make_shared<SystemCallError>(std::move(what), code));
}

int ErrorCode(const Error& err) {
  const SystemCallError* e = err.Find<SystemCallError>();
  return e ? e->code() : 0;
}

// `fd` must not be the descriptor already held: that one is closed first and would then be stored
// closed. A close failure is dropped here; Close reports it.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error UniqueFd::Close() {
  int fd = release();
  if (fd < 0) return Error();
  // EINTR counts as closed. Linux frees the descriptor even then, and a second close could hit a
  // number another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR) return Errno("close", errno);
  return Error();
}

bool FileStatus::IsDir() const { return S_ISDIR(mode); }
bool FileStatus::IsRegular() const { return S_ISREG(mode); }
bool FileStatus::IsLink() const { return S_ISLNK(mode); }

FileStatus FromStat(const struct stat& st) {
  FileStatus s;
  s.dev = static_cast<uint64_t>(st.st_dev);
  s.ino = static_cast<uint64_t>(st.st_ino);
  s.uid = static_cast<uint32_t>(st.st_uid);
  s.mode = static_cast<uint32_t>(st.st_mode);
  s.nlink = static_cast<uint64_t>(st.st_nlink);
  s.size = static_cast<int64_t>(st.st_size);
  s.mtime = static_cast<int64_t>(st.st_mtime);
  s.ctime = static_cast<int64_t>(st.st_ctime);
  s.has_owner = true;
  return s;
}

Result<FileStatus> StatusOfFd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Errno("fstat", errno);
  return FromStat(st);
}

Result<FileStatus> StatPath(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Errno("stat " + path, errno);
  return FromStat(st);
}

Result<FileStatus> LstatPath(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Errno("lstat " + path, errno);
  return FromStat(st);
}

Result<FileStatus> Folder::StatusSelf() const { return StatusOfFd(fd()); }

Error Folder::Close() {
  // The exchange hands the descriptor to one caller only, so a second Close, or the destructor's,
  // sees -1.
  int fd = fd_.exchange(-1, std::memory_order_acq_rel);
  if (fd < 0) return Error();
  if (::close(fd) != 0 && errno != EINTR) return Errno("close", errno);
  return Error();
}

Result<std::unique_ptr<Folder>> OpenFolder(const std::string& path) {
#if defined(__linux__)
  Result<std::unique_ptr<Folder>> beneath = OpenBeneathFolder(path);
  // Only ENOSYS leads on to the walker. Any other failure, such as ENOENT for `path`, is the final
  // answer.
  if (beneath.ok() || ErrorCode(beneath.error()) != ENOSYS) return beneath;
#endif
  return OpenWalkerFolder(path);
}

int SearchFlags() { return internal::SearchFlags(); }

}  // namespace qm::platform

namespace qm::platform::internal {

Result<int> OpenDirectory(const std::string& path) {
  // open would stop at the NUL and take a shorter path: "a\0b" would become "a".
  if (path.find('\0') != std::string::npos) return Errno("open " + path, EINVAL);
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    return Errno("open " + path, errno);
  }
}

Error SplitLast(const std::string& name, std::string* folder, std::string* last) {
  if (name.find('\0') != std::string::npos) return Errno("resolve", EINVAL);
  if (!name.empty() && name[0] == '/') return Errno("resolve " + name, EXDEV);
  size_t end = name.size();
  while (end > 0 && name[end - 1] == '/') --end;
  // The search starts before the trailing separators: "d/g/" gives end 3 and slash 1, so folder
  // "d" and last "g".
  size_t slash = name.rfind('/', end == 0 ? 0 : end - 1);
  if (end == 0) slash = std::string::npos;
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  *last = name.substr(start, end - start);
  *folder = slash == std::string::npos ? std::string() : name.substr(0, slash);
  if (last->empty() || *last == "." || *last == "..") return Errno("resolve " + name, EINVAL);
  return Error();
}

int SearchFlags() {
  // A handle that only resolves names needs search permission alone; one
  // opened for reading also needs read permission, so a folder that is
  // searchable but not listable cannot be passed with it.
#if defined(O_PATH)
  return O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
  // macOS from the 13 headers on; O_SEARCH already holds O_DIRECTORY there.
  return O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_EXEC)
  return O_EXEC | O_DIRECTORY | O_CLOEXEC;
#else
  return O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
#endif
}

}  // namespace qm::platform::internal
