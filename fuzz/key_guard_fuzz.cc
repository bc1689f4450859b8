// Fuzz target for the key guard (libFuzzer):
//   clang++ -std=c++2b -fsanitize=fuzzer,address,undefined -Isrc fuzz/key_guard_fuzz.cc \
//     src/filetools/key_guard.cc src/testing/fake_streams.cc src/base/stream.cc src/base/error.cc \
//     src/base/utf8.cc
//   ./a.out -dict=fuzz/key_guard.dict fuzz/corpus/key_guard
// Input: one byte for the key's length (1 to 64), the key's bytes (made
// printable, no space), two bytes that choose random cuts, then the stream.
// A slow, obvious oracle decodes the whole stream at once and finds where
// the key is first completed, raw or decoded. However the stream is cut
// into reads, the guard must fail exactly on the read that holds that byte,
// after passing every earlier chunk unchanged; without the key it passes
// every chunk unchanged and then the source's own end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/stream.h"
#include "base/testing/fake_streams.h"
#include "filetools/key_guard.h"

namespace {

void emitRune(uint32_t r, size_t at, std::string& out, std::vector<size_t>& from) {
  if (r >= 0xD800 && r <= 0xDFFF) r = 0xFFFD;
  std::string bytes;
  if (r < 0x80) {
    bytes += static_cast<char>(r);
  } else if (r < 0x800) {
    bytes += static_cast<char>(0xC0 | (r >> 6));
    bytes += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    bytes += static_cast<char>(0xE0 | (r >> 12));
    bytes += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (r & 0x3F));
  }
  for (char c : bytes) {
    out += c;
    from.push_back(at);
  }
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The whole stream decoded by JSON's string escapes, looking ahead instead
// of carrying state. from[j] is the index of the stream byte whose arrival
// produces decoded byte j. An escape unfinished at the end is dropped.
std::string decode(const std::string& s, std::vector<size_t>& from) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      out += s[i];
      from.push_back(i);
      ++i;
      continue;
    }
    if (i + 1 == s.size()) break;
    char d = s[i + 1];
    if (d == 'u') {
      size_t k = 0;
      while (k < 4 && i + 2 + k < s.size() && isHex(s[i + 2 + k])) ++k;
      if (k == 4) {
        emitRune(static_cast<uint32_t>(std::stoul(s.substr(i + 2, 4), nullptr, 16)), i + 5, out, from);
        i += 6;
        continue;
      }
      if (i + 2 + k == s.size()) break;
      // Cut short: the escape as written appears when the byte after it
      // arrives; that byte is then taken on its own.
      for (size_t j = i; j < i + 2 + k; ++j) {
        out += s[j];
        from.push_back(i + 2 + k);
      }
      i += 2 + k;
      continue;
    }
    const std::string simple = "\"\\/bfnrt";
    const std::string stands = "\"\\/\b\f\n\r\t";
    size_t at = simple.find(d);
    if (at != std::string::npos) {
      out += stands[at];
      from.push_back(i + 1);
    } else {
      out += '\\';
      out += d;
      from.push_back(i + 1);
      from.push_back(i + 1);
    }
    i += 2;
  }
  return out;
}

// How many stream bytes it takes to complete the key, raw or decoded; 0 when
// it never is.
size_t firstEnd(const std::string& stream, const std::string& key) {
  size_t best = 0;
  size_t at = stream.find(key);
  if (at != std::string::npos) best = at + key.size();
  std::vector<size_t> from;
  std::string plain = decode(stream, from);
  at = plain.find(key);
  if (at != std::string::npos) {
    size_t end = from[at + key.size() - 1] + 1;
    if (best == 0 || end < best) best = end;
  }
  return best;
}

void check(const std::string& stream, const std::string& key, size_t end, const std::vector<size_t>& sizes,
           const qm::Error& sourceEnd) {
  std::vector<std::string> chunks;
  size_t at = 0;
  for (size_t n : sizes) {
    chunks.push_back(stream.substr(at, n));
    at += n;
  }
  if (at != stream.size()) std::abort();
  qm::testing::ChunkReader src(chunks, sourceEnd);
  qm::filetools::KeyGuard guard(src, key);
  std::string buf(stream.size() + 1, '\0');
  size_t passed = 0;
  at = 0;
  for (;;) {
    qm::Result<size_t> got = guard.Read(buf.data(), buf.size());
    if (!got.ok()) {
      if (end == 0) {
        if (!(got.error() == sourceEnd) || guard.hit() || passed != chunks.size()) std::abort();
      } else {
        // The failing read is the one that holds byte end - 1.
        if (!(got.error() == qm::filetools::errKeyInFile) || !guard.hit()) std::abort();
        if (passed >= chunks.size() || at >= end || at + chunks[passed].size() < end) std::abort();
      }
      return;
    }
    if (passed >= chunks.size() || buf.compare(0, *got, chunks[passed]) != 0 || *got != chunks[passed].size()) {
      std::abort();
    }
    at += *got;
    ++passed;
  }
}

uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t keyLen = 1 + data[0] % 64;
  if (size < 1 + keyLen + 2) return 0;
  std::string key;
  for (size_t i = 0; i < keyLen; ++i) {
    uint8_t b = data[1 + i];
    key += static_cast<char>(b > 0x20 && b < 0x7F ? b : 0x21 + b % 94);
  }
  uint64_t cut_state = data[1 + keyLen] | (uint64_t{data[2 + keyLen]} << 8);
  std::string stream(reinterpret_cast<const char*>(data) + 3 + keyLen, size - 3 - keyLen);
  size_t end = firstEnd(stream, key);
  size_t n = stream.size();

  if (n > 0) check(stream, key, end, {n}, qm::errEOF);
  if (n <= 1024) check(stream, key, end, std::vector<size_t>(n, 1), qm::errEOF);
  if (n <= 256) {
    for (size_t cut = 1; cut < n; ++cut) check(stream, key, end, {cut, n - cut}, qm::errEOF);
  }
  static const qm::Error failed = qm::Sentinel("source failed");
  for (int round = 0; round < 4; ++round) {
    // Short reads in one round in two, reads of any length in the others.
    size_t most = round % 2 == 0 ? 8 : (n == 0 ? 1 : n);
    std::vector<size_t> sizes;
    for (size_t left = n; left > 0;) {
      size_t take = 1 + splitmix(cut_state) % std::min(most, left);
      sizes.push_back(take);
      left -= take;
    }
    check(stream, key, end, sizes, round == 3 ? failed : qm::errEOF);
  }
  return 0;
}
