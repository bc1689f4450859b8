// Helpers of the upload source lookup that stand on their own.
#pragma once

#include <string>
#include <string_view>

namespace qm::files {

// Whether a path is absolute in any common notation: "/x", "\x", "~/x",
// or a drive letter ("C:x").
bool absolute(std::string_view p);

// How a path from the assistant is shown in messages: invalid UTF-8 as "?",
// control characters as blanks, at most 120 characters and then "…".
// Call it qualified: on a std::string, argument lookup also finds
// std::quoted.
std::string quoted(std::string_view p);

}  // namespace qm::files
