// Pieces shared by the folder resolutions.
#pragma once

#include <string>

#include "base/error.h"

namespace qm::platform::internal {

// open(2) of a folder path: directory only, no final link, non-blocking,
// close-on-exec. Returns the descriptor or the error.
Result<int> OpenDirectory(const std::string& path);

// Splits a name into the folder part and the final piece, for operations on
// the final piece itself (link, remove). Trailing separators are dropped. A
// final piece that is empty, "." or ".." gives EINVAL; an absolute name
// gives EXDEV. `folder` is empty when the name has one piece.
Error SplitLast(const std::string& name, std::string* folder, std::string* last);

// The descriptor flag that opens a folder only to resolve names in it.
int SearchFlags();

}  // namespace qm::platform::internal
