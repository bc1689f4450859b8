// UTF-8 helpers shared by the JSON text and the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::utf8 {

constexpr char32_t kReplacement = 0xFFFD;

// True when all of `s` is well-formed UTF-8: no overlong forms, no
// surrogates, nothing past U+10FFFF, no sequence cut short. Runs of ASCII
// are checked 16 bytes at a time, the rest through a small state machine.
bool Valid(std::string_view s);

// Valid for a text that arrives in pieces cut anywhere, even inside a
// sequence: Valid() after the last piece is Valid of all pieces joined.
class Validator {
 public:
  void Add(std::string_view piece);
  bool Valid() const;

 private:
  uint64_t state_ = 0;  // the state machine's, between sequences at first
};

// Decodes the rune at s[i]. Invalid or truncated sequences, overlong forms,
// surrogates and values past U+10FFFF decode as U+FFFD with length 1.
size_t Decode(std::string_view s, size_t i, char32_t* rune);

void Append(std::string& out, char32_t rune);

// White space as Unicode defines it (the White_Space property).
bool IsSpace(char32_t rune);

// `s` without Unicode white space at either end.
std::string_view TrimSpace(std::string_view s);

// The longest prefix of `s` that ends on a rune boundary, dropping a
// multi-byte sequence that was cut in two at the end.
std::string_view CutToBoundary(std::string_view s);

// Number of runes in `s` (each invalid byte counts as one).
size_t RuneCount(std::string_view s);

// `s` when it has at most `n` runes; otherwise its first `n` runes and "…".
std::string Truncate(std::string_view s, size_t n);

}  // namespace qm::utf8
