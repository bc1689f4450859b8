/*
 * Works on the text of a path alone, so symbolic links play no part in any answer. cleanPath
 * splits at slashes and keeps a stack of views into its argument. joinPath and dirOf rely on it to
 * tidy what they build or cut, while baseOf and hasDotDotPiece read the text as given.
 */
#include "base/paths.h"

#include <vector>

namespace qm {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(i, end - i);
    i = end + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // A kept ".." cannot be cancelled by the next one: "a/../.." leaves "..", and "../../a"
      // stays whole.
      if (!pieces.empty() && pieces.back() != "..") {
        pieces.pop_back();
      } else if (!rooted) {
        pieces.push_back(piece);
      }
      continue;
    }
    pieces.push_back(piece);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < pieces.size(); ++k) {
    if (k > 0) out += '/';
    out += pieces[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  std::string joined(a);
  // A rooted `b` still lands under `a`: "/a" and "/b" give "/a/b".
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash stays in the cut, so "/a" gives "/" and not ".".
  return cleanPath(path.substr(0, slash + 1));
}

std::string baseOf(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool hasDotDotPiece(std::string_view p) {
  size_t i = 0;
  for (;;) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    if (j == p.size()) return false;
    i = j + 1;
  }
}

}  // namespace qm
