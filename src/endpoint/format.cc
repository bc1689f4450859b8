/*
 * Turns the bytes of an endpoint file into a port number, or into an error that carries the first
 * broken rule. parseFile checks the size, then drives one Reader from left to right: it walks the
 * outer object's members itself, keeps the numbers under "v" and "port", and has Value check and
 * drop the rest. A failed String, Integer or Value may leave the Reader partway through a token,
 * so the caller must stop there. The version and port numbers are judged only after the whole text
 * has parsed.
 */
#include "endpoint/format.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/json_text.h"
#include "base/utf8.h"

namespace qm::endpoint {
namespace {

constexpr char kTooLarge[] = "the endpoint file is larger than 256 bytes";
constexpr char kNotObject[] = "the endpoint file is not one JSON object";
constexpr char kBadVersion[] = "the endpoint file's version is not 1";
constexpr char kBadPort[] = "the endpoint file's port is not between 1 and 65535";

// A strict reader over the whole text. Every method returns false at the
// first byte that breaks the JSON grammar (UTF-8 included).
class Reader {
 public:
  // Only a view is kept, so the bytes must outlive the Reader.
  explicit Reader(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (i_ < s_.size() && json::IsSpace(s_[i_])) ++i_;
  }
  bool AtEnd() const { return i_ >= s_.size(); }
  // Needs !AtEnd(); there is no bounds check here.
  char Peek() const { return s_[i_]; }
  bool Take(char c) {
    if (AtEnd() || s_[i_] != c) return false;
    ++i_;
    return true;
  }

  // A string token; its decoded text goes to `out` when given.
  bool String(std::string* out) {
    if (!Take('"')) return false;
    while (!AtEnd()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!Escape(out)) return false;
        continue;
      }
      if (c < 0x80) {
        if (out) out->push_back(static_cast<char>(c));
        ++i_;
        continue;
      }
      char32_t rune;
      // A U+FFFD written out in the text takes three bytes, so a replacement of length 1 can only
      // mean a byte that didn't decode.
      size_t n = utf8::Decode(s_, i_, &rune);
      if (rune == utf8::kReplacement && n == 1) return false;  // not UTF-8
      if (out) out->append(s_.substr(i_, n));
      i_ += n;
    }
    return false;
  }

  // A whole number that fits a signed 64-bit integer, or null (as 0).
  bool Integer(int64_t* out) {
    if (Literal("null")) {
      *out = 0;
      return true;
    }
    size_t start = i_;
    if (!Number()) return false;
    std::string_view text = s_.substr(start, i_ - start);
    bool negative = text[0] == '-';
    if (negative) text.remove_prefix(1);
    // Magnitudes up to 2^63 (for the most negative value).
    uint64_t magnitude = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return false;  // fraction or exponent
      uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tested before multiplying, so the sum can't wrap: with digit 5 the largest magnitude let
      // through is 1844674407370955161, which gives exactly UINT64_MAX.
      if (magnitude > (UINT64_MAX - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
    }
    constexpr uint64_t kLimit = uint64_t{1} << 63;
    // 2^63 is in range only with a minus sign, and is mapped to INT64_MIN directly because int64_t
    // has no positive 2^63 to negate.
    if (negative) {
      if (magnitude > kLimit) return false;
      *out = magnitude == kLimit ? INT64_MIN : -static_cast<int64_t>(magnitude);
    } else {
      if (magnitude >= kLimit) return false;
      *out = static_cast<int64_t>(magnitude);
    }
    return true;
  }

  // Any value, checked and discarded.
  bool Value() {
    SkipSpace();
    if (AtEnd()) return false;
    switch (Peek()) {
      case '"':
        return String(nullptr);
      case '{':
        return Composite('}', true);
      case '[':
        return Composite(']', false);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

 private:
  bool Literal(std::string_view word) {
    // A longer word such as "nullx" passes here with the "x" unread; the caller then fails as it
    // looks for a comma or a closing bracket.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number() {
    Take('-');
    // A leading zero ends the whole part, so "01" stops after the 0 and the leftover 1 fails in
    // the caller.
    if (Take('0')) {
    } else if (!Digits()) {
      return false;
    }
    if (Take('.') && !Digits()) return false;
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    return true;
  }

  bool Digits() {
    size_t start = i_;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++i_;
    return i_ > start;
  }

  // The size limit bounds the nesting, so recursion stays shallow.
  bool Composite(char close, bool object) {
    ++i_;
    SkipSpace();
    if (Take(close)) return true;
    for (;;) {
      if (object) {
        SkipSpace();
        if (!String(nullptr)) return false;
        SkipSpace();
        if (!Take(':')) return false;
      }
      if (!Value()) return false;
      SkipSpace();
      if (Take(close)) return true;
      // After a comma another item must follow: in "[1,]" Value meets the "]" and Number refuses
      // it.
      if (!Take(',')) return false;
    }
  }

  int Hex() {
    if (AtEnd()) return -1;
    char c = s_[i_++];
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool Unit(char32_t* unit) {
    *unit = 0;
    for (int k = 0; k < 4; ++k) {
      int h = Hex();
      if (h < 0) return false;
      *unit = *unit * 16 + static_cast<char32_t>(h);
    }
    return true;
  }

  bool Escape(std::string* out) {
    ++i_;  // the backslash
    if (AtEnd()) return false;
    char c = s_[i_++];
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return false;
    }
    if (plain) {
      if (out) out->push_back(plain);
      return true;
    }
    char32_t rune;
    if (!Unit(&rune)) return false;
    if (rune >= 0xD800 && rune < 0xDC00 && s_.substr(i_, 2) == "\\u") {
      size_t back = i_;
      i_ += 2;
      char32_t low;
      if (!Unit(&low)) return false;
      if (low >= 0xDC00 && low < 0xE000) {
        rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
      } else {
        i_ = back;  // a lone high half; the next escape stands alone
        rune = utf8::kReplacement;
      }
    } else if (rune >= 0xD800 && rune < 0xE000) {
      rune = utf8::kReplacement;
    }
    if (out) utf8::Append(*out, rune);
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<int> parseFile(std::string_view bytes) {
  auto fail = [](const std::string& rule) { return Result<int>(Error::New(rule)); };
  // Comes before any parsing because the depth of Composite's recursion is bounded only by this
  // limit.
  if (bytes.size() > kMaxFileSize) return fail(kTooLarge);

  Reader r(bytes);
  r.SkipSpace();
  if (!r.Take('{')) return fail(kNotObject);

  std::optional<int64_t> version;
  std::optional<int64_t> port;
  bool first = true;
  for (;;) {
    r.SkipSpace();
    // The end of the text and a stray "]" come in here too, and fail at Take('}').
    if (r.AtEnd() || r.Peek() == '}' || r.Peek() == ']') {
      if (!r.Take('}')) return fail(kNotObject);
      r.SkipSpace();
      if (!r.AtEnd()) return fail(kNotObject);
      break;
    }
    if (!first && !r.Take(',')) return fail(kNotObject);
    first = false;
    r.SkipSpace();
    std::string name;
    if (!r.String(&name)) return fail(kNotObject);

    std::optional<int64_t>* slot = name == "v" ? &version : name == "port" ? &port : nullptr;
    // A null was stored as 0 and so counts as a first mention.
    if (slot && slot->has_value()) return fail("the endpoint file names " + name + " twice");
    r.SkipSpace();
    if (!r.Take(':')) return fail(kNotObject);
    r.SkipSpace();
    if (slot) {
      int64_t value;
      if (!r.Integer(&value)) return fail(kNotObject);
      *slot = value;
    } else if (!r.Value()) {
      return fail(kNotObject);
    }
  }

  // An absent member and a null one (0) fail alike, and the version is judged before the port.
  if (!version || *version != 1) return fail(kBadVersion);
  if (!port || *port < 1 || *port > 65535) return fail(kBadPort);
  return static_cast<int>(*port);
}

}  // namespace qm::endpoint
