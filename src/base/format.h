// printf-style formatting with the placeholders the program uses: %s (text),
// %v (any value in its usual text form), %d (integers) and %% (a percent
// sign). Each argument is turned into text by an overload of ToText.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace qm {

inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const char* s) { return s ? std::string(s) : std::string(); }
inline std::string ToText(const std::string& s) { return s; }
inline std::string ToText(const Error& e) { return e ? e.Text() : std::string("<nil>"); }
template <class T, std::enable_if_t<std::is_integral_v<T>, int> = 0>
std::string ToText(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else {
    return std::to_string(v);
  }
}

std::string FormatArgs(std::string_view format, const std::vector<std::string>& args);

template <class... Args>
std::string Format(std::string_view format, const Args&... args) {
  return FormatArgs(format, std::vector<std::string>{ToText(args)...});
}

}  // namespace qm
