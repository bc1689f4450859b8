// Fuzz target for header values and download names (libFuzzer):
//   clang++ -std=c++2b -fsanitize=fuzzer,address,undefined -Isrc fuzz/mime_fuzz.cc \
//     src/filetools/mime.cc src/filetools/file_name.cc src/base/utf8.cc src/base/error.cc
//   ./a.out -max_len=512 fuzz/corpus/mime
// The input is read as a Content-Type and as a Content-Disposition value.
// Whatever the bytes: a media type is "application/octet-stream" or a
// lower-case token "/" token; a disposition name has no white space at
// its edges (bytes that are not UTF-8 may stay in a plain value, for the
// files folder's safe names to replace); parsing twice gives the same
// result; and the wanted file name follows its rules, one of them that an
// extension the name already carries (in any case or other spelling) is
// not doubled.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "base/utf8.h"
#include "filetools/file_name.h"
#include "filetools/mime.h"

namespace {

using qm::filetools::tokenChar;

bool lowerToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!tokenChar(c) || (c >= 'A' && c <= 'Z')) return false;
  }
  return true;
}

void checkParse(std::string_view value, qm::filetools::TypeForm form) {
  auto a = qm::filetools::parseMediaValue(value, form);
  auto b = qm::filetools::parseMediaValue(value, form);
  if (a.ok() != b.ok()) std::abort();
  if (!a.ok()) return;
  if (a->type != b->type || a->params != b->params) std::abort();
  std::string_view type = a->type;
  if (form == qm::filetools::TypeForm::kMediaType) {
    size_t slash = type.find('/');
    if (slash == std::string_view::npos) std::abort();
    if (!lowerToken(type.substr(0, slash)) || !lowerToken(type.substr(slash + 1))) std::abort();
  } else if (!lowerToken(type)) {
    std::abort();
  }
  for (const auto& [name, v] : a->params) {
    if (!lowerToken(name)) std::abort();
  }
}

std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// Whether `name` already ends with the extension `ext` (with its dot) in
// any letter case or in its other spelling, with something before it.
bool carries(std::string_view name, std::string_view ext) {
  static const std::pair<std::string_view, std::string_view> kSame[] = {
      {".jpeg", ".jpg"}, {".tiff", ".tif"}, {".htm", ".html"}, {".mpeg", ".mpg"}, {".yaml", ".yml"}};
  std::string e = folded(ext);
  std::string n = folded(name);
  auto endsWith = [&](std::string_view tail) { return n.size() > tail.size() && n.ends_with(tail); };
  if (endsWith(e)) return true;
  for (const auto& [a, b] : kSame) {
    if ((e == a && endsWith(b)) || (e == b && endsWith(a))) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  checkParse(value, qm::filetools::TypeForm::kMediaType);
  checkParse(value, qm::filetools::TypeForm::kDisposition);

  std::string media = qm::filetools::mediaType(value);
  if (media != qm::filetools::mediaType(value)) std::abort();
  if (media != "application/octet-stream") {
    size_t slash = media.find('/');
    if (slash == std::string::npos) std::abort();
    if (!lowerToken(std::string_view(media).substr(0, slash)) ||
        !lowerToken(std::string_view(media).substr(slash + 1))) {
      std::abort();
    }
  }

  std::string name = qm::filetools::dispositionName(value);
  if (name != qm::filetools::dispositionName(value)) std::abort();
  if (qm::utf8::TrimSpace(name).size() != name.size()) std::abort();

  // The input's last dot-separated piece as the object's file_ext.
  std::string_view rawExt = value.substr(value.rfind('.') == std::string_view::npos ? 0 : value.rfind('.') + 1);
  std::string ext = qm::filetools::fileExtAllowed(rawExt) ? "." + std::string(rawExt) : "";
  std::string_view objectName = value.substr(0, size / 2);
  std::string wanted = qm::filetools::fileName(name, objectName, ext, media, "id");
  std::string base = objectName.empty() ? "id" : std::string(objectName);
  std::string added = ext.empty() ? std::string(qm::filetools::mediaExtension(media)) : ext;
  if (!name.empty()) {
    if (wanted != name) std::abort();
  } else if (added.empty()) {
    if (wanted != base) std::abort();
  } else if (wanted != (carries(base, added) ? base : base + added)) {
    std::abort();
  }
  return 0;
}
