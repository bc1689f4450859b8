/*
 * Makes file content from a mixing function of the position alone, so any range can be filled or
 * checked without the bytes before it. Filling and matching share one walk: single bytes up to an
 * 8-byte boundary, whole words, then the last bytes. The hash carries four lanes, a length and an
 * unfinished block between updates, and hashing the pattern runs the filler into it one buffer at
 * a time.
 */
#include "testapp/pattern.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace qm::testapp {
namespace {

// Word k of the generated content. Each step is a bijection, so no two
// words are equal.
uint64_t PatternWord(uint64_t k) {
  // Multiplying by an odd number can be undone modulo 2^64, and so can the shift and XOR below,
  // which brings the better mixed high bits down to the low bytes.
  uint64_t z = (k ^ 0x2545f4914f6cdd1dull) * 0x9e3779b97f4a7c15ull;
  return z ^ (z >> 32);
}

char PatternByte(uint64_t i) { return static_cast<char>(PatternWord(i / 8) >> (8 * (i % 8))); }

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

void StoreLE(char* out, uint64_t w) {
  if constexpr (kLittleEndian) {
    std::memcpy(out, &w, 8);
  } else {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(w >> (8 * i));
  }
}

uint64_t LoadLE(const unsigned char* p) {
  uint64_t w = 0;
  if constexpr (kLittleEndian) {
    std::memcpy(&w, p, 8);
  } else {
    for (int i = 7; i >= 0; --i) w = (w << 8) | p[i];
  }
  return w;
}

// r must be from 1 to 63, since a shift by 64 is undefined.
uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

uint64_t Avalanche(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

// Byte i of the content is byte i % 8 (little-endian) of PatternWord(i / 8).
void FillPattern(uint64_t offset, char* out, size_t n) {
  // With offset 5 and n 20, this loop writes 3 bytes, the next one 16 and the last one 1.
  for (; n > 0 && offset % 8 != 0; --n) *out++ = PatternByte(offset++);
  for (; n >= 8; n -= 8, out += 8, offset += 8) StoreLE(out, PatternWord(offset / 8));
  for (; n > 0; --n) *out++ = PatternByte(offset++);
}

std::string PatternBytes(uint64_t offset, size_t n) {
  std::string out(n, '\0');
  FillPattern(offset, out.data(), n);
  return out;
}

bool MatchesPattern(uint64_t offset, std::string_view data) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  for (; n > 0 && offset % 8 != 0; --n) {
    if (static_cast<char>(*p++) != PatternByte(offset++)) return false;
  }
  for (; n >= 8; n -= 8, p += 8, offset += 8) {
    if (LoadLE(p) != PatternWord(offset / 8)) return false;
  }
  for (; n > 0; --n) {
    if (static_cast<char>(*p++) != PatternByte(offset++)) return false;
  }
  return true;
}

void ContentHash::Block(const unsigned char* p) {
  for (int i = 0; i < 4; ++i) {
    lanes_[i] ^= LoadLE(p + 8 * i) * 0x87c37b91114253d5ull;
    lanes_[i] = Rotl(lanes_[i], 27) * 0x4cf5ad432745937full + 0x52dce729;
  }
}

void ContentHash::Update(std::string_view data) {
  length_ += data.size();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  // tailLen_ stays below 32 between calls. After 20 bytes, feeding 50 more takes 12 to complete
  // the block, hashes 32 directly and keeps 6.
  if (tailLen_ > 0) {
    size_t take = std::min(n, sizeof tail_ - tailLen_);
    std::memcpy(tail_ + tailLen_, p, take);
    tailLen_ += take;
    p += take;
    n -= take;
    if (tailLen_ < sizeof tail_) return;
    Block(tail_);
    tailLen_ = 0;
  }
  for (; n >= sizeof tail_; p += sizeof tail_, n -= sizeof tail_) Block(p);
  std::memcpy(tail_, p, n);
  tailLen_ = n;
}

// Pads the tail with zeros in a copy, so the running state stays as it is. Starting from the
// length tells a lone "a" from "a" followed by a zero byte.
uint64_t ContentHash::Digest() const {
  ContentHash last = *this;
  unsigned char padded[sizeof tail_] = {};
  std::memcpy(padded, tail_, tailLen_);
  last.Block(padded);
  uint64_t h = length_;
  for (uint64_t lane : last.lanes_) h = Avalanche(h ^ lane);
  return h;
}

uint64_t ContentHash::Of(std::string_view data) {
  ContentHash h;
  h.Update(data);
  return h.Digest();
}

uint64_t PatternHash(uint64_t size) {
  constexpr size_t kBlock = 1 << 20;
  std::unique_ptr<char[]> block(new char[kBlock]);
  ContentHash h;
  for (uint64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size - at));
    FillPattern(at, block.get(), n);
    h.Update(std::string_view(block.get(), n));
    at += n;
  }
  return h.Digest();
}

}  // namespace qm::testapp
