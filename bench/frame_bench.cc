// The envelope check on typical and very large lines, id keys and reply
// encoding of a typical and an 8 MiB result.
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

// A tool result as the app sends it, re-emitted compact into the reply line.
void BM_EncodeSmallReply(benchmark::State& state) {
  const std::string result =
      R"({"content":[{"type":"text","text":"Quarterly report: revenue up 4%, see \"notes\" <draft>"}],)"
      R"("structuredContent":{"rows":12,"space":"team-notes"},"isError":false})";
  for (auto _ : state) {
    qm::Result<qm::relay::Reply> line = qm::relay::encode({"42", result, ""});
    if (!line.ok()) state.SkipWithError("the reply did not encode");
    benchmark::DoNotOptimize(line);
  }
}
BENCHMARK(BM_EncodeSmallReply);

// An 8 MiB text result with a line break every 80 characters, the way file
// contents come back.
void BM_Encode8MiBReply(benchmark::State& state) {
  std::string text;
  while (text.size() < 8 * 1024 * 1024 - 200) text += std::string(78, 'a') + "\\n";
  const std::string result = R"({"content":[{"type":"text","text":")" + text + R"("}],"isError":false})";
  for (auto _ : state) {
    qm::Result<qm::relay::Reply> line = qm::relay::encode({"\"big\"", result, ""});
    if (!line.ok()) state.SkipWithError("the reply did not encode");
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(result.size()));
}
BENCHMARK(BM_Encode8MiBReply)->Unit(benchmark::kMillisecond);

}  // namespace
