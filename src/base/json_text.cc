/*
 * Checks, walks, decodes and rewrites JSON held in a string_view, without building a tree. Grammar
 * and the Scan functions test each token, while the Skip functions only find where a token or
 * value ends and count on valid text. Valid and ValidObject check UTF-8 before the grammar, since
 * the grammar scan ignores encoding. Elements and AppendCompact validate and then go over the text
 * again with the Skip functions; CompactTo and WalkObject leave validation to the caller. Raw
 * names, values and elements are views into the caller's text, which must outlive them.
 */
#include "base/json_text.h"

#include <cstring>

#include "base/utf8.h"

namespace qm::json {
namespace {

// Index just past the string token that starts at s[i] (a quote), or npos.
size_t SkipString(std::string_view s, size_t i) {
  const char* p = s.data();
  size_t n = s.size();
  ++i;
  while (i < n) {
    const void* hit = std::memchr(p + i, '"', n - i);
    if (!hit) return std::string_view::npos;
    size_t q = static_cast<const char*>(hit) - p;
    // Count the backslashes right before the quote: an odd count escapes it.
    size_t back = q;
    while (back > i && p[back - 1] == '\\') --back;
    // With two backslashes before the quote they pair up and the quote closes the string; with one
    // or three, the last backslash escapes the quote.
    if ((q - back) % 2 == 0) return q + 1;
    // Starting after the escaped quote also bounds the next backward count, which stops at i, so
    // no backslash is counted twice.
    i = q + 1;
  }
  return std::string_view::npos;
}

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// Index just past the value that starts at s[i], for valid JSON.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    // Braces and brackets share one counter, as valid text pairs them properly. The first pass
    // sees the opening character and raises depth to 1, so the decrement below never starts from
    // zero. For [1,{"a":2}] depth goes 1, 2, 1, 0.
    size_t depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = SkipString(s, i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  // A number or literal ends at the first delimiter, unchecked. When s[i] is itself a delimiter
  // the result is i, an empty value, which WalkObject and Elements refuse.
  return i;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Hex4(std::string_view s, size_t i, char32_t* out) {
  if (i + 4 > s.size()) return false;
  char32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = HexValue(s[i + k]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<char32_t>(h);
  }
  *out = v;
  return true;
}

}  // namespace

size_t StringTokenEnd(std::string_view text, size_t i) { return SkipString(text, i); }

std::string_view TrimJSONSpace(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && IsSpace(s[a])) ++a;
  while (b > a && IsSpace(s[b - 1])) --b;
  return s.substr(a, b - a);
}

namespace {

// Index just past a well-formed string token starting at s[i], or npos.
size_t ScanString(std::string_view s, size_t i) {
  const char* p = s.data();
  size_t n = s.size();
  ++i;
  for (;;) {
    i = SkipPlainBlocks(p, i, n);
    if (i >= n) return std::string_view::npos;
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"') return i + 1;
    // Control bytes must be escaped in JSON. Bytes from 0x80 up pass, since the caller checks the
    // encoding.
    if (c < 0x20) return std::string_view::npos;
    if (c != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= n) return std::string_view::npos;
    char e = p[i + 1];
    if (e == 'u') {
      char32_t ignored;
      if (!Hex4(s, i + 2, &ignored)) return std::string_view::npos;
      i += 6;
    } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
               e == 't') {
      i += 2;
    } else {
      return std::string_view::npos;
    }
  }
}

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t ScanNumber(std::string_view s, size_t i) {
  size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i >= n) return std::string_view::npos;
  // A leading zero stands alone: for 01 the scan stops after the 0, and Grammar, when it wants a
  // single value, then fails on the 1.
  if (s[i] == '0') {
    ++i;
  } else if (s[i] >= '1' && s[i] <= '9') {
    while (i < n && IsDigit(s[i])) ++i;
  } else {
    return std::string_view::npos;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(s[i])) return std::string_view::npos;
    while (i < n && IsDigit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i >= n || !IsDigit(s[i])) return std::string_view::npos;
    while (i < n && IsDigit(s[i])) ++i;
  }
  return i;
}

// substr clamps the length, so a word cut short, such as tru, compares unequal instead of reading
// past the end. i must not exceed s.size(), or substr throws.
size_t ScanLiteral(std::string_view s, size_t i, std::string_view word) {
  return s.substr(i, word.size()) == word ? i + word.size() : std::string_view::npos;
}

using MemberFn = std::function<void(std::string_view, std::string_view)>;

// The grammar check. When `member` is set and the value is an object, it is
// called with each top-level member's raw name token and raw value.
bool Grammar(std::string_view s, const MemberFn* member,
             const std::function<void(std::string_view)>* on_string = nullptr, bool many = false) {
  constexpr size_t npos = std::string_view::npos;
  // Nesting is kept in this string rather than in recursive calls, so deep input does not use up
  // the call stack.
  std::string stack;  // '{' or '[' per open container
  size_t n = s.size();
  size_t i = SkipSpace(s, 0);
  // kValue expects a value at s[i], kKey a member name, and kAfter stands just past a finished
  // value. The first two need white space skipped beforehand; kAfter skips it itself, because it
  // first needs the exact end of the value.
  enum { kValue, kKey, kAfter } state = kValue;
  bool pending = false;  // a top-level member's value is being scanned
  size_t name_at = 0, name_end = 0, value_at = 0;
  for (;;) {
    if (state == kValue) {
      if (i >= n) return false;
      char c = s[i];
      if (c == '{' || c == '[') {
        i = SkipSpace(s, i + 1);
        // An empty container is finished here without a push. That lets kKey and kValue insist on
        // content, so a trailing comma fails: in [1,] the ] reaches ScanNumber, which returns
        // npos.
        if (i < n && s[i] == (c == '{' ? '}' : ']')) {
          ++i;
          state = kAfter;
        } else {
          stack.push_back(c);
          state = c == '{' ? kKey : kValue;
        }
        continue;
      }
      if (c == '"') {
        size_t at = i;
        i = ScanString(s, i);
        if (on_string && i != npos) (*on_string)(s.substr(at, i - at));
      } else if (c == 't') {
        i = ScanLiteral(s, i, "true");
      } else if (c == 'f') {
        i = ScanLiteral(s, i, "false");
      } else if (c == 'n') {
        i = ScanLiteral(s, i, "null");
      } else {
        i = ScanNumber(s, i);
      }
      if (i == npos) return false;
      state = kAfter;
    } else if (state == kKey) {
      if (i >= n || s[i] != '"') return false;
      size_t at = i;
      i = ScanString(s, i);
      if (i == npos) return false;
      if (on_string) (*on_string)(s.substr(at, i - at));
      if (stack.size() == 1) {
        name_at = at;
        name_end = i;
      }
      i = SkipSpace(s, i);
      if (i >= n || s[i] != ':') return false;
      i = SkipSpace(s, i + 1);
      if (member && stack.size() == 1) {
        pending = true;
        value_at = i;
      }
      state = kValue;
    } else {
      // A nested container keeps the stack above 1 while it is scanned, so the size is 1 again
      // only once the whole value has ended. This must run before white space is skipped, while i
      // still marks that end.
      if (pending && stack.size() == 1) {
        (*member)(s.substr(name_at, name_end - name_at), s.substr(value_at, i - value_at));
        pending = false;
      }
      i = SkipSpace(s, i);
      if (stack.empty()) {
        if (i == n) return true;
        if (!many) return false;
        state = kValue;
        continue;
      }
      if (i >= n) return false;
      char c = s[i];
      if (c == ',') {
        i = SkipSpace(s, i + 1);
        state = stack.back() == '{' ? kKey : kValue;
      } else if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
        stack.pop_back();
        ++i;
      } else {
        return false;
      }
    }
  }
}

}  // namespace

bool Valid(std::string_view text) {
  return utf8::Valid(text) && Grammar(text, nullptr);
}

std::optional<std::vector<std::pair<std::string, std::string_view>>> Members(std::string_view text) {
  std::vector<std::pair<std::string, std::string_view>> out;
  // The callback cannot stop the scan, so a name that does not decode is remembered here and voids
  // the whole result at the end.
  bool names_ok = true;
  bool ok = ValidObject(text, [&](std::string_view name, std::string_view value) {
    std::optional<std::string> decoded = DecodeString(name);
    if (!decoded) {
      names_ok = false;
      return;
    }
    out.emplace_back(std::move(*decoded), value);
  });
  if (!ok || !names_ok) return std::nullopt;
  return out;
}

std::optional<std::string> StringMember(std::string_view text, std::string_view name) {
  auto members = Members(text);
  if (!members) return std::nullopt;
  std::optional<std::string_view> raw;
  for (auto& [n, v] : *members) {
    if (n == name) raw = v;
  }
  if (!raw || raw->empty() || raw->front() != '"') return std::nullopt;
  return DecodeString(*raw);
}

bool ScanValues(std::string_view text, const std::function<void(std::string_view)>& on_string) {
  if (utf8::Valid(text)) {
    // Grammar wants at least one value, so text that is empty or all white space is settled here.
    if (SkipSpace(text, 0) == text.size()) return true;
    return Grammar(text, nullptr, &on_string, /*many=*/true);
  }
  // A byte that is not UTF-8 is a tokenising error where it stands: the
  // tokens that end before it were read all the same.
  size_t bad = 0;
  for (char32_t r; bad < text.size();) {
    size_t n = utf8::Decode(text, bad, &r);
    // A genuine U+FFFD in the text also decodes to kReplacement but takes three bytes, so only a
    // length of 1 marks an invalid byte.
    if (r == utf8::kReplacement && n == 1) break;
    bad += n;
  }
  std::string_view before = text.substr(0, bad);
  if (SkipSpace(before, 0) != before.size()) (void)Grammar(before, nullptr, &on_string, /*many=*/true);
  return false;
}

bool ValidObject(std::string_view text, const MemberFn& member) {
  std::string_view t = TrimJSONSpace(text);
  // This test and the UTF-8 check both come before Grammar, so `member` is not called for a
  // non-object or badly encoded text; it may have been called before a later grammar error.
  if (t.empty() || t[0] != '{') return false;
  return utf8::Valid(text) && Grammar(text, &member);
}

bool WalkObject(std::string_view s,
                const std::function<void(std::string_view, std::string_view)>& member) {
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return false;
  i = SkipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return true;
  while (i < s.size()) {
    if (s[i] != '"') return false;
    size_t name_end = SkipString(s, i);
    if (name_end == std::string_view::npos) return false;
    std::string_view name = s.substr(i, name_end - i);
    i = SkipSpace(s, name_end);
    if (i >= s.size() || s[i] != ':') return false;
    i = SkipSpace(s, i + 1);
    size_t value_end = SkipValue(s, i);
    if (value_end == std::string_view::npos || value_end == i) return false;
    member(name, s.substr(i, value_end - i));
    i = SkipSpace(s, value_end);
    if (i >= s.size()) return false;
    if (s[i] == '}') return true;
    if (s[i] != ',') return false;
    // The loop demands a quote after a comma, so {"a":1,} returns false, but only after `member`
    // was called for a.
    i = SkipSpace(s, i + 1);
  }
  return false;
}

std::optional<std::string> DecodeString(std::string_view t) {
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::nullopt;
  std::string out;
  out.reserve(t.size() - 2);
  size_t end = t.size() - 1;
  for (size_t i = 1; i < end;) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    if (c == '"' || c < 0x20) return std::nullopt;
    if (c != '\\') {
      size_t run = i;
      while (run < end && t[run] != '\\' && t[run] != '"' && static_cast<unsigned char>(t[run]) >= 0x20) ++run;
      // Invalid UTF-8 is replaced rune by rune, as a decoder of text would.
      std::string_view chunk = t.substr(i, run - i);
      size_t ascii = 0;
      while (ascii < chunk.size() && static_cast<unsigned char>(chunk[ascii]) < 0x80) ++ascii;
      out.append(chunk.substr(0, ascii));
      for (size_t k = ascii; k < chunk.size();) {
        char32_t r;
        size_t n = utf8::Decode(chunk, k, &r);
        if (r == utf8::kReplacement && n == 1) {
          utf8::Append(out, r);
        } else {
          out.append(chunk.substr(k, n));
        }
        k += n;
      }
      i = run;
      continue;
    }
    // The backslash stands right before the final quote, so that quote is escaped and the token
    // has no real end.
    if (i + 1 >= end) return std::nullopt;
    char e = t[i + 1];
    i += 2;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t r;
        // The read may reach the closing quote, which is no hex digit, so an escape with too few
        // digits fails.
        if (!Hex4(t, i, &r)) return std::nullopt;
        i += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          char32_t lo;
          if (i + 6 <= end && t[i] == '\\' && t[i + 1] == 'u' && Hex4(t, i + 2, &lo) && lo >= 0xDC00 &&
              lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            r = utf8::kReplacement;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = utf8::kReplacement;
        }
        utf8::Append(out, r);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

namespace {

// Appends a string token, escaping what HTML and JavaScript treat specially.
void AppendHTMLSafe(std::string& out, std::string_view token) {
  // `from` marks the first byte not yet copied; plain stretches are appended in one piece when a
  // replacement or the end comes.
  size_t from = 0;
  for (size_t i = 0; i < token.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(token[i]);
    std::string_view repl;
    size_t len = 1;
    if (c == '<') {
      repl = "\\u003c";
    } else if (c == '>') {
      repl = "\\u003e";
    } else if (c == '&') {
      repl = "\\u0026";
    } else if (c == 0xE2 && i + 2 < token.size() && static_cast<unsigned char>(token[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(token[i + 2]) & 0xFE) == 0xA8) {
      repl = static_cast<unsigned char>(token[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      len = 3;
    } else {
      continue;
    }
    out.append(token.substr(from, i - from));
    out.append(repl);
    i += len - 1;
    from = i + 1;
  }
  out.append(token.substr(from));
}

}  // namespace

bool AppendCompact(std::string& out, std::string_view raw, bool escape_html) {
  // Validating before the first write keeps `out` unchanged on failure, and ensures that
  // SkipString below finds a closing quote.
  if (!Valid(raw)) return false;
  out.reserve(out.size() + raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c == '"') {
      size_t end = SkipString(raw, i);
      if (escape_html) {
        AppendHTMLSafe(out, raw.substr(i, end - i));
      } else {
        out.append(raw.substr(i, end - i));
      }
      i = end;
    } else {
      if (!IsSpace(c)) out.push_back(c);
      ++i;
    }
  }
  return true;
}

size_t CompactTo(char* dest, std::string_view valid) {
  const char* src = valid.data();
  size_t n = valid.size();
  size_t w = 0;
  size_t i = 0;
  while (i < n) {
    char c = src[i];
    if (c == '"') {
      size_t end = SkipString(valid, i);
      if (end == std::string_view::npos) end = n;
      // w never passes i, so with `dest` at or before the source no write reaches bytes still to
      // be read. The ranges may overlap, hence memmove; the copy is skipped while source and
      // target are the same place.
      if (dest + w != src + i) std::memmove(dest + w, src + i, end - i);
      w += end - i;
      i = end;
    } else {
      if (!IsSpace(c)) dest[w++] = c;
      ++i;
    }
  }
  return w;
}

std::optional<std::vector<std::string_view>> Elements(std::string_view text) {
  if (!Valid(text)) return std::nullopt;
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  std::vector<std::string_view> out;
  i = SkipSpace(text, i + 1);
  if (i < text.size() && text[i] == ']') return out;
  while (i < text.size()) {
    size_t end = SkipValue(text, i);
    if (end == std::string_view::npos || end == i) return std::nullopt;
    out.push_back(text.substr(i, end - i));
    i = SkipSpace(text, end);
    if (i >= text.size()) return std::nullopt;
    if (text[i] == ']') return out;
    if (text[i] != ',') return std::nullopt;
    i = SkipSpace(text, i + 1);
  }
  return std::nullopt;
}

void AppendString(std::string& out, std::string_view text, bool escape_html) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' &&
        !(escape_html && (c == '<' || c == '>' || c == '&'))) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      ++i;
      continue;
    }
    char32_t r;
    size_t n = utf8::Decode(text, i, &r);
    // An invalid byte is written as an escape, whereas a genuine U+FFFD takes the last branch and
    // keeps its own bytes.
    if (r == utf8::kReplacement && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace qm::json
