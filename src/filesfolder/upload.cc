#include "filesfolder/upload.h"

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/format.h"
#include "base/utf8.h"
#include "filesfolder/dir.h"
#include "filesfolder/paths.h"

namespace qm::files {

bool absolute(std::string_view p) {
  if (p.empty()) return false;
  if (p[0] == '/' || p[0] == '\\' || p[0] == '~') return true;
  bool letter = (p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z');
  return letter && p.size() >= 2 && p[1] == ':';
}

std::string quoted(std::string_view p) {
  constexpr size_t kMostRunes = 120;
  std::string out;
  size_t runes = 0;
  bool in_invalid = false;
  for (size_t i = 0; i < p.size();) {
    char32_t r;
    size_t n = utf8::Decode(p, i, &r);
    bool invalid = r == utf8::kReplacement && n == 1;
    if (invalid && in_invalid) {
      i += n;
      continue;
    }
    in_invalid = invalid;
    if (runes == kMostRunes) {
      out += "\u2026";
      return out;
    }
    ++runes;
    if (invalid) {
      out.push_back('?');
    } else if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) {
      out.push_back(' ');
    } else {
      out.append(p.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

// Whether a path stays within the folder by its text alone.
bool local(const std::string& p) {
  if (p.empty() || p[0] == '/') return false;
  std::string clean = cleanPath(p);
  return clean != ".." && clean.compare(0, 3, "../") != 0;
}

std::vector<std::string> piecesOf(const std::string& clean) {
  std::vector<std::string> pieces;
  for (size_t from = 0; from <= clean.size();) {
    size_t slash = clean.find('/', from);
    if (slash == std::string::npos) slash = clean.size();
    pieces.push_back(clean.substr(from, slash - from));
    from = slash + 1;
  }
  return pieces;
}

// The text of the link `name` in the folder `at` (relative to `root`; empty
// for the root itself).
std::optional<std::string> readLink(const platform::Folder& root, const std::string& at, const std::string& name) {
  Result<platform::UniqueFd> dir = root.Open(at.empty() ? "." : at, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!dir.ok()) return std::nullopt;
  char buf[4096];
  ssize_t n = ::readlinkat(dir->get(), name.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) == sizeof buf) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Whether the handle could not reach the cleaned path `clean` because a
// link on the way has an absolute target. Follows the links before it by
// their text, as the handle would, and answers false when in doubt: when a
// link leads out, a piece cannot be examined, or there are too many links.
bool throughAbsoluteLink(const platform::Folder& root, const std::string& clean) {
  constexpr int kMostLinks = 40;
  std::vector<std::string> pieces = piecesOf(clean);
  std::string at;  // the real folders walked so far
  int links = 0;
  for (size_t i = 0; i + 1 < pieces.size();) {
    std::string next = at.empty() ? pieces[i] : at + "/" + pieces[i];
    Result<platform::FileStatus> st = root.Status(next);
    if (!st.ok()) return false;
    if (!st->IsLink()) {
      at = std::move(next);
      ++i;
      continue;
    }
    if (++links > kMostLinks) return false;
    std::optional<std::string> target = readLink(root, at, pieces[i]);
    if (!target) return false;
    if ((*target)[0] == '/') return true;
    // The link's text in place of its piece, from the top again: `at` holds
    // only real folders, so ".." in the text is taken lexically.
    std::string rest = at.empty() ? *target : at + "/" + *target;
    for (size_t j = i + 1; j < pieces.size(); ++j) rest += "/" + pieces[j];
    if (!local(rest)) return false;
    pieces = piecesOf(cleanPath(rest));
    at.clear();
    i = 0;
  }
  return false;
}

}  // namespace

Result<Upload> Dir::OpenUpload(const std::string& path) const {
  const std::string& folder = path_;
  if (utf8::TrimSpace(path).empty()) {
    return Refuse(Format("path must name a file in %s, relative to it", folder));
  }
  if (path.find('\0') != std::string::npos || absolute(path)) {
    return Refuse(Format("path must be relative to %s; got an absolute path. Ask the user to copy the file into %s.",
                         folder, folder));
  }
  std::string shown = files::quoted(path);
  if (hasDotDotPiece(path) || !local(path)) {
    return Refuse(Format("%s is outside %s. Ask the user to copy the file into %s.", shown, folder, folder));
  }
  std::string clean = cleanPath(path);
  Result<platform::FileStatus> st = root_->Status(clean);
  if (!st.ok()) {
    if (platform::ErrorCode(st.error()) == ENOENT) return Refuse(Format("there is no file %s in %s", shown, folder));
    if (throughAbsoluteLink(*root_, clean)) {
      // Refused even when the target lies inside: where an absolute target
      // leads depends on where the folder is.
      return Refuse(Format(
          "%s can't be reached inside %s: links with an absolute target are not followed. Ask the user to copy the "
          "file itself into %s.",
          shown, folder, folder));
    }
    return Refuse(Format(
        "%s can't be reached inside %s: links that lead out of it are not followed. Ask the user to copy the file "
        "itself into %s.",
        shown, folder, folder));
  }
  if (st->IsLink()) {
    return Refuse(Format("%s in %s is a link, which is not followed. Ask the user to copy the file itself into %s.",
                         shown, folder, folder));
  }
  if (!st->IsRegular()) return Refuse(Format("%s in %s is not a regular file", shown, folder));
  if (afterLstat) afterLstat();
  Result<platform::UniqueFd> file = root_->Open(clean, O_RDONLY | O_NONBLOCK);
  if (!file.ok()) return Refuse(Format("%s in %s can't be opened", shown, folder));
  Result<platform::FileStatus> now = platform::StatusOfFd(file->get());
  if (!now.ok() || !now->IsRegular() || !platform::SameFile(*now, *st)) {
    return Refuse(Format("%s in %s changed while it was being opened", shown, folder));
  }
  return Upload{std::move(*file), baseOf(clean)};
}

}  // namespace qm::files
