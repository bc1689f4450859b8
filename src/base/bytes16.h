// Sixteen bytes at a time, in the compilers' portable vector types: the
// same code becomes SSE2 on x86-64 and NEON on arm64. Comparing two Bytes16
// gives a vector of lanes that are all ones where the bytes compare true;
// such masks combine with & and |.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace qm {

static_assert(std::endian::native == std::endian::little, "lane j is byte j of the first word");

using Bytes16 = unsigned char __attribute__((vector_size(16)));

inline Bytes16 Load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline Bytes16 Splat16(unsigned char c) {
  Bytes16 v;
  std::memset(&v, c, sizeof v);
  return v;
}

template <class Mask>
inline bool Any(Mask m) {
  static_assert(sizeof m == 16);
  uint64_t half[2];
  std::memcpy(half, &m, sizeof half);
  return (half[0] | half[1]) != 0;
}

// The lanes set in `m` as the high bit of their byte in two words: lane j
// is bit 8j + 7 of word j / 8.
template <class Mask>
inline std::array<uint64_t, 2> LaneBits(Mask m) {
  static_assert(sizeof m == 16);
  std::array<uint64_t, 2> half;
  std::memcpy(half.data(), &m, sizeof half);
  half[0] &= 0x8080808080808080ull;
  half[1] &= 0x8080808080808080ull;
  return half;
}

}  // namespace qm
