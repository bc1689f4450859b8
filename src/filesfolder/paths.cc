/*
 * Resolves symbolic links through realpath(3) and turns its failures into errors that carry errno.
 */
#include "filesfolder/paths.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/platform/folder.h"

namespace qm::files {

Result<std::string> resolveLinks(const std::string& p) {
  // c_str() would end at an embedded NUL, and a shorter path would be resolved instead.
  if (p.find('\0') != std::string::npos) return platform::Errno("realpath", EINVAL);
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return platform::Errno("realpath " + p, errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace qm::files
