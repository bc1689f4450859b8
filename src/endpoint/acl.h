// ACL summaries for the trust checks, here and for the files folder.
#pragma once

#include <string>

#include "base/platform/acl.h"

namespace qm::endpoint {

using ACLSummary = platform::ACLSummary;

// The ACL summary of the object at `path`, not following a final symbolic
// link; a path with a zero byte fails with EINVAL. A system error carries
// its errno (platform::ErrorCode), data that does not parse is
// platform::errUnreadableACL.
inline Result<ACLSummary> pathACL(const std::string& path) { return platform::PathACL(path); }

// The ACL summary of an open file or folder descriptor.
inline Result<ACLSummary> fileACL(int fd) { return platform::FileACL(fd); }

// The parsing step of the macOS readers, over the getattrlist result buffer.
inline Result<ACLSummary> parseFilesec(std::string_view buf) { return platform::ParseFilesec(buf); }

}  // namespace qm::endpoint
