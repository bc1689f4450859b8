// Lexical path handling for the files folder (absolute POSIX paths).
#pragma once

#include <string>

#include "base/error.h"

namespace qm::files {

// The shortest path equal to `p` by lexical rules: repeated separators, "."
// pieces and ".." after a name are dropped, ".." at the root stays at the
// root, a trailing separator goes. An empty path becomes ".".
std::string cleanPath(const std::string& p);
// All but the last piece, cleaned; "/" for "/" and "." for a single name.
std::string parentOf(const std::string& p);
// The last piece ("/" for the root, "." for an empty path).
std::string baseOf(const std::string& p);
// a and b joined with one separator and cleaned; empty parts are skipped.
std::string joinPath(const std::string& a, const std::string& b);
// `p` with every symbolic link resolved; fails when a piece is missing.
Result<std::string> resolveLinks(const std::string& p);

}  // namespace qm::files
