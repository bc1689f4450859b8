// Fuzz target for header values and download names (libFuzzer):
//   clang++ -std=c++2b -fsanitize=fuzzer,address,undefined -Isrc fuzz/mime_fuzz.cc \
//     src/filetools/mime.cc src/filetools/file_name.cc src/base/utf8.cc src/base/error.cc
//   ./a.out -max_len=512 fuzz/corpus/mime
// The input is read as a Content-Type and as a Content-Disposition value.
// Whatever the bytes: a media type is "application/octet-stream" or a
// lower-case token "/" token; a disposition name is valid UTF-8 without
// white space at its edges; parsing twice gives the same result; and the
// wanted file name follows its rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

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

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = qm::utf8::Decode(s, i, &r);
    if (r == qm::utf8::kReplacement && n == 1) return false;
    i += n;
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
  if (!validUTF8(name) || qm::utf8::TrimSpace(name).size() != name.size()) std::abort();

  // The input's last dot-separated piece as the object's file_ext.
  std::string_view rawExt = value.substr(value.rfind('.') == std::string_view::npos ? 0 : value.rfind('.') + 1);
  std::string ext = qm::filetools::fileExtAllowed(rawExt) ? "." + std::string(rawExt) : "";
  std::string_view objectName = value.substr(0, size / 2);
  std::string wanted = qm::filetools::fileName(name, objectName, ext, media, "id");
  std::string base = objectName.empty() ? "id" : std::string(objectName);
  std::string_view tableExt = qm::filetools::mediaExtension(media);
  if (!name.empty()) {
    if (wanted != name) std::abort();
  } else if (!ext.empty()) {
    if (wanted != base + ext) std::abort();
  } else if (wanted != base && (tableExt.empty() || wanted != base + std::string(tableExt))) {
    std::abort();
  }
  return 0;
}
