// The key guard's screening speed with a 64-character key, on data without
// backslashes (no decoding) and on JSON text full of escapes, read in 64 KiB
// and 1 MiB chunks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "filetools/key_guard.h"

namespace {

const std::string kKey = "qk_live_7Hc2LmQ9vXa4Rt8ZpN3sW6yJ0dKfBgE5uT1oVhMiYlCn-xAe9rSb2Gq7";
constexpr size_t kDataSize = 32 << 20;

// Replays a buffer in reads of at most `chunk` bytes.
class MemoryReader : public qm::ByteReader {
 public:
  MemoryReader(const std::string& data, size_t chunk) : data_(data), chunk_(chunk) {}
  qm::Result<size_t> Read(char* buf, size_t n) override {
    if (at_ == data_.size()) return qm::errEOF;
    size_t k = std::min({n, chunk_, data_.size() - at_});
    std::memcpy(buf, data_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  const std::string& data_;
  size_t chunk_;
  size_t at_ = 0;
};

// Words of letters and digits with spaces, punctuation and line breaks,
// never a backslash.
std::string plainText() {
  std::mt19937 rng(7);
  const std::string letters = "etaoinshrdlucmfwypvbgkqjxzETAOINSHRDLU0123456789";
  const std::string breaks = "      ,.;:\n-()";
  std::string out;
  out.reserve(kDataSize);
  while (out.size() < kDataSize) {
    size_t len = 1 + rng() % 10;
    for (size_t i = 0; i < len; ++i) out += letters[rng() % letters.size()];
    out += breaks[rng() % breaks.size()];
  }
  out.resize(kDataSize);
  return out;
}

// JSON lines whose strings are thick with escapes.
std::string escapedJson() {
  std::mt19937 rng(11);
  const char* pieces[] = {"\\n",    "\\t",    "\\\"",   "\\\\",   "\\/",   "\\u00e9", "\\u4e2d",
                          "\\ud83d\\ude00", "word", "text ", "a-b", "\\r\\n", "42",    "qk_"};
  std::string out;
  out.reserve(kDataSize + 256);
  int id = 0;
  while (out.size() < kDataSize) {
    out += "{\"id\":" + std::to_string(id++) + ",\"text\":\"";
    for (int i = 0; i < 24; ++i) out += pieces[rng() % std::size(pieces)];
    out += "\",\"path\":\"C:\\\\Users\\\\me\\/notes\\/file.txt\"}\n";
  }
  out.resize(kDataSize);
  return out;
}

void screen(benchmark::State& state, const std::string& data) {
  size_t chunk = static_cast<size_t>(state.range(0));
  std::string buf(chunk, '\0');
  for (auto _ : state) {
    MemoryReader src(data, chunk);
    qm::filetools::KeyGuard guard(src, kKey);
    for (;;) {
      qm::Result<size_t> got = guard.Read(buf.data(), buf.size());
      if (!got.ok()) {
        if (!(got.error() == qm::errEOF)) state.SkipWithError("guard failed");
        break;
      }
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}

void BM_KeyGuardPlain(benchmark::State& state) {
  static const std::string data = plainText();
  screen(state, data);
}
BENCHMARK(BM_KeyGuardPlain)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

void BM_KeyGuardEscapedJson(benchmark::State& state) {
  static const std::string data = escapedJson();
  screen(state, data);
}
BENCHMARK(BM_KeyGuardEscapedJson)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
