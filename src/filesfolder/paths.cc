#include "filesfolder/paths.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/platform/folder.h"

namespace qm::files {

std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string piece = p.substr(i, j - i);
    i = j + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(std::move(piece));
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) r += '/';
    r += out[k];
  }
  return r.empty() ? "." : r;
}

std::string parentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(p.substr(0, slash + 1));
}

std::string baseOf(const std::string& p) {
  if (p.empty()) return ".";
  size_t end = p.size();
  while (end > 0 && p[end - 1] == '/') --end;
  if (end == 0) return "/";
  size_t slash = p.rfind('/', end - 1);
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  return p.substr(start, end - start);
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b.empty() ? std::string() : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(a + "/" + b);
}

Result<std::string> resolveLinks(const std::string& p) {
  if (p.find('\0') != std::string::npos) return platform::Errno("realpath", EINVAL);
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return platform::Errno("realpath " + p, errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace qm::files
