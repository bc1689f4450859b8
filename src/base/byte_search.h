// Finding one fixed string in long texts, as the key screens do over every
// byte of a reply or a file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

class ByteSearch {
 public:
  explicit ByteSearch(std::string_view needle);
  ByteSearch(const ByteSearch&) = delete;
  ByteSearch& operator=(const ByteSearch&) = delete;

  // The first place `text` holds the needle, or npos; an empty needle is at 0.
  size_t Find(std::string_view text) const;
  bool In(std::string_view text) const { return Find(text) != std::string_view::npos; }

 private:
  // Places where the first and last bytes match but the rest does not cost
  // a comparison each; past a budget of them the search goes on with a
  // table-driven one, whose time does not depend on how often that happens.
  // The table is made only then: most searches never need it.
  size_t FindFrom(std::string_view text, size_t from) const;

  const std::string needle_;
};

}  // namespace qm
