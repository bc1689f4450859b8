// Names for downloaded files: safe on every common file system, at most 245
// bytes and 120 UTF-16 units, so that a publishing suffix still fits in 255.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::files {

// A name made from what the app proposed; never fails, never empty.
std::string SafeName(std::string_view name);

// Characters replaced by "_": controls, U+FFFD, the nine characters that
// some file system refuses, bidirectional embeddings, overrides and
// isolates, and U+FEFF.
bool unsafeRune(char32_t r);
// Characters trimmed from a name's edges: Unicode white space and ".".
bool trimEdge(char32_t r);
// The extension of a name (a dot and 1 to 16 ASCII letters or digits, and
// not the whole name), or empty.
std::string_view extensionOf(std::string_view name);
// The longest prefix of s, in whole characters, of at most most_bytes UTF-8
// bytes and most_units UTF-16 units.
std::string_view shorten(std::string_view s, size_t most_bytes, size_t most_units);
// Whether a name is a reserved device name of Windows (CON, LPT¹, ...), in
// any letter case.
bool reservedName(std::string_view s);

// `count` bytes from the system's secure random source, as 2*count
// lowercase hexadecimal digits.
Result<std::string> randomHex(size_t count);

}  // namespace qm::files
