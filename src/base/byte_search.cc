#include "base/byte_search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>

#include "base/bytes16.h"

namespace qm {

ByteSearch::ByteSearch(std::string_view needle) : needle_(needle) {}

size_t ByteSearch::Find(std::string_view text) const {
  const size_t m = needle_.size();
  if (m == 0) return 0;
  if (text.size() < m) return std::string_view::npos;
  if (m == 1) return text.find(needle_[0]);
  // Sixteen places at a time, those whose first and last bytes match the
  // needle's; only they are compared in full.
  const char* p = text.data();
  const size_t last = text.size() - m;  // the last place the needle fits
  const Bytes16 first = Splat16(static_cast<unsigned char>(needle_.front()));
  const Bytes16 end = Splat16(static_cast<unsigned char>(needle_.back()));
  const size_t tail = m - 1;
  size_t budget = 64 + text.size() / 64;
  size_t at = 0;
  while (at + 15 <= last) {
    // Two blocks a step while neither has a place to look at.
    while (at + 31 <= last) {
      auto a = (Load16(p + at) == first) & (Load16(p + at + tail) == end);
      auto b = (Load16(p + at + 16) == first) & (Load16(p + at + 16 + tail) == end);
      if (Any(a | b)) break;
      at += 32;
    }
    if (at + 15 > last) break;
    std::array<uint64_t, 2> lanes = LaneBits((Load16(p + at) == first) & (Load16(p + at + tail) == end));
    for (int h = 0; h < 2; ++h) {
      for (uint64_t x = lanes[h]; x != 0; x &= x - 1) {
        size_t place = at + h * 8 + std::countr_zero(x) / 8;
        if (budget == 0) return FindFrom(text, place);
        --budget;
        if (std::memcmp(p + place + 1, needle_.data() + 1, m - 2) == 0) return place;
      }
    }
    at += 16;
  }
  // Fewer than sixteen places are left.
  return text.find(needle_, at);
}

size_t ByteSearch::FindFrom(std::string_view text, size_t from) const {
  std::boyer_moore_horspool_searcher<std::string::const_iterator> table(needle_.begin(), needle_.end());
  auto it = std::search(text.begin() + from, text.end(), table);
  return it == text.end() ? std::string_view::npos : static_cast<size_t>(it - text.begin());
}

}  // namespace qm
