// Fuzz target for the key guard (libFuzzer; built by fuzz/CMakeLists.txt,
// run by scripts/fuzz.sh):
//   build-fuzz/key_guard_fuzz -dict=fuzz/key_guard.dict fuzz/corpus/key_guard
// Input: one byte for the key's length (1 to 64), the key's bytes (made
// printable, no space), two bytes that choose random cuts, then the stream.
// A slow, obvious oracle decodes the whole stream at once and finds where
// the key is first completed, raw or decoded, and where that occurrence
// begins. The stream is cut into reads: all in one; in two right after the
// occurrence's first byte, right before its last, and at one place of it
// the cut bytes choose; and at random, as the cut bytes choose, either in
// reads of up to 32 bytes or in reads of any length from a source that then
// fails. However it is cut, the guard must fail exactly on the read that
// holds the completing byte, after passing every earlier chunk unchanged;
// without the key it passes every chunk unchanged and then the source's own
// end.
//
// A run must cost little for the fuzzer to try many: the reads are handed
// out of the input itself into one reused buffer, and cuts are made one by
// one only where they can split the occurrence, never at every place of the
// stream (that made each run cost time in the square of its length).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/stream.h"
#include "filetools/key_guard.h"

namespace {

// Where each decoded byte comes from: `from` is the index of the stream
// byte whose arrival produces it, `begin` the index where the text that
// stands for it begins (the backslash of an escape).
struct Origins {
  std::vector<size_t> from, begin;
  void add(size_t f, size_t b) {
    from.push_back(f);
    begin.push_back(b);
  }
};

void emitRune(uint32_t r, size_t at, size_t begin, std::string& out, Origins* o) {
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
    if (o) o->add(at, begin);
  }
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

uint32_t hexValue(char c) {
  return static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

// The whole stream decoded by JSON's string escapes, looking ahead instead
// of carrying state, and with `o` where each decoded byte comes from. An
// escape unfinished at the end is dropped.
std::string decode(std::string_view s, Origins* o) {
  std::string out;
  out.reserve(s.size());
  if (o) {
    o->from.reserve(s.size());
    o->begin.reserve(s.size());
  }
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\') {
      // Up to the next backslash every byte stands for itself.
      size_t next = std::min(s.find('\\', i), s.size());
      out.append(s.substr(i, next - i));
      for (; o && i < next; ++i) o->add(i, i);
      i = next;
      continue;
    }
    if (i + 1 == s.size()) break;
    char d = s[i + 1];
    if (d == 'u') {
      size_t k = 0;
      while (k < 4 && i + 2 + k < s.size() && isHex(s[i + 2 + k])) ++k;
      if (k == 4) {
        uint32_t r = 0;
        for (size_t j = i + 2; j < i + 6; ++j) r = r * 16 + hexValue(s[j]);
        emitRune(r, i + 5, i, out, o);
        i += 6;
        continue;
      }
      if (i + 2 + k == s.size()) break;
      // Cut short: the escape as written appears when the byte after it
      // arrives; that byte is then taken on its own.
      for (size_t j = i; j < i + 2 + k; ++j) {
        out += s[j];
        if (o) o->add(i + 2 + k, j);
      }
      i += 2 + k;
      continue;
    }
    constexpr std::string_view simple = "\"\\/bfnrt";
    constexpr std::string_view stands = "\"\\/\b\f\n\r\t";
    size_t at = simple.find(d);
    if (at != std::string_view::npos) {
      out += stands[at];
      if (o) o->add(i + 1, i);
    } else {
      out += '\\';
      out += d;
      if (o) o->add(i + 1, i);
      if (o) o->add(i + 1, i + 1);
    }
    i += 2;
  }
  return out;
}

// Where the key is first completed: `end` stream bytes complete it (0 when
// it never is), and the occurrence that does so begins at stream byte
// `start`.
struct Occurrence {
  size_t end = 0, start = 0;
};

Occurrence firstEnd(std::string_view stream, const std::string& key) {
  Occurrence best;
  size_t at = stream.find(key);
  if (at != std::string_view::npos) best = {at + key.size(), at};
  // Without a backslash the decoded stream is the stream itself.
  if (stream.find('\\') == std::string_view::npos) return best;
  std::string plain = decode(stream, nullptr);
  at = plain.find(key);
  if (at != std::string::npos) {
    // Only a stream that holds the key decoded is decoded again to learn
    // where that occurrence came from.
    Origins o;
    decode(stream, &o);
    size_t end = o.from[at + key.size() - 1] + 1;
    if (best.end == 0 || end < best.end || (end == best.end && o.begin[at] < best.start)) {
      best = {end, o.begin[at]};
    }
  }
  return best;
}

// Hands out a stream in reads of the given sizes, from the stream itself.
class Slices : public qm::ByteReader {
 public:
  Slices(std::string_view stream, std::span<const size_t> sizes, qm::Error end)
      : stream_(stream), sizes_(sizes), end_(std::move(end)) {}
  qm::Result<size_t> Read(char* buf, size_t n) override {
    if (next_ == sizes_.size()) return end_;
    size_t k = std::min(n, sizes_[next_] - inChunk_);
    std::memcpy(buf, stream_.data() + at_, k);
    at_ += k;
    inChunk_ += k;
    if (inChunk_ == sizes_[next_]) {
      ++next_;
      inChunk_ = 0;
    }
    return k;
  }

 private:
  std::string_view stream_;
  std::span<const size_t> sizes_;
  qm::Error end_;
  size_t next_ = 0, at_ = 0, inChunk_ = 0;
};

void check(std::string_view stream, const std::string& key, size_t end, std::span<const size_t> sizes,
           const qm::Error& sourceEnd) {
  size_t total = 0;
  for (size_t n : sizes) total += n;
  if (total != stream.size()) std::abort();
  Slices src(stream, sizes, sourceEnd);
  qm::filetools::KeyGuard guard(src, key);
  // One buffer for every run, larger than any chunk.
  static std::vector<char> buf;
  if (buf.size() < stream.size() + 1) buf.resize(stream.size() + 1);
  size_t passed = 0;
  size_t at = 0;
  for (;;) {
    qm::Result<size_t> got = guard.Read(buf.data(), buf.size());
    if (!got.ok()) {
      if (end == 0) {
        if (!(got.error() == sourceEnd) || guard.hit() || passed != sizes.size()) std::abort();
      } else {
        // The failing read is the one that holds byte end - 1.
        if (!(got.error() == qm::filetools::errKeyInFile) || !guard.hit()) std::abort();
        if (passed >= sizes.size() || at >= end || at + sizes[passed] < end) std::abort();
      }
      return;
    }
    if (passed >= sizes.size() || *got != sizes[passed] || std::memcmp(buf.data(), stream.data() + at, *got) != 0) {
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
  std::string_view stream(reinterpret_cast<const char*>(data) + 3 + keyLen, size - 3 - keyLen);
  Occurrence first = firstEnd(stream, key);
  size_t end = first.end;
  size_t n = stream.size();
  static std::vector<size_t> sizes;

  if (n > 0) {
    const size_t whole[] = {n};
    check(stream, key, end, whole, qm::errEOF);
  }
  if (end > 0) {
    // Two reads cut right after the occurrence's first byte, right before
    // its last byte, and at one more place from its first byte to its end
    // that the cut bytes choose. What follows the byte after the occurrence
    // cannot change where the guard must fail, so it is left out.
    std::string_view upto = stream.substr(0, std::min(n, end + 1));
    size_t span = end - first.start + 1;
    const size_t cuts[] = {first.start + 1, end - 1, first.start + static_cast<size_t>(cut_state >> 1) % span};
    for (size_t k = 0; k < std::size(cuts); ++k) {
      size_t cut = cuts[k];
      if (cut == 0 || cut >= upto.size() || cut < first.start || cut > end) continue;
      if ((k == 1 && cut == cuts[0]) || (k == 2 && (cut == cuts[0] || cut == cuts[1]))) continue;
      const size_t two[] = {cut, upto.size() - cut};
      check(upto, key, end, two, qm::errEOF);
    }
  }
  // One random cutting, of the kind the lowest bit of the cut bytes picks:
  // short reads, or reads of any length from a source that then fails
  // instead of ending.
  static const qm::Error failed = qm::Sentinel("source failed");
  bool short_reads = (cut_state & 1) == 0;
  size_t most = short_reads ? 32 : (n == 0 ? 1 : n);
  sizes.clear();
  for (size_t left = n; left > 0;) {
    size_t take = 1 + splitmix(cut_state) % std::min(most, left);
    sizes.push_back(take);
    left -= take;
  }
  check(stream, key, end, sizes, short_reads ? qm::errEOF : failed);
  return 0;
}
