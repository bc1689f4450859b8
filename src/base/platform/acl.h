// Access-control lists, summed up as two counts: how many entries an object
// carries and how many of them can open it to someone.
//
// macOS: the extended security attribute from getattrlist/fgetattrlist (a
// kauth_filesec); deny entries count as entries but not as grants. Linux:
// the POSIX access ACL (extended attribute system.posix_acl_access); named
// user and group entries are the entries, those with any permission bit the
// grants, and the base entries (owner, group, mask, other) count as none.
// A file system without ACL support reports none.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::platform {

struct ACLSummary {
  uint32_t entries = 0;
  uint32_t grants = 0;
  // Entries of a folder's default ACL that name another user or group, and
  // those of them with any permission bit (Linux only; macOS counts its
  // inherited entries among the entries above).
  uint32_t default_entries = 0;
  uint32_t default_grants = 0;
};

// Why a returned attribute could not be understood.
extern const Error errUnreadableACL;  // "unreadable extended security attribute"

// The ACL of the object at `path`, not following a final symbolic link. A
// path holding a zero byte fails with EINVAL before any query.
Result<ACLSummary> PathACL(const std::string& path);
// The ACL of an open file or folder.
Result<ACLSummary> FileACL(int fd);

// The buffer that getattrlist fills for ATTR_CMN_EXTENDED_SECURITY: total
// length, a reference (offset, length) to the kauth_filesec, then the data,
// all in host byte order.
Result<ACLSummary> ParseFilesec(std::string_view buf);
// The value of system.posix_acl_access (little-endian version 2 header and
// 8-byte entries).
Result<ACLSummary> ParsePosixACL(std::string_view value);
// The value of system.nfs4_acl: big-endian XDR, an entry count, then per
// entry type, flags, access mask and the principal as a padded string.
Result<ACLSummary> ParseNFS4ACL(std::string_view value);

// One extended attribute read: the value, or the errno of a failed read.
struct XattrRead {
  int error = 0;
  std::string_view value;
};
// The Linux summary of an object from its three ACL attributes. A read that
// failed because the attribute or ACL support is absent counts as no ACL;
// any other failure is returned as a system error naming `what` and the
// attribute.
Result<ACLSummary> SummarizeLinuxACL(const std::string& what, const XattrRead& access, const XattrRead& defaults,
                                     const XattrRead& nfs4);

}  // namespace qm::platform
