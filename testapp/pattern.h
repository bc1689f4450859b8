// Generated file contents and a fast content hash, so that tests and
// benchmarks can move large files through the test app and check every byte
// without holding the files in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::testapp {

// Writes bytes [offset, offset + n) of the generated content to `out`. The
// content looks random and never repeats, so a lost, doubled or misplaced
// piece shows; any range can be made on its own.
void FillPattern(uint64_t offset, char* out, size_t n);
std::string PatternBytes(uint64_t offset, size_t n);
// Whether `data` equals the generated content from `offset` on.
bool MatchesPattern(uint64_t offset, std::string_view data);

// A 64-bit, non-cryptographic hash of a byte stream, fed in pieces of any
// size: the digest depends only on the bytes, not on where they were split.
class ContentHash {
 public:
  void Update(std::string_view data);
  // The digest of everything fed so far; feeding may go on afterwards.
  uint64_t Digest() const;
  static uint64_t Of(std::string_view data);

 private:
  // Four independent lanes, one 8-byte word each per 32-byte block, so
  // that the multiplications overlap.
  void Block(const unsigned char* p);

  uint64_t lanes_[4] = {0x6a09e667f3bcc908ull, 0xbb67ae8584caa73bull, 0x3c6ef372fe94f82bull, 0xa54ff53a5f1d36f1ull};
  uint64_t length_ = 0;
  unsigned char tail_[32] = {};
  size_t tailLen_ = 0;
};

// ContentHash of the first `size` bytes of the generated content.
uint64_t PatternHash(uint64_t size);

}  // namespace qm::testapp
