// Compact re-emission of JSON (what every relayed result goes through), on
// 8 MiB of compact, pretty-printed and HTML-heavy text; the UTF-8 check of
// every line and reply on 8 MiB of mostly ASCII and of mostly non-ASCII
// text, beside simdjson's where the build has it.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json_text.h"
#include "base/utf8.h"

#if defined(QM_BENCH_SIMDJSON)
#include <simdjson.h>
#endif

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

// Prose in Latin, Greek, CJK and emoji: few ASCII runs longer than a word.
std::string MixedScripts() {
  std::string text;
  while (text.size() < kSize) {
    text += "Größe \xCE\xB1\xCE\xB2\xCE\xB3 \xE6\x96\x87\xE5\xAD\x97\xE5\x88\x97 \xF0\x9F\x93\x84 r\xC3\xA9sum\xC3\xA9, ";
  }
  return text;
}

template <typename Check>
void Validate(benchmark::State& state, const std::string& text, Check check) {
  for (auto _ : state) {
    bool ok = check(text);
    if (!ok) state.SkipWithError("not valid UTF-8");
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Utf8Valid8MiBRecords(benchmark::State& state) {
  static const std::string raw = Records(false);
  Validate(state, raw, qm::utf8::Valid);
}
BENCHMARK(BM_Utf8Valid8MiBRecords)->Unit(benchmark::kMillisecond);

void BM_Utf8Valid8MiBMixedScripts(benchmark::State& state) {
  static const std::string raw = MixedScripts();
  Validate(state, raw, qm::utf8::Valid);
}
BENCHMARK(BM_Utf8Valid8MiBMixedScripts)->Unit(benchmark::kMillisecond);

#if defined(QM_BENCH_SIMDJSON)
bool SimdjsonValid(const std::string& s) { return simdjson::validate_utf8(s.data(), s.size()); }

void BM_Utf8Simdjson8MiBRecords(benchmark::State& state) {
  static const std::string raw = Records(false);
  Validate(state, raw, SimdjsonValid);
}
BENCHMARK(BM_Utf8Simdjson8MiBRecords)->Unit(benchmark::kMillisecond);

void BM_Utf8Simdjson8MiBMixedScripts(benchmark::State& state) {
  static const std::string raw = MixedScripts();
  Validate(state, raw, SimdjsonValid);
}
BENCHMARK(BM_Utf8Simdjson8MiBMixedScripts)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
