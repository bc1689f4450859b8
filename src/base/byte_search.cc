#include "base/byte_search.h"

#include <algorithm>
#include <cstring>

#include "base/bytes16.h"

namespace qm {

ByteSearch::ByteSearch(std::string_view needle) : needle_(needle), fallback_(needle_.begin(), needle_.end()) {}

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
  size_t budget = 64 + text.size() / 64;
  size_t at = 0;
  for (; at + 15 <= last; at += 16) {
    auto candidates = (Load16(p + at) == first) & (Load16(p + at + m - 1) == end);
    if (!Any(candidates)) continue;
    size_t found = std::string_view::npos;
    bool overBudget = false;
    EachLane(candidates, [&](int j) {
      if (budget == 0) {
        overBudget = true;
        return true;
      }
      --budget;
      if (std::memcmp(p + at + j + 1, needle_.data() + 1, m - 2) != 0) return false;
      found = at + j;
      return true;
    });
    if (found != std::string_view::npos) return found;
    if (overBudget) return FindFrom(text, at);
  }
  return FindFrom(text, at);
}

size_t ByteSearch::FindFrom(std::string_view text, size_t from) const {
  auto it = std::search(text.begin() + from, text.end(), fallback_);
  return it == text.end() ? std::string_view::npos : static_cast<size_t>(it - text.begin());
}

}  // namespace qm
