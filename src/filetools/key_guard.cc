#include "filetools/key_guard.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace qm::filetools {

const Error errKeyInFile = Sentinel("the file contains the connection's key");

namespace {

// The single-character escapes of JSON strings: the byte that the character
// after a backslash stands for, or -1.
int escapedByte(char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

// Digit values of hexadecimal characters, -1 for every other byte.
constexpr std::array<signed char, 256> kHexDigits = [] {
  std::array<signed char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<signed char>(c - 'A' + 10);
  return t;
}();

inline int hexValue(char c) { return kHexDigits[static_cast<unsigned char>(c)]; }

// The number written by four hexadecimal digits, or -1.
inline int hex4(const char* p) {
  int a = hexValue(p[0]), b = hexValue(p[1]), c = hexValue(p[2]), d = hexValue(p[3]);
  if ((a | b | c | d) < 0) return -1;
  return (a << 12) | (b << 8) | (c << 4) | d;
}

// Writes a code point up to U+FFFF as UTF-8; a surrogate, which is no
// character on its own, becomes U+FFFD.
char* putRune(char* out, unsigned r) {
  if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
  if (r < 0x80) {
    *out++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *out++ = static_cast<char>(0xC0 | (r >> 6));
    *out++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *out++ = static_cast<char>(0xE0 | (r >> 12));
    *out++ = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

// A simple escape's byte, or an unknown escape as written.
char* putSimple(char* out, char c) {
  int b = escapedByte(c);
  if (b >= 0) {
    *out++ = static_cast<char>(b);
  } else {
    *out++ = '\\';
    *out++ = c;
  }
  return out;
}

}  // namespace

KeyGuard::KeyGuard(ByteReader& src, std::string key) : KeyGuard(std::move(key)) { src_ = &src; }

KeyGuard::KeyGuard(std::string key) : src_(nullptr), key_(std::move(key)), search_(key_) {
  size_t keep = key_.empty() ? 0 : key_.size() - 1;
  raw_.reserve(keep);
  plain_.reserve(keep);
  window_.reserve(2 * keep);
}

Result<size_t> KeyGuard::Read(char* buf, size_t n) {
  if (hit()) return errKeyInFile;
  Result<size_t> got = src_->Read(buf, n);
  if (!got.ok() || *got == 0) return got;
  if (Error e = Screen(buf, *got)) return e;
  return got;
}

Error KeyGuard::Screen(const char* chunk, size_t size) {
  if (hit()) return errKeyInFile;
  if (size == 0) return Error();

  // The chunk itself, then occurrences that begin in the raw tail.
  if (contains(chunk, size) || straddles(raw_, chunk, size)) return found();
  keepTail(raw_, chunk, size);

  if (pendingLen_ == 0 && std::memchr(chunk, '\\', size) == nullptr) {
    // Decoding would change nothing: the chunk was searched above, so only
    // occurrences that begin in the decoded tail are left.
    if (straddles(plain_, chunk, size)) return found();
    keepTail(plain_, chunk, size);
  } else {
    size_t need = plain_.size() + pendingLen_ + size;
    if (scratch_.size() < need) scratch_.resize(need);
    char* start = scratch_.data();
    std::memcpy(start, plain_.data(), plain_.size());
    char* end = unescape(start + plain_.size(), chunk, size);
    size_t decoded = static_cast<size_t>(end - start);
    if (contains(start, decoded)) return found();
    plain_.clear();
    keepTail(plain_, start, decoded);
  }
  return Error();
}

bool KeyGuard::contains(const char* p, size_t n) const {
  return search_.In(std::string_view(p, n));
}

bool KeyGuard::straddles(const std::string& tail, const char* chunk, size_t n) {
  if (tail.empty()) return false;
  // An occurrence that begins in the tail ends within the chunk's first
  // len(key) - 1 bytes.
  window_.assign(tail);
  window_.append(chunk, std::min(n, key_.size() - 1));
  return contains(window_.data(), window_.size());
}

void KeyGuard::keepTail(std::string& tail, const char* p, size_t n) const {
  size_t keep = key_.empty() ? 0 : key_.size() - 1;
  if (n >= keep) {
    tail.assign(p + n - keep, keep);
    return;
  }
  size_t total = tail.size() + n;
  if (total > keep) tail.erase(0, total - keep);
  tail.append(p, n);
}

char* KeyGuard::unescape(char* out, const char* chunk, size_t n) {
  const char* p = chunk;
  const char* end = chunk + n;
  while (p < end) {
    if (pendingLen_ > 0) {
      out = step(*p++, out);
      continue;
    }
    // Text between escapes: short runs byte by byte, long ones in bulk.
    const char* near = p + std::min<ptrdiff_t>(end - p, 16);
    while (p < near && *p != '\\') *out++ = *p++;
    if (p == near && p < end) {
      const char* bs = static_cast<const char*>(std::memchr(p, '\\', end - p));
      if (bs == nullptr) bs = end;
      std::memcpy(out, p, bs - p);
      out += bs - p;
      p = bs;
    }
    if (p == end) break;
    // An escape wholly inside the chunk is decoded at once; one cut by the
    // chunk's end or by a non-digit goes byte by byte through step.
    if (end - p >= 2 && p[1] != 'u') {
      out = putSimple(out, p[1]);
      p += 2;
      continue;
    }
    if (end - p >= 6) {
      int r = hex4(p + 2);
      if (r >= 0) {
        out = putRune(out, static_cast<unsigned>(r));
        p += 6;
        continue;
      }
    }
    pending_[0] = '\\';
    pendingLen_ = 1;
    ++p;
  }
  return out;
}

char* KeyGuard::step(char c, char* out) {
  if (pendingLen_ == 1) {
    if (c == 'u') {
      pending_[pendingLen_++] = c;
      return out;
    }
    pendingLen_ = 0;
    return putSimple(out, c);
  }
  if (hexValue(c) >= 0) {
    pending_[pendingLen_++] = c;
    if (pendingLen_ == 6) {
      out = putRune(out, static_cast<unsigned>(hex4(pending_ + 2)));
      pendingLen_ = 0;
    }
    return out;
  }
  // A "\u" escape cut short counts as written; c stands on its own, and a
  // backslash starts a new escape.
  std::memcpy(out, pending_, pendingLen_);
  out += pendingLen_;
  pendingLen_ = 0;
  if (c == '\\') {
    pending_[pendingLen_++] = '\\';
  } else {
    *out++ = c;
  }
  return out;
}

Error KeyGuard::found() {
  hit_.store(true, std::memory_order_release);
  return errKeyInFile;
}

}  // namespace qm::filetools
