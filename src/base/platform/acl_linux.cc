/*
 * Reads the three ACL attributes of an object and leaves their meaning to SummarizeLinuxACL.
 * PathACL and FileACL differ in the getter they hand to Summarize, which runs it once per
 * attribute through an Attribute.
 */
#if defined(__linux__)

#include <sys/xattr.h>

#include <cerrno>
#include <functional>
#include <memory>

#include "base/platform/acl.h"
#include "base/platform/folder.h"

namespace qm::platform {
namespace {

// The largest value an extended attribute can have on Linux.
constexpr size_t kBufferSize = 65536;

// One attribute read into its own buffer.
class Attribute {
 public:
  explicit Attribute(const std::function<ssize_t(const char* name, void* buf, size_t size)>& get, const char* name)
      : buf_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {
    ssize_t got = get(name, buf_.get(), kBufferSize);
    if (got < 0) {
      // Taken right after the failed read, before another call can change errno.
      read_.error = errno;
    } else {
      read_.value = std::string_view(buf_.get(), static_cast<size_t>(got));
    }
  }
  const XattrRead& read() const { return read_; }

 private:
  // read_.value points into this block, so what read() returns is good only while the Attribute
  // lives; Summarize keeps all three until the summary is made.
  std::unique_ptr<char[]> buf_;
  XattrRead read_;
};

Result<ACLSummary> Summarize(const std::string& what,
                             const std::function<ssize_t(const char* name, void* buf, size_t size)>& get) {
  Attribute access(get, "system.posix_acl_access");
  Attribute defaults(get, "system.posix_acl_default");
  Attribute nfs4(get, "system.nfs4_acl");
  return SummarizeLinuxACL(what, access.read(), defaults.read(), nfs4.read());
}

}  // namespace

Result<ACLSummary> PathACL(const std::string& path) {
  // c_str() would end at the zero byte, and the query would go to another, shorter path.
  if (path.find('\0') != std::string::npos) return Errno("getxattr", EINVAL);
  return Summarize("getxattr " + path, [&](const char* name, void* buf, size_t size) {
    return ::lgetxattr(path.c_str(), name, buf, size);
  });
}

Result<ACLSummary> FileACL(int fd) {
  return Summarize("fgetxattr", [fd](const char* name, void* buf, size_t size) {
    return ::fgetxattr(fd, name, buf, size);
  });
}

}  // namespace qm::platform

#endif  // __linux__
