// Saving downloads into a memory-backed folder, and making safe names.
//
// The save size is 64 MiB by default; QM_SAVE_BYTES sets another, e.g.
//   QM_SAVE_BYTES=1073741824 qm_bench --benchmark_filter=Save
// The counter peak_rss_growth_KiB is how far the process's peak resident
// memory rose above its level before the saves (Linux only).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include <unistd.h>

#include "base/context.h"
#include "base/stream.h"
#include "filesfolder/dir.h"
#include "filesfolder/name.h"
#include "testing/proc_status.h"

namespace {

using qm::files::Dir;

// Hands out `total` bytes of a fixed pattern.
class PatternReader : public qm::ByteReader {
 public:
  explicit PatternReader(int64_t total) : left_(total) {
    for (size_t i = 0; i < sizeof pattern_; ++i) pattern_[i] = static_cast<char>(i * 131 + 7);
  }
  qm::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return qm::errEOF;
    size_t k = std::min({n, sizeof pattern_, static_cast<size_t>(left_)});
    std::memcpy(buf, pattern_, k);
    left_ -= static_cast<int64_t>(k);
    return k;
  }

 private:
  int64_t left_;
  char pattern_[1 << 20];
};

void BM_Save(benchmark::State& state) {
  const int64_t size = state.range(0);
  std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string folder = base + "/qm-files-bench-" + std::to_string(::getpid());
  qm::Result<std::shared_ptr<Dir>> dir = qm::files::Open(folder, {});
  if (!dir.ok()) {
    state.SkipWithError(dir.error().Text().c_str());
    return;
  }
  auto reader = std::make_unique<PatternReader>(0);  // allocated before the baseline
  // Start the peak over from here (writing 5 to clear_refs resets it).
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long baseline = qm::testing::ProcStatusKiB(getpid(), "VmRSS");
  for (auto _ : state) {
    *reader = PatternReader(size);
    qm::Result<qm::files::Saved> saved = (*dir)->Save(qm::Context::Background(), "large download.bin", *reader, "");
    if (!saved.ok()) {
      state.SkipWithError(saved.error().Text().c_str());
      break;
    }
    state.PauseTiming();
    (void)(*dir)->root().Remove(saved->name);
    state.ResumeTiming();
  }
  long peak = qm::testing::ProcStatusKiB(getpid(), "VmHWM");
  if (baseline >= 0 && peak >= 0) state.counters["peak_rss_growth_KiB"] = static_cast<double>(peak - baseline);
  state.SetBytesProcessed(state.iterations() * size);
  (void)(*dir)->Close();
  std::remove(folder.c_str());
}

const int kSaveRegistered = [] {
  int64_t size = 64 << 20;
  if (const char* env = std::getenv("QM_SAVE_BYTES")) size = std::atoll(env);
  benchmark::RegisterBenchmark("BM_Save", BM_Save)->Arg(size)->Unit(benchmark::kMillisecond)->UseRealTime();
  return 0;
}();

std::string nameOf(const std::string& piece, size_t characters) {
  std::string out;
  size_t count = 0;
  while (count < characters) {
    for (size_t i = 0; i < piece.size() && count < characters;) {
      size_t n = 1;
      unsigned char c = static_cast<unsigned char>(piece[i]);
      if (c >= 0xF0) n = 4; else if (c >= 0xE0) n = 3; else if (c >= 0xC0) n = 2;
      out.append(piece, i, n);
      i += n;
      ++count;
    }
  }
  return out;
}

void BM_SafeNameAscii300(benchmark::State& state) {
  std::string name = nameOf("Quarterly report: <final> v2 ", 296) + ".pdf";
  for (auto _ : state) benchmark::DoNotOptimize(qm::files::SafeName(name));
}
BENCHMARK(BM_SafeNameAscii300);

void BM_SafeNameMixedScripts300(benchmark::State& state) {
  std::string name = nameOf("R\u00e9sum\u00e9 \u5831\u544a \u062a\u0642\u0631\u064a\u0631 \U0001F4C4 e\u0301 ", 296) + ".pdf";
  for (auto _ : state) benchmark::DoNotOptimize(qm::files::SafeName(name));
}
BENCHMARK(BM_SafeNameMixedScripts300);

// The reserved-name check, hand-written against the library's regular
// expressions (ASCII form of the pattern: byte-wise matching cannot express
// the superscript digits).
const char* const kStems[] = {"report", "CON", "com1", "Quarterly report final", "lpt9", "conout$"};

void BM_ReservedNameHandwritten(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* s : kStems) benchmark::DoNotOptimize(qm::files::reservedName(s));
  }
}
BENCHMARK(BM_ReservedNameHandwritten);

void BM_ReservedNameStdRegex(benchmark::State& state) {
  static const std::regex reserved(R"(^(con|prn|aux|nul|com[0-9]|lpt[0-9]|conin\$|conout\$)$)", std::regex::icase);
  for (auto _ : state) {
    for (const char* s : kStems) benchmark::DoNotOptimize(std::regex_match(s, reserved));
  }
}
BENCHMARK(BM_ReservedNameStdRegex);

}  // namespace
