#include "filetools/file_name.h"

#include <utility>

namespace qm::filetools {
namespace {

struct MediaExtension {
  std::string_view type;
  std::string_view ext;
};

constexpr MediaExtension kMediaExtensions[] = {
    {"application/json", ".json"}, {"application/pdf", ".pdf"}, {"application/zip", ".zip"},
    {"audio/mpeg", ".mp3"},        {"image/gif", ".gif"},       {"image/jpeg", ".jpg"},
    {"image/png", ".png"},         {"image/svg+xml", ".svg"},   {"image/webp", ".webp"},
    {"text/csv", ".csv"},          {"text/html", ".html"},      {"text/markdown", ".md"},
    {"text/plain", ".txt"},        {"video/mp4", ".mp4"},
};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Two spellings of one extension, lower case, without dots. Short on
// purpose: only pairs in common use for the same type.
constexpr std::pair<std::string_view, std::string_view> kSpellings[] = {
    {"jpeg", "jpg"}, {"tiff", "tif"}, {"htm", "html"}, {"mpeg", "mpg"}, {"yaml", "yml"},
};

// Whether `name` ends with "." and `ext` (no dot), ignoring letter case,
// with something before the dot.
bool endsWithExt(std::string_view name, std::string_view ext) {
  if (name.size() < ext.size() + 2) return false;
  std::string_view tail = name.substr(name.size() - ext.size() - 1);
  if (tail[0] != '.') return false;
  for (size_t i = 0; i < ext.size(); ++i) {
    if (lower(tail[i + 1]) != lower(ext[i])) return false;
  }
  return true;
}

// Whether `name` already carries the extension `ext` (with its dot), in any
// letter case or in its other common spelling, so appending it would only
// double it ("photo.jpeg" and ".jpg").
bool carriesExt(std::string_view name, std::string_view ext) {
  ext.remove_prefix(1);
  if (endsWithExt(name, ext)) return true;
  std::string folded;
  for (char c : ext) folded.push_back(lower(c));
  for (const auto& [a, b] : kSpellings) {
    if (folded == a && endsWithExt(name, b)) return true;
    if (folded == b && endsWithExt(name, a)) return true;
  }
  return false;
}

}  // namespace

bool fileExtAllowed(std::string_view ext) {
  if (ext.empty() || ext.size() > 16) return false;
  for (char c : ext) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

std::string_view mediaExtension(std::string_view mediaType) {
  for (const MediaExtension& row : kMediaExtensions) {
    if (row.type == mediaType) return row.ext;
  }
  return {};
}

std::string fileName(std::string_view disposition, std::string_view objectName, std::string_view objectExt,
                     std::string_view mediaType, std::string_view fileID) {
  if (!disposition.empty()) return std::string(disposition);
  std::string name(objectName.empty() ? fileID : objectName);
  std::string_view ext = objectExt.empty() ? mediaExtension(mediaType) : objectExt;
  if (!ext.empty() && !carriesExt(name, ext)) name.append(ext);
  return name;
}

}  // namespace qm::filetools
