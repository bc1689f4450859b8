// Fuzz target for the names downloads are saved under, SafeName (libFuzzer;
// built by fuzz/CMakeLists.txt, run by scripts/fuzz.sh):
//   build-fuzz/safe_name_fuzz -dict=fuzz/safe_name.dict fuzz/corpus/safe_name
// Whatever the proposed name, the result is never empty, valid UTF-8, at
// most 245 bytes and 120 UTF-16 units, holds no character that a file
// system or a reader could trip on (path separators, controls, the
// characters Windows refuses, U+FFFD, bidirectional controls, U+FEFF), has
// no white space or "." at either end, is not "." or "..", does not start
// with a Windows device name, and names itself: SafeName of the result is
// the result. A proposed name that is already such a name is kept as it is
// when it has no reason to change.
//
// The key never shows in a name: for short keys built from a piece of the
// proposed name and a piece of "redacted" (in either order, either piece
// possibly empty), no produced name contains the key, neither ScreenedName
// of the proposed name nor any of the candidates publishing would try for
// it; and ScreenedName gives a name with every property above.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "filesfolder/name.h"
#include "json_oracle.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

// Characters no saved name may hold, listed here rather than taken from
// unsafeRune so that a change there cannot loosen the check.
bool Forbidden(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return true;
  switch (r) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
    case 0xFFFD: case 0xFEFF:
      return true;
    default:
      return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
  }
}

bool EdgeRune(char32_t r) { return r == '.' || qm::utf8::IsSpace(r); }

// The piece before the first "." with white space trimmed, folded to lower
// case ASCII.
std::string FirstPiece(std::string_view name) {
  std::string_view first = qm::utf8::TrimSpace(name.substr(0, name.find('.')));
  std::string out;
  for (char c : first) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

bool DeviceName(std::string_view name) {
  std::string first = FirstPiece(name);
  for (std::string_view w : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
    if (first == w) return true;
  }
  if (first.size() < 4) return false;
  std::string_view head = std::string_view(first).substr(0, 3);
  std::string_view tail = std::string_view(first).substr(3);
  if (head != "com" && head != "lpt") return false;
  return (tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') || tail == "\xC2\xB9" || tail == "\xC2\xB2" ||
         tail == "\xC2\xB3";
}

// Checks one result of SafeName.
void CheckName(const std::string& name) {
  Require(!name.empty());
  Require(name.size() <= 245);
  Require(name != "." && name != "..");
  size_t units = 0;
  std::vector<char32_t> runes;
  for (size_t i = 0; i < name.size();) {
    char32_t r;
    size_t n = fuzzjson::Utf8Length(name, i, &r);
    Require(n != 0);
    Require(!Forbidden(r));
    runes.push_back(r);
    units += r > 0xFFFF ? 2 : 1;
    i += n;
  }
  Require(units <= 120);
  Require(!EdgeRune(runes.front()) && !EdgeRune(runes.back()));
  Require(!DeviceName(name));
}

// The key made of the bytes `sel` and `at`: up to 7 bytes of the proposed
// name from `at`, and up to 7 bytes of "redacted", in an order `sel` picks.
std::string KeyFrom(std::string_view proposed, uint8_t sel, uint8_t at) {
  constexpr std::string_view kRedacted = "redacted";
  size_t from_name = sel & 7;
  size_t from_redacted = (sel >> 3) & 7;
  std::string_view name_piece;
  if (!proposed.empty()) name_piece = proposed.substr(at % proposed.size(), from_name);
  std::string_view redacted_piece = kRedacted.substr((at >> 5) % kRedacted.size(), from_redacted);
  std::string key;
  if (sel & 0x40) {
    key.append(redacted_piece).append(name_piece);
  } else {
    key.append(name_piece).append(redacted_piece);
  }
  return key;
}

// Checks the screened name for `key`, and with `candidates` also every
// name publishing would try for it (costly under the fuzzer's tracing, so
// for one key of each input).
void CheckKeyStaysOut(std::string_view proposed, const std::string& key, bool candidates_too) {
  std::string name = qm::files::ScreenedName(proposed, key);
  CheckName(name);
  Require(qm::files::SafeName(name) == name);
  Require(name.find(key) == std::string::npos);
  if (!candidates_too) return;
  std::vector<std::string> candidates = qm::files::candidateNames(name, "0123abcd", key);
  Require(!candidates.empty() && candidates.front() == name);
  for (const std::string& c : candidates) {
    Require(c.find(key) == std::string::npos);
    Require(c.size() <= 255);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view proposed(reinterpret_cast<const char*>(data), size);
  std::string name = qm::files::SafeName(proposed);
  CheckName(name);
  Require(qm::files::SafeName(name) == name);
  Require(qm::files::SafeName(proposed) == name);
  Require(qm::files::ScreenedName(proposed, "") == name);

  // Keys chosen by the input's first and last bytes, and by a few in
  // between.
  for (size_t i = 0; i < 3 && i < size; ++i) {
    std::string key = KeyFrom(proposed, data[i], data[size - 1 - i]);
    if (!key.empty()) CheckKeyStaysOut(proposed, key, i == 0);
  }

  // A short name of plain characters, where every "." and space stands
  // between two of them, has nothing to trim, replace or avoid unless it
  // starts with a device name, and is kept as it is.
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  };
  bool plain = size > 0 && size <= 100 && !DeviceName(proposed);
  for (size_t i = 0; plain && i < size; ++i) {
    char c = proposed[i];
    plain = word(c) || ((c == '.' || c == ' ') && i > 0 && i + 1 < size && word(proposed[i - 1]) &&
                        word(proposed[i + 1]));
  }
  if (plain) Require(name == proposed);
  return 0;
}
