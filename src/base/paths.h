// Lexical path handling: the shortest equivalent spelling of a path, and
// joining and splitting that clean as they go. Nothing here touches the
// file system.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// Removes doubled separators, "." pieces, ".." pieces with the piece before
// them (and ".." right after the root), and a trailing separator. An empty
// path becomes ".".
std::string cleanPath(std::string_view path);

// `a` and `b` joined by a separator and cleaned; an empty `a` gives `b`
// cleaned (or "" when both are empty).
std::string joinPath(std::string_view a, std::string_view b);

// All but the last piece, cleaned ("." for a bare name, "/" for the root).
std::string dirOf(std::string_view path);

// The last piece after dropping trailing separators ("/" for the root, "."
// for an empty path).
std::string baseOf(std::string_view path);

// Whether any piece of `path` between separators is exactly "..".
bool hasDotDotPiece(std::string_view path);

}  // namespace qm
