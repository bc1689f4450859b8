#include "filesfolder/upload.h"

#include <cerrno>

#include <fcntl.h>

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
