// Names for downloaded files: safe on every common file system, at most 245
// bytes and 120 UTF-16 units, so that a publishing suffix still fits in 255.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::files {

// A name made from what the app proposed; never fails, never empty.
std::string SafeName(std::string_view name);

// SafeName of `name` that does not contain `hidden` (the connection's key;
// empty for none). Each occurrence becomes "redacted", before the name is
// made safe (so no altered copy of it stays) and again for as long as
// making it safe or replacing brings it back, a few rounds at most. When
// that does not get there, the name is "download" with the name's
// extension, or the first of "download", "_" with the extension and "_"
// that does not contain `hidden`.
std::string ScreenedName(std::string_view name, std::string_view hidden);

// The names publishing tries for the safe name `safe`, in order: the name
// itself, "stem (2).ext" to "stem (100).ext", and "stem-<tail>.ext" when
// `tail` is not empty. Names that contain `hidden` (when not empty) are
// left out.
std::vector<std::string> candidateNames(std::string_view safe, std::string_view tail, std::string_view hidden);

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
