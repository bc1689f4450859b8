// Lexical path handling for the files folder (absolute POSIX paths).
#pragma once

#include "base/paths.h"

#include <string>

#include "base/error.h"

namespace qm::files {

// The lexical rules are the project's own (base/paths.h).
using qm::baseOf;
using qm::cleanPath;
using qm::joinPath;
inline std::string parentOf(std::string_view p) { return qm::dirOf(p); }

// `p` with every symbolic link resolved; fails when a piece is missing.
Result<std::string> resolveLinks(const std::string& p);

}  // namespace qm::files
