#if defined(__linux__)

#include <sys/xattr.h>

#include <cerrno>
#include <vector>

#include "base/platform/acl.h"
#include "base/platform/folder.h"

namespace qm::platform {
namespace {

constexpr char kAccessACL[] = "system.posix_acl_access";
constexpr size_t kBufferSize = 65536;

// `got` is the result of an xattr read into `buf`.
Result<ACLSummary> Summarize(ssize_t got, int err, const std::vector<char>& buf, const std::string& what) {
  if (got < 0) {
    // No ACL, or a file system that has none at all.
    if (err == ENODATA || err == ENOTSUP || err == EOPNOTSUPP) return ACLSummary{};
    return Errno(what, err);
  }
  return ParsePosixACL(std::string_view(buf.data(), static_cast<size_t>(got)));
}

}  // namespace

Result<ACLSummary> PathACL(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Errno("getxattr", EINVAL);
  std::vector<char> buf(kBufferSize);
  ssize_t got = ::lgetxattr(path.c_str(), kAccessACL, buf.data(), buf.size());
  return Summarize(got, errno, buf, "getxattr " + path);
}

Result<ACLSummary> FileACL(int fd) {
  std::vector<char> buf(kBufferSize);
  ssize_t got = ::fgetxattr(fd, kAccessACL, buf.data(), buf.size());
  return Summarize(got, errno, buf, "fgetxattr");
}

}  // namespace qm::platform

#endif  // __linux__
