// Compact re-emission of JSON (what every relayed result goes through), on
// 8 MiB of compact, pretty-printed and HTML-heavy text.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json_text.h"

namespace {

constexpr size_t kSize = 8 * 1024 * 1024;

// An array of small records, compact or indented with spaces and breaks.
std::string Records(bool pretty) {
  std::string nl = pretty ? "\n    " : "", sp = pretty ? " " : "";
  std::string out = "[";
  for (int i = 0; out.size() < kSize; ++i) {
    if (i) out += "," + nl;
    out += "{" + nl + "\"id\":" + sp + std::to_string(i) + "," + nl + "\"name\":" + sp + "\"file-" + std::to_string(i) +
           ".txt\"," + nl + "\"size\":" + sp + "12345," + nl + "\"tags\":" + sp + "[\"a\",\"b\",null,true]" + nl + "}";
  }
  return out + "]";
}

// One long string of markup, the case where escape_html rewrites most.
std::string Markup() {
  std::string text;
  while (text.size() < kSize) text += "<p class=\\\"note\\\">Tom &amp; Jerry &lt;3</p>\\n";
  return "{\"html\":\"" + text + "\"}";
}

void Compact(benchmark::State& state, const std::string& raw, bool escapeHTML) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!qm::json::AppendCompact(out, raw, escapeHTML)) state.SkipWithError("not valid JSON");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(raw.size()));
}

void BM_AppendCompactCompact(benchmark::State& state) {
  static const std::string raw = Records(false);
  Compact(state, raw, false);
}
BENCHMARK(BM_AppendCompactCompact)->Unit(benchmark::kMillisecond);

void BM_AppendCompactPretty(benchmark::State& state) {
  static const std::string raw = Records(true);
  Compact(state, raw, false);
}
BENCHMARK(BM_AppendCompactPretty)->Unit(benchmark::kMillisecond);

void BM_AppendCompactEscapeHTML(benchmark::State& state) {
  static const std::string raw = Markup();
  Compact(state, raw, true);
}
BENCHMARK(BM_AppendCompactEscapeHTML)->Unit(benchmark::kMillisecond);

}  // namespace
