// A slow, obvious JSON reader for the fuzz targets to check the program's
// own JSON code against: plain recursive descent straight from the grammar,
// with its own UTF-8 check and its own string decoding, sharing no code with
// src/base/json_text.cc.
//
// Strings decode as a JSON decoder of text would: a surrogate pair of
// escapes becomes its character, a lone surrogate escape U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzjson {

enum class Kind { kNull, kTrue, kFalse, kNumber, kString, kArray, kObject };

struct Value {
  Kind kind = Kind::kNull;
  std::string raw;                  // numbers and strings: the token as written
  std::string text;                 // strings: the decoded text
  std::vector<std::string> names;   // objects: decoded member names, in order
  std::vector<Value> items;         // arrays: the items; objects: the values
};

// The length of the well-formed UTF-8 sequence at s[i], or 0 when the byte
// there starts none (overlong forms, surrogates and values past U+10FFFF are
// not well-formed).
inline size_t Utf8Length(std::string_view s, size_t i, char32_t* rune = nullptr) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  size_t n;
  char32_t r;
  if (c < 0x80) {
    if (rune) *rune = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (at(i + k) & 0x3F);
  }
  if ((n == 3 && r < 0x800) || (n == 4 && r < 0x10000) || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  if (rune) *rune = r;
  return n;
}

inline bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

inline void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// `s` with every byte that starts no well-formed sequence replaced by U+FFFD.
inline std::string Sanitized(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8Length(s, i);
    if (n == 0) {
      AppendUtf8(out, 0xFFFD);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

class Reader {
 public:
  // Texts nested deeper than `most_depth` fail with too_deep set.
  explicit Reader(std::string_view s, int most_depth = 3000) : s_(s), most_depth_(most_depth) {}

  // One value and nothing but white space around it.
  std::optional<Value> One() {
    if (!ValidUtf8(s_)) return std::nullopt;
    Value v;
    space();
    if (!value(&v, 0)) return std::nullopt;
    space();
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

  // Zero or more values, each taken as long as the grammar allows, with
  // optional white space between them.
  std::optional<std::vector<Value>> Sequence() {
    if (!ValidUtf8(s_)) return std::nullopt;
    std::vector<Value> out;
    space();
    while (i_ < s_.size()) {
      Value v;
      if (!value(&v, 0)) return std::nullopt;
      out.push_back(std::move(v));
      space();
    }
    return out;
  }

  // Set when a text nested deeper than this reader goes.
  bool too_deep = false;
  // When set, hears the decoded text of every string (member names
  // included) as soon as the string is read whole, also in a text that
  // fails further on.
  std::function<void(const std::string& text)> on_string;

 private:
  bool more() const { return i_ < s_.size(); }
  char peek() const { return s_[i_]; }
  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool value(Value* v, int depth) {
    if (depth > most_depth_) {
      too_deep = true;
      return false;
    }
    if (!more()) return false;
    char c = peek();
    if (c == 'n') return v->kind = Kind::kNull, literal("null");
    if (c == 't') return v->kind = Kind::kTrue, literal("true");
    if (c == 'f') return v->kind = Kind::kFalse, literal("false");
    if (c == '"') return v->kind = Kind::kString, string(&v->raw, &v->text);
    if (c == '[') {
      v->kind = Kind::kArray;
      ++i_;
      space();
      if (more() && peek() == ']') return ++i_, true;
      for (;;) {
        Value item;
        if (!value(&item, depth + 1)) return false;
        v->items.push_back(std::move(item));
        space();
        if (!more()) return false;
        if (peek() == ']') return ++i_, true;
        if (peek() != ',') return false;
        ++i_;
        space();
      }
    }
    if (c == '{') {
      v->kind = Kind::kObject;
      ++i_;
      space();
      if (more() && peek() == '}') return ++i_, true;
      for (;;) {
        std::string raw, name;
        if (!more() || peek() != '"' || !string(&raw, &name)) return false;
        space();
        if (!more() || peek() != ':') return false;
        ++i_;
        space();
        Value item;
        if (!value(&item, depth + 1)) return false;
        v->names.push_back(std::move(name));
        v->items.push_back(std::move(item));
        space();
        if (!more()) return false;
        if (peek() == '}') return ++i_, true;
        if (peek() != ',') return false;
        ++i_;
        space();
      }
    }
    v->kind = Kind::kNumber;
    return number(&v->raw);
  }

  bool number(std::string* raw) {
    size_t start = i_;
    if (more() && peek() == '-') ++i_;
    if (!more() || !digit(peek())) return false;
    if (peek() == '0') {
      ++i_;
    } else {
      while (more() && digit(peek())) ++i_;
    }
    if (more() && peek() == '.') {
      ++i_;
      if (!more() || !digit(peek())) return false;
      while (more() && digit(peek())) ++i_;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (more() && (peek() == '+' || peek() == '-')) ++i_;
      if (!more() || !digit(peek())) return false;
      while (more() && digit(peek())) ++i_;
    }
    *raw = std::string(s_.substr(start, i_ - start));
    return true;
  }

  bool hex4(char32_t* out) {
    if (i_ + 4 > s_.size()) return false;
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_ + k];
      int h = digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (h < 0) return false;
      v = v * 16 + static_cast<char32_t>(h);
    }
    i_ += 4;
    *out = v;
    return true;
  }

  bool string(std::string* raw, std::string* text) {
    size_t start = i_;
    ++i_;  // the opening quote
    // A high surrogate escape waiting for its low half.
    std::optional<char32_t> high;
    auto flush = [&] {
      if (high) AppendUtf8(*text, 0xFFFD);
      high.reset();
    };
    for (;;) {
      if (!more()) return false;
      unsigned char c = static_cast<unsigned char>(peek());
      if (c < 0x20) return false;
      if (c == '"') {
        ++i_;
        break;
      }
      if (c != '\\') {
        flush();
        *text += static_cast<char>(c);
        ++i_;
        continue;
      }
      ++i_;
      if (!more()) return false;
      char e = peek();
      ++i_;
      char32_t r;
      switch (e) {
        case '"': r = '"'; break;
        case '\\': r = '\\'; break;
        case '/': r = '/'; break;
        case 'b': r = '\b'; break;
        case 'f': r = '\f'; break;
        case 'n': r = '\n'; break;
        case 'r': r = '\r'; break;
        case 't': r = '\t'; break;
        case 'u':
          if (!hex4(&r)) return false;
          break;
        default:
          return false;
      }
      if (r >= 0xDC00 && r <= 0xDFFF && high) {
        AppendUtf8(*text, 0x10000 + ((*high - 0xD800) << 10) + (r - 0xDC00));
        high.reset();
        continue;
      }
      flush();
      if (r >= 0xD800 && r <= 0xDBFF) {
        high = r;
      } else if (r >= 0xDC00 && r <= 0xDFFF) {
        AppendUtf8(*text, 0xFFFD);
      } else {
        AppendUtf8(*text, r);
      }
    }
    flush();
    *raw = std::string(s_.substr(start, i_ - start));
    if (on_string) on_string(*text);
    return true;
  }

  std::string_view s_;
  int most_depth_;
  size_t i_ = 0;
};

// One value; `too_deep` (when given) tells whether it failed only for
// nesting deeper than the reader goes.
inline std::optional<Value> Parse(std::string_view s, bool* too_deep = nullptr, int most_depth = 3000) {
  Reader r(s, most_depth);
  std::optional<Value> v = r.One();
  if (too_deep) *too_deep = r.too_deep;
  return v;
}

// Same value, token for token: numbers and strings as written, members in
// the same order under the same names.
inline bool Same(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.raw != b.raw || a.names != b.names || a.items.size() != b.items.size()) return false;
  for (size_t k = 0; k < a.items.size(); ++k) {
    if (!Same(a.items[k], b.items[k])) return false;
  }
  return true;
}

// The value of member `name` (the first one), or nothing.
inline const Value* Member(const Value& object, std::string_view name) {
  if (object.kind != Kind::kObject) return nullptr;
  for (size_t k = 0; k < object.names.size(); ++k) {
    if (object.names[k] == name) return &object.items[k];
  }
  return nullptr;
}

}  // namespace fuzzjson
