#include "filetools/key_guard.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"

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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

keyGuard::keyGuard(ByteReader& src, std::string key)
    : src_(src), key_(std::move(key)), search_(key_.begin(), key_.end()) {
  size_t keep = key_.empty() ? 0 : key_.size() - 1;
  raw_.reserve(keep);
  plain_.reserve(keep);
  window_.reserve(2 * keep);
}

Result<size_t> keyGuard::Read(char* buf, size_t n) {
  if (hit()) return errKeyInFile;
  Result<size_t> got = src_.Read(buf, n);
  if (!got.ok() || *got == 0) return got;
  const char* chunk = buf;
  size_t size = *got;

  // The chunk itself, then occurrences that begin in the raw tail.
  if (contains(chunk, size) || straddles(raw_, chunk, size)) return found();
  keepTail(raw_, chunk, size);

  if (pending_.empty() && std::memchr(chunk, '\\', size) == nullptr) {
    // Decoding would change nothing: the chunk was searched above, so only
    // occurrences that begin in the decoded tail are left.
    if (straddles(plain_, chunk, size)) return found();
    keepTail(plain_, chunk, size);
  } else {
    scratch_.assign(plain_);
    unescape(scratch_, chunk, size);
    if (contains(scratch_.data(), scratch_.size())) return found();
    plain_.clear();
    keepTail(plain_, scratch_.data(), scratch_.size());
  }
  return size;
}

bool keyGuard::contains(const char* p, size_t n) const {
  return std::search(p, p + n, search_) != p + n;
}

bool keyGuard::straddles(const std::string& tail, const char* chunk, size_t n) {
  if (tail.empty()) return false;
  // An occurrence that begins in the tail ends within the chunk's first
  // len(key) - 1 bytes.
  window_.assign(tail);
  window_.append(chunk, std::min(n, key_.size() - 1));
  return contains(window_.data(), window_.size());
}

void keyGuard::keepTail(std::string& tail, const char* p, size_t n) const {
  size_t keep = key_.empty() ? 0 : key_.size() - 1;
  if (n >= keep) {
    tail.assign(p + n - keep, keep);
    return;
  }
  size_t total = tail.size() + n;
  if (total > keep) tail.erase(0, total - keep);
  tail.append(p, n);
}

void keyGuard::unescape(std::string& out, const char* chunk, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (pending_.empty()) {
      // Copy the run up to the next backslash in one go.
      const void* at = std::memchr(chunk + i, '\\', n - i);
      size_t end = at ? static_cast<size_t>(static_cast<const char*>(at) - chunk) : n;
      out.append(chunk + i, end - i);
      if (end == n) return;
      pending_.push_back('\\');
      i = end + 1;
      continue;
    }
    char c = chunk[i++];
    if (pending_.size() == 1) {
      if (c == 'u') {
        pending_.push_back(c);
        continue;
      }
      int b = escapedByte(c);
      if (b >= 0) {
        out.push_back(static_cast<char>(b));
      } else {
        out.push_back('\\');
        out.push_back(c);
      }
      pending_.clear();
      continue;
    }
    if (hexValue(c) >= 0) {
      pending_.push_back(c);
      if (pending_.size() < 6) continue;
      char32_t rune = 0;
      for (size_t k = 2; k < 6; ++k) rune = rune * 16 + static_cast<char32_t>(hexValue(pending_[k]));
      utf8::Append(out, rune);  // surrogates become U+FFFD
      pending_.clear();
      continue;
    }
    // A "\u" escape cut short counts as written; c stands on its own.
    out.append(pending_);
    pending_.clear();
    if (c == '\\') {
      pending_.push_back('\\');
    } else {
      out.push_back(c);
    }
  }
}

Error keyGuard::found() {
  hit_.store(true, std::memory_order_release);
  return errKeyInFile;
}

}  // namespace qm::filetools
