// The envelope check on typical and very large lines, id keys and reply
// encoding.
#include <benchmark/benchmark.h>

#include "relay/frame.h"

namespace {

using qm::relay::parseEnvelope;

void BM_ParseSmallRequest(benchmark::State& state) {
  std::string line =
      R"({"jsonrpc":"2.0","id":42,"method":"tools/call","params":{"name":"search","arguments":{"query":"quarterly report","limit":20,"space":"team-notes"},"_meta":{"progressToken":7}}})";
  line.resize(300, ' ');
  for (auto _ : state) benchmark::DoNotOptimize(parseEnvelope(line));
}
BENCHMARK(BM_ParseSmallRequest);

void BM_ParseLargeRequest(benchmark::State& state) {
  // An 8 MiB line: a file's worth of text in one string, plus structure.
  std::string body(8 * 1024 * 1024 - 200, 'x');
  for (size_t i = 0; i < body.size(); i += 97) body[i] = ' ';
  std::string line = R"({"jsonrpc":"2.0","id":"big","method":"tools/call","params":{"name":"put","arguments":{"text":")" +
                     body + R"(","n":[1,2,3]}}})";
  for (auto _ : state) benchmark::DoNotOptimize(parseEnvelope(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_ParseLargeRequest)->Unit(benchmark::kMillisecond);

void BM_ParseLargeNestedRequest(benchmark::State& state) {
  std::string items;
  while (items.size() < 8 * 1024 * 1024 - 300) items += R"({"k":"value","n":12345,"f":[true,false,null]},)";
  items.pop_back();
  std::string line = R"({"jsonrpc":"2.0","id":1,"method":"x","params":{"items":[)" + items + "]}}";
  for (auto _ : state) benchmark::DoNotOptimize(parseEnvelope(line));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_ParseLargeNestedRequest)->Unit(benchmark::kMillisecond);

void BM_IdKey(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(qm::relay::idKey("\"req-\\u0031-0042\""));
    benchmark::DoNotOptimize(qm::relay::idKey("12345"));
  }
}
BENCHMARK(BM_IdKey);

void BM_ErrorReply(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(qm::relay::errorReply("17", -32001, "Quorbit can't be reached: open Quorbit"));
  }
}
BENCHMARK(BM_ErrorReply);

}  // namespace
