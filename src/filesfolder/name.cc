#include "filesfolder/name.h"

#include <cerrno>

#include <unistd.h>

#include "base/platform/folder.h"
#include "base/platform/storage.h"
#include "base/utf8.h"

namespace qm::files {
namespace {

constexpr size_t kMostBytes = 245;
constexpr size_t kMostUnits = 120;

// unsafeRune for the ASCII range, as a table.
struct AsciiUnsafe {
  bool unsafe[128] = {};
  constexpr AsciiUnsafe() {
    for (int c = 0; c < 0x20; ++c) unsafe[c] = true;
    unsafe[0x7F] = true;
    for (char c : {'<', '>', ':', '"', '/', '\\', '|', '?', '*'}) unsafe[static_cast<int>(c)] = true;
  }
};
constexpr AsciiUnsafe kAsciiUnsafe;

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != b[i]) return false;
  }
  return true;
}

// Decodes the rune before `end` (which lies on a rune boundary).
size_t decodeLast(std::string_view s, size_t end, char32_t* r) {
  size_t back = end - 1;
  size_t limit = end >= 4 ? end - 4 : 0;
  while (back > limit && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
  size_t n = utf8::Decode(s, back, r);
  if (back + n != end) {
    back = end - 1;
    n = utf8::Decode(s, back, r);
  }
  return n;
}

std::string_view trimEdges(std::string_view s, bool front) {
  size_t start = 0;
  if (front) {
    while (start < s.size()) {
      char32_t r;
      size_t n = utf8::Decode(s, start, &r);
      if (!trimEdge(r)) break;
      start += n;
    }
  }
  size_t end = s.size();
  while (end > start) {
    char32_t r;
    size_t n = decodeLast(s, end, &r);
    if (!trimEdge(r)) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

}  // namespace

bool unsafeRune(char32_t r) {
  if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
  switch (r) {
    case utf8::kReplacement:
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
    case 0xFEFF:
      return true;
    default:
      return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
  }
}

bool trimEdge(char32_t r) { return r == '.' || utf8::IsSpace(r); }

std::string_view extensionOf(std::string_view name) {
  size_t at = name.find_last_of("./");
  if (at == std::string_view::npos || name[at] != '.' || at == 0) return {};
  std::string_view ext = name.substr(at);
  if (ext.size() < 2 || ext.size() > 17) return {};
  for (size_t i = 1; i < ext.size(); ++i) {
    if (!asciiAlnum(ext[i])) return {};
  }
  return ext;
}

std::string_view shorten(std::string_view s, size_t most_bytes, size_t most_units) {
  size_t bytes = 0, units = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r = static_cast<unsigned char>(s[i]);
    size_t n = r < 0x80 ? 1 : utf8::Decode(s, i, &r);
    bytes += n;
    units += r > 0xFFFF ? 2 : 1;
    if (bytes > most_bytes || units > most_units) return s.substr(0, i);
    i += n;
  }
  return s;
}

bool reservedName(std::string_view s) {
  static constexpr std::string_view kPlain[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (std::string_view w : kPlain) {
    if (equalFold(s, w)) return true;
  }
  if (s.size() < 4) return false;
  std::string_view head = s.substr(0, 3);
  if (!equalFold(head, "com") && !equalFold(head, "lpt")) return false;
  std::string_view tail = s.substr(3);
  if (tail.size() == 1) return tail[0] >= '0' && tail[0] <= '9';
  // Superscript one, two and three: U+00B9, U+00B2, U+00B3.
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";
}

namespace {

constexpr std::string_view kRedacted = "redacted";
// Rounds of replacing and making safe before ScreenedName falls back. A
// name the key is woven into (key "d-abc" in "d-abc-abc-abc.txt") takes a
// round for each strand.
constexpr int kScreenRounds = 16;

bool holds(std::string_view s, std::string_view hidden) {
  return !hidden.empty() && s.find(hidden) != std::string_view::npos;
}

// One left-to-right pass; what the replacement and its neighbours spell is
// left to the next pass.
std::string replaceAll(std::string_view s, std::string_view what, std::string_view with) {
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  for (size_t at = s.find(what); at != std::string_view::npos; at = s.find(what, from)) {
    out.append(s.substr(from, at - from)).append(with);
    from = at + what.size();
  }
  out.append(s.substr(from));
  return out;
}

}  // namespace

std::string ScreenedName(std::string_view name, std::string_view hidden) {
  if (hidden.empty()) return SafeName(name);
  // When "redacted" holds the key, replacing only brings it back.
  if (!holds(kRedacted, hidden)) {
    std::string s(name);
    for (int round = 0; round < kScreenRounds; ++round) {
      if (holds(s, hidden)) s = replaceAll(s, hidden, kRedacted);
      s = SafeName(s);
      if (!holds(s, hidden)) return s;
    }
  }
  std::string ext(extensionOf(SafeName(name)));
  for (std::string fallback : {"download" + ext, std::string("download"), "_" + ext}) {
    if (!holds(fallback, hidden)) return fallback;
  }
  // Here `hidden` is part of "download", so holds only its letters, and
  // cannot be in "_".
  return "_";
}

std::vector<std::string> candidateNames(std::string_view safe, std::string_view tail, std::string_view hidden) {
  std::string_view ext = extensionOf(safe);
  std::string stem(safe.substr(0, safe.size() - ext.size()));
  std::vector<std::string> out;
  out.reserve(101);
  auto add = [&](std::string candidate) {
    if (!holds(candidate, hidden)) out.push_back(std::move(candidate));
  };
  add(std::string(safe));
  for (int n = 2; n <= 100; ++n) add(stem + " (" + std::to_string(n) + ")" + std::string(ext));
  if (!tail.empty()) add(stem + "-" + std::string(tail) + std::string(ext));
  return out;
}

std::string SafeName(std::string_view name) {
  // Each run of invalid UTF-8 becomes "_", an ordinary character that ends
  // any run of unsafe characters; each run of unsafe characters becomes one
  // "_". (One pass doing what replacing the invalid runs first and the
  // unsafe runs second would do.)
  std::string safe;
  safe.reserve(name.size());
  bool in_unsafe = false;
  size_t pending = 0;  // start of the safe bytes not yet copied
  auto mark = [&](size_t at, size_t resume, bool unsafe) {
    safe.append(name.data() + pending, at - pending);
    if (!(unsafe && in_unsafe)) safe.push_back('_');
    in_unsafe = unsafe;
    pending = resume;
  };
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (kAsciiUnsafe.unsafe[c]) {
        mark(i, i + 1, true);
      } else {
        in_unsafe = false;
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t n = utf8::Decode(name, i, &r);
    if (r == utf8::kReplacement && n == 1) {
      size_t end = i + 1;
      while (end < name.size() && utf8::Decode(name, end, &r) == 1 && r == utf8::kReplacement) ++end;
      mark(i, end, false);
      i = end;
      continue;
    }
    if (unsafeRune(r)) {
      mark(i, i + n, true);
    } else {
      in_unsafe = false;
    }
    i += n;
  }
  safe.append(name.data() + pending, name.size() - pending);
  std::string_view trimmed = trimEdges(safe, true);
  std::string_view ext = extensionOf(trimmed);
  std::string_view stem = trimmed.substr(0, trimmed.size() - ext.size());
  stem = trimEdges(shorten(stem, kMostBytes - ext.size(), kMostUnits - ext.size()), false);
  if (ext.empty()) {
    // A cut can end in what reads as an extension ("name .p" from "name
    // .pdf-1"); it is one, and the stem before it is trimmed, so that the
    // name comes out of SafeName unchanged.
    ext = extensionOf(stem);
    stem = trimEdges(stem.substr(0, stem.size() - ext.size()), false);
  }
  std::string out;
  if (stem.empty()) {
    out = "download";
  } else {
    size_t dot = stem.find('.');
    std::string_view first = utf8::TrimSpace(dot == std::string_view::npos ? stem : stem.substr(0, dot));
    out = reservedName(first) ? "download" : std::string(stem);
  }
  out.append(ext);
  return out;
}

Result<std::string> randomHex(size_t count) {
  std::string bytes(count, '\0');
  if (Error e = platform::RandomBytes(bytes.data(), count)) return e;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace qm::files
