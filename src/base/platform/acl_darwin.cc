#if defined(__APPLE__)

// <sys/acl.h> first: it opens the access-list part of <sys/kauth.h>.
#include <sys/acl.h>
#include <sys/attr.h>
#include <sys/kauth.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/platform/acl.h"
#include "base/platform/folder.h"

namespace qm::platform {
namespace {

// ParseFilesec reads the returned buffer at fixed offsets (it runs in the
// Linux tests too); they must be the system's.
static_assert(sizeof(uint32_t) + sizeof(attrreference_t) == 12);
static_assert(offsetof(attrreference_t, attr_dataoffset) == 0 && offsetof(attrreference_t, attr_length) == 4);
static_assert(offsetof(struct kauth_filesec, fsec_acl) + offsetof(struct kauth_acl, acl_entrycount) == 36);
static_assert(offsetof(struct kauth_filesec, fsec_acl) + offsetof(struct kauth_acl, acl_ace) == 44);
static_assert(sizeof(struct kauth_ace) == 24 && offsetof(struct kauth_ace, ace_flags) == 16);
static_assert(KAUTH_FILESEC_NOACL == 0xFFFFFFFFu && KAUTH_ACE_KINDMASK == 0xF && KAUTH_ACE_DENY == 2);

// An ACL holds at most KAUTH_ACL_MAX_ENTRIES (128) entries, about 3 KiB.
constexpr size_t kBufferSize = 65536;

struct attrlist Request() {
  struct attrlist r {};
  r.bitmapcount = ATTR_BIT_MAP_COUNT;
  r.commonattr = ATTR_CMN_EXTENDED_SECURITY;
  return r;
}

}  // namespace

Result<ACLSummary> PathACL(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Errno("getattrlist", EINVAL);
  struct attrlist req = Request();
  std::vector<char> buf(kBufferSize, 0);
  if (::getattrlist(path.c_str(), &req, buf.data(), buf.size(), FSOPT_NOFOLLOW) != 0) {
    return Errno("getattrlist " + path, errno);
  }
  return ParseFilesec(std::string_view(buf.data(), buf.size()));
}

Result<ACLSummary> FileACL(int fd) {
  struct attrlist req = Request();
  std::vector<char> buf(kBufferSize, 0);
  if (::fgetattrlist(fd, &req, buf.data(), buf.size(), 0) != 0) return Errno("fgetattrlist", errno);
  return ParseFilesec(std::string_view(buf.data(), buf.size()));
}

}  // namespace qm::platform

#endif  // __APPLE__
