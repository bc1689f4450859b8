// Growing strings that hold large replies.
#pragma once

#include <cstddef>
#include <string>

#include "base/platform/memory.h"

namespace qm {

// From this size on a buffer asks for large pages.
constexpr size_t kLargeBuffer = 2 * 1024 * 1024;

// Makes room for at least `n` bytes in `s`, keeping its content. A large
// buffer is advised before anything is written to it, so even the copy of
// the old content lands on large pages.
inline void ReserveLarge(std::string& s, size_t n) {
  if (n <= s.capacity()) return;
  if (n < kLargeBuffer) {
    s.reserve(n);
    return;
  }
  std::string grown;
  grown.reserve(n);
  platform::AdviseLargeBuffer(grown.data(), grown.capacity());
  grown.append(s);
  s.swap(grown);
}

// Room for `more` bytes after the content, growing geometrically.
inline void ReserveMore(std::string& s, size_t more) {
  size_t need = s.size() + more;
  if (need <= s.capacity()) return;
  ReserveLarge(s, need < 2 * s.capacity() ? 2 * s.capacity() : need);
}

}  // namespace qm
