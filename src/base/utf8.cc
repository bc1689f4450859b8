#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace qm::utf8 {
namespace {

// The validator's states. Each is stored as a bit offset (index times 6) so
// that one table row per byte holds every state's successor: the next
// state is (row >> state) & 63, a shift and a mask per byte.
enum State : uint8_t {
  kAccept,  // between sequences
  kReject,  // absorbing
  kTail1,   // one more continuation byte (80..BF)
  kTail2,
  kTail3,
  kAfterE0,  // A0..BF: no overlong three-byte forms
  kAfterED,  // 80..9F: no surrogates
  kAfterF0,  // 90..BF: no overlong four-byte forms
  kAfterF4,  // 80..8F: nothing past U+10FFFF
  kStates,
};

constexpr State Next(State s, unsigned b) {
  auto in = [b](unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  switch (s) {
    case kAccept:
      if (b < 0x80) return kAccept;
      if (in(0xC2, 0xDF)) return kTail1;
      if (b == 0xE0) return kAfterE0;
      if (b == 0xED) return kAfterED;
      if (in(0xE1, 0xEF)) return kTail2;
      if (b == 0xF0) return kAfterF0;
      if (b == 0xF4) return kAfterF4;
      if (in(0xF1, 0xF3)) return kTail3;
      return kReject;
    case kTail1: return in(0x80, 0xBF) ? kAccept : kReject;
    case kTail2: return in(0x80, 0xBF) ? kTail1 : kReject;
    case kTail3: return in(0x80, 0xBF) ? kTail2 : kReject;
    case kAfterE0: return in(0xA0, 0xBF) ? kTail1 : kReject;
    case kAfterED: return in(0x80, 0x9F) ? kTail1 : kReject;
    case kAfterF0: return in(0x90, 0xBF) ? kTail2 : kReject;
    case kAfterF4: return in(0x80, 0x8F) ? kTail2 : kReject;
    default: return kReject;
  }
}

struct Rows {
  uint64_t row[256] = {};
  constexpr Rows() {
    for (unsigned b = 0; b < 256; ++b) {
      for (unsigned s = 0; s < kStates; ++s) {
        row[b] |= uint64_t{Next(static_cast<State>(s), b) * 6u} << (s * 6);
      }
    }
  }
};
constexpr Rows kRows;

constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Runs the state machine over s from `state`; the state it ends in.
uint64_t Run(std::string_view s, uint64_t state) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (state == kAccept) {
      while (n - i >= 16) {
        uint64_t a, b;
        std::memcpy(&a, p + i, 8);
        std::memcpy(&b, p + i + 8, 8);
        if ((a | b) & kHighBits) break;
        i += 16;
      }
    }
    // A bounded stretch through the state machine, then a look at whether
    // it failed or returned to ASCII.
    size_t end = n - i > 64 ? i + 64 : n;
    for (; i < end; ++i) state = (kRows.row[p[i]] >> state) & 63;
    if (state == kReject * 6) return state;
  }
  return state;
}

}  // namespace

bool Valid(std::string_view s) { return Run(s, kAccept) == kAccept; }

void Validator::Add(std::string_view piece) {
  if (state_ != kReject * 6) state_ = Run(piece, state_);
}

bool Validator::Valid() const { return state_ == kAccept; }

size_t Decode(std::string_view s, size_t i, char32_t* rune) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) {
    *rune = c0;
    return 1;
  }
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF && cont(1)) {
    *rune = (char32_t(c0 & 0x1F) << 6) | (b(1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (char32_t(c0 & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
      *rune = r;
      return 3;
    }
  }
  if (c0 >= 0xF0 && c0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (char32_t(c0 & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
                 (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r >= 0x10000 && r <= 0x10FFFF) {
      *rune = r;
      return 4;
    }
  }
  *rune = kReplacement;
  return 1;
}

void Append(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    char32_t r;
    size_t n = Decode(s, start, &r);
    if (!IsSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t back = end - 1;
    size_t limit = end >= start + 4 ? end - 4 : start;
    while (back > limit && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    char32_t r;
    size_t n = Decode(s, back, &r);
    if (back + n != end) {  // not a whole rune: the last byte stands alone
      back = end - 1;
      n = Decode(s, back, &r);
    }
    if (!IsSpace(r)) break;
    end = back;
  }
  return s.substr(start, end - start);
}

std::string_view CutToBoundary(std::string_view s) {
  size_t end = s.size();
  size_t back = end;
  while (back > 0 && end - back < 4 && (static_cast<unsigned char>(s[back - 1]) & 0xC0) == 0x80) --back;
  if (back == 0) return s;
  size_t lead = back - 1;
  char32_t r;
  size_t n = Decode(s, lead, &r);
  unsigned char c = static_cast<unsigned char>(s[lead]);
  // A lead byte whose sequence does not fit in what is left was cut.
  if (c >= 0xC0 && r == kReplacement && n == 1) return s.substr(0, lead);
  return s;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    char32_t r;
    i += Decode(s, i, &r);
  }
  return count;
}

std::string Truncate(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t runes = 0; i < s.size(); ++runes) {
    if (runes == n) return std::string(s.substr(0, i)) + "\xE2\x80\xA6";
    char32_t rune;
    i += Decode(s, i, &rune);
  }
  return std::string(s);
}

}  // namespace qm::utf8
