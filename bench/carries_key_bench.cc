// The key screen every relayed reply passes, on 100 MiB: a plain text
// result, and JSON text thick with escapes (the case that decodes strings).
#include <benchmark/benchmark.h>

#include <string>

#include "app/carries_key.h"

namespace {

constexpr size_t kSize = size_t{100} << 20;
const std::string kKey = "qk_live_7Hc2LmQ9vXa4Rt8ZpN3sW6yJ0dKfBgE5uT1oVhMiYlCn-xAe9rSb2Gq7";

std::string Reply(const std::string& piece) {
  std::string head = R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")";
  std::string tail = R"("}]}})";
  std::string out = head;
  out.reserve(kSize);
  while (out.size() + piece.size() + tail.size() <= kSize) out += piece;
  return out + tail;
}

void Screen(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    qm::app::KeyScan scan = qm::app::carriesKey(body, kKey);
    if (scan.found || !scan.readable) state.SkipWithError("the key screen misread the reply");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body.size()));
}

void BM_CarriesKey100MiBPlain(benchmark::State& state) {
  // Words with the key's first letters now and then, so candidate matches
  // are checked and dropped.
  static const std::string body = Reply("quarterly notes qk_live_ draft, see page 12. ");
  Screen(state, body);
}
BENCHMARK(BM_CarriesKey100MiBPlain)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_CarriesKey100MiBEscaped(benchmark::State& state) {
  static const std::string body = Reply(R"(line\n\t\"quoted\" caf\u00e9 \ud83d\ude00 C:\\path\/x )");
  Screen(state, body);
}
BENCHMARK(BM_CarriesKey100MiBEscaped)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
