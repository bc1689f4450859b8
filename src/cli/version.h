// The version command and the build markers it reports.
#pragma once

#include <string>
#include <string_view>

namespace qm::cli {

struct VersionInfo {
  std::string Version;    // set at build time, "v" and three dotted numbers
  std::string Commit;     // the source revision of the build, or empty
  int Rev = 0;            // the number in the revision marker
  std::string Namespace;  // "release" or "dev"
  std::string Impl;       // two letters naming this implementation
};

VersionInfo currentVersion();

// The number after the first ":" of a revision marker; 0 when that is not
// a whole number.
int revisionOf(std::string_view marker);

}  // namespace qm::cli
