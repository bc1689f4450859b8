#include "filetools/mime.h"

#include <cstddef>
#include <limits>
#include <utility>

#include "base/utf8.h"

namespace qm::filetools {
namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

bool space(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view lowerB) {
  if (a.size() != lowerB.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lowerB[i]) return false;
  }
  return true;
}

// Text allowed inside a quoted string, and after a backslash there (the
// HTTP rules: no control characters but tab; bytes from 0x80 pass).
bool quotedText(char c) {
  auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7F);
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = utf8::Decode(s, i, &r);
    if (r == utf8::kReplacement && n == 1) return false;
    i += n;
  }
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a header value from left to right; never reads past its end.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool done() const { return i_ >= s_.size(); }
  bool at(char c) const { return !done() && s_[i_] == c; }
  void skipSpace() {
    while (!done() && space(s_[i_])) ++i_;
  }
  bool take(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  // The longest run of token characters here, possibly empty.
  std::string_view token() {
    size_t start = i_;
    while (!done() && tokenChar(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }
  // A quoted string starting here, with its backslash escapes undone;
  // nothing when it is unterminated or holds a control character.
  std::optional<std::string> quoted() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (!done()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (done()) break;
        c = s_[i_++];
      }
      if (!quotedText(c)) break;
      out.push_back(c);
    }
    return std::nullopt;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// A parameter as written.
struct RawParam {
  std::string value;  // quoting undone
  bool quoted = false;
};

// One piece of a continued parameter (name*N or name*N*).
struct Section {
  RawParam raw;
  bool encoded = false;
};

// The RFC 2231 forms seen for one parameter name.
struct Extended {
  std::optional<RawParam> single;      // name*
  std::map<size_t, Section> sections;  // name*N and name*N*, by N
  bool clash = false;                  // name*N and name*N* both given
};

// The section number of a name's suffix after its first "*" (and without a
// final "*"): "0" or a decimal without leading zeros. Numbers too large to
// matter come back as the largest size_t, which can only leave a gap.
std::optional<size_t> sectionNumber(std::string_view digits) {
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  size_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    size_t d = static_cast<size_t>(c - '0');
    if (n > (std::numeric_limits<size_t>::max() - d) / 10) {
      n = std::numeric_limits<size_t>::max();
    } else {
      n = n * 10 + d;
    }
  }
  return n;
}

// Undoes %XX escapes; nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

enum class Charset { kUnstated, kUTF8, kASCII, kLatin1 };

// Splits an initial encoded value charset'language'text. Nothing when the
// two quotes are missing or the charset is not one we decode (UTF-8,
// US-ASCII and ISO-8859-1, in any letter case; an empty charset is not
// decoded either).
std::optional<std::pair<Charset, std::string_view>> splitInitial(std::string_view value) {
  size_t first = value.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = value.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view charset = value.substr(0, first);
  Charset cs;
  if (equalFold(charset, "utf-8")) {
    cs = Charset::kUTF8;
  } else if (equalFold(charset, "us-ascii")) {
    cs = Charset::kASCII;
  } else if (equalFold(charset, "iso-8859-1")) {
    cs = Charset::kLatin1;
  } else {
    return std::nullopt;
  }
  return std::make_pair(cs, value.substr(second + 1));
}

// Whether decoded text is what its charset allows: valid UTF-8 always (the
// names made from it are text), and only ASCII for US-ASCII.
bool fitsCharset(std::string_view s, Charset cs) {
  if (cs == Charset::kASCII) {
    for (char c : s) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
  }
  return validUTF8(s);
}

// Decoded bytes of an encoded value in UTF-8: ISO-8859-1 bytes are the
// code points U+0000 to U+00FF; other charsets are UTF-8 already.
std::string toUTF8(std::string bytes, Charset cs) {
  if (cs != Charset::kLatin1) return bytes;
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out.push_back(c);
    } else {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

// name*=charset'language'text. Encoded values are tokens, never quoted.
std::optional<std::string> decodeSingle(const RawParam& p) {
  if (p.quoted) return std::nullopt;
  auto initial = splitInitial(p.value);
  if (!initial) return std::nullopt;
  auto text = percentDecode(initial->second);
  if (!text) return std::nullopt;
  std::string utf8 = toUTF8(std::move(*text), initial->first);
  if (!fitsCharset(utf8, initial->first)) return std::nullopt;
  return utf8;
}

// name*0, name*1, ... joined in order; encoded sections are percent-decoded
// and the first may state the charset. Every number from 0 up must be there.
std::optional<std::string> joinSections(const std::map<size_t, Section>& sections) {
  if (sections.empty() || sections.begin()->first != 0 || sections.rbegin()->first != sections.size() - 1) {
    return std::nullopt;
  }
  Charset cs = Charset::kUnstated;
  std::string out;
  for (const auto& [n, s] : sections) {
    if (!s.encoded) {
      out += s.raw.value;
      continue;
    }
    if (s.raw.quoted) return std::nullopt;
    std::string_view text = s.raw.value;
    if (n == 0) {
      auto initial = splitInitial(text);
      if (!initial) return std::nullopt;
      cs = initial->first;
      text = initial->second;
    }
    auto decoded = percentDecode(text);
    if (!decoded) return std::nullopt;
    out += toUTF8(std::move(*decoded), cs);
  }
  if (!fitsCharset(out, cs)) return std::nullopt;
  return out;
}

Error malformed(std::string_view what) { return Error::New("malformed header value: " + std::string(what)); }

}  // namespace

bool tokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

Result<MediaValue> parseMediaValue(std::string_view value, TypeForm form) {
  Scanner sc(value);
  sc.skipSpace();
  MediaValue out;
  out.type = lowered(sc.token());
  if (out.type.empty()) return malformed("no type");
  if (form == TypeForm::kMediaType) {
    if (!sc.take('/')) return malformed("no subtype");
    std::string_view subtype = sc.token();
    if (subtype.empty()) return malformed("no subtype");
    out.type += '/';
    out.type += lowered(subtype);
  }
  sc.skipSpace();

  std::map<std::string, RawParam> raw;
  while (!sc.done()) {
    if (!sc.take(';')) return malformed("text after the type or a parameter");
    sc.skipSpace();
    if (sc.done()) break;  // one trailing ";"
    std::string name = lowered(sc.token());
    if (name.empty()) return malformed("parameter without a name");
    sc.skipSpace();
    if (!sc.take('=')) return malformed("parameter without a value");
    sc.skipSpace();
    RawParam p;
    if (sc.at('"')) {
      auto q = sc.quoted();
      if (!q) return malformed("bad quoted string");
      p.value = std::move(*q);
      p.quoted = true;
    } else {
      p.value = std::string(sc.token());
      if (p.value.empty()) return malformed("parameter without a value");
    }
    if (!raw.emplace(std::move(name), std::move(p)).second) return malformed("parameter given twice");
    sc.skipSpace();
  }

  std::map<std::string, Extended> extended;
  for (auto& [name, p] : raw) {
    size_t star = name.find('*');
    if (star == std::string::npos || star == 0) {
      out.params[name] = p.value;
      continue;
    }
    std::string base = name.substr(0, star);
    std::string_view suffix = std::string_view(name).substr(star + 1);
    if (suffix.empty()) {
      extended[base].single = p;
      continue;
    }
    bool encoded = suffix.back() == '*';
    if (encoded) suffix.remove_suffix(1);
    std::optional<size_t> n = sectionNumber(suffix);
    if (!n) {
      // Not an RFC 2231 form (such as "a*01" or "a*b"): an ordinary name.
      out.params[name] = p.value;
      continue;
    }
    Extended& e = extended[base];
    if (!e.sections.emplace(*n, Section{p, encoded}).second) e.clash = true;
  }
  for (const auto& [base, e] : extended) {
    std::optional<std::string> v;
    if (e.single) v = decodeSingle(*e.single);
    if (!v && !e.clash) v = joinSections(e.sections);
    if (v) out.params[base] = std::move(*v);
  }
  return out;
}

std::string mediaType(std::optional<std::string_view> contentType) {
  if (!contentType) return std::string(kOctetStream);
  Result<MediaValue> v = parseMediaValue(*contentType, TypeForm::kMediaType);
  if (!v.ok()) return std::string(kOctetStream);
  return std::move(v->type);
}

std::string dispositionName(std::string_view value) {
  if (value.empty()) return {};
  Result<MediaValue> v = parseMediaValue(value, TypeForm::kDisposition);
  if (!v.ok()) return {};
  auto it = v->params.find("filename");
  if (it == v->params.end()) return {};
  // Bytes that are not UTF-8 stay: making the name safe turns each invalid
  // run into "_", which keeps the rest of a name the app meant.
  return std::string(utf8::TrimSpace(it->second));
}

}  // namespace qm::filetools
