// The endpoint file's cost: parsing its bytes, and a whole read with every
// trust check, as the relay does at most every few seconds.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "endpoint/file.h"
#include "endpoint/format.h"

namespace {

// Times the endpoint file in two ways: parsing a fixed string alone, and File::Read on a real file
// in a throwaway home folder. The folder is laid out with owner-only modes before the loop and
// removed after it, so only the reads are timed.
void BM_ParseEndpointFile(benchmark::State& state) {
  const std::string text = R"({"v":1,"port":47800,"pid":4242,"started":"2026-01-01T00:00:00Z","tiers":["small","large","full"]})";
  for (auto _ : state) {
    qm::Result<int> port = qm::endpoint::parseFile(text);
    benchmark::DoNotOptimize(port);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseEndpointFile);

void BM_ReadEndpointFile(benchmark::State& state) {
  char tmpl[] = "/tmp/qm-bench-home-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::string home = tmpl;
  std::filesystem::create_directories(home + "/.quorbit/ai-connect");
  ::chmod((home + "/.quorbit").c_str(), 0700);
  ::chmod((home + "/.quorbit/ai-connect").c_str(), 0700);
  // The temporary stream is destroyed at the end of this statement, so the JSON is flushed and
  // closed before the chmod and the first read.
  std::ofstream(home + "/.quorbit/ai-connect/endpoint.json") << R"({"v":1,"port":47800})";
  ::chmod((home + "/.quorbit/ai-connect/endpoint.json").c_str(), 0600);
  // The callback ignores its path and answers with this process's effective uid.
  qm::endpoint::File f(home, qm::Error(), "endpoint.json",
                       [](const std::string&) { return static_cast<uint32_t>(::geteuid()); });
  for (auto _ : state) {
    qm::Result<int> port = f.Read(qm::Context::Background());
    if (!port.ok()) {
      state.SkipWithError(port.error().Text().c_str());
      // Breaks rather than returns, so the folder is still removed below.
      break;
    }
    benchmark::DoNotOptimize(port);
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_ReadEndpointFile);

}  // namespace
