#include "filetools/file_name.h"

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

// Whether `s` ends with the lower-case ASCII `suffix`, ignoring letter case.
bool endsWithFold(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  s = s.substr(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != suffix[i]) return false;
  }
  return true;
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
  if (!objectExt.empty()) return name.append(objectExt);
  std::string_view ext = mediaExtension(mediaType);
  if (!ext.empty() && !endsWithFold(name, ext)) name.append(ext);
  return name;
}

}  // namespace qm::filetools
