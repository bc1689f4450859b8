// The exchange with the app: a small round trip through upstream::Do next to
// a plain libcurl POST to the same test app, and a 100 MiB reply through Do
// next to the same reply read by plain libcurl into a string.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>

#include "app/http_client.h"
#include "app/upstream.h"
#include "base/loop.h"
#include "testapp/test_app.h"

namespace {

using namespace std::chrono_literals;
using qm::app::Snapshot;
using qm::app::Upstream;
using qm::testapp::Fault;
using qm::testapp::TestApp;

const std::string kPing = R"({"jsonrpc":"2.0","id":"bench-1","method":"ping"})";

// A started app with a session, the snapshot to reach it, and the loop the
// exchanges run on (one for all, as in the relay).
struct Fixture {
  qm::Loop loop;
  TestApp app;
  Snapshot snap;
  std::string session;
  Upstream up{qm::app::newHTTPClient(), 120s, 5s};

  Fixture() {
    if (app.Start()) std::abort();
    snap = Snapshot{app.key(), app.port(), "small"};
    std::string init = R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})";
    session = Post(init).sessionID;
  }

  // One POST in the session, run on the loop.
  qm::app::Exchange Post(const std::string& body) {
    std::string version = session.empty() ? "" : "2025-06-18";
    return loop.Run(up.Do(qm::Context::Background(), "POST", session, version, snap, &body));
  }
};

void BM_SmallPostThroughDo(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    qm::app::Exchange e = f.Post(kPing);
    if (e.status != 200) state.SkipWithError("not answered 200");
    benchmark::DoNotOptimize(e.body.data());
  }
}
BENCHMARK(BM_SmallPostThroughDo)->UseRealTime();

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The same request with one easy handle and nothing else around it.
void BM_SmallPostDirectCurl(benchmark::State& state) {
  Fixture f;
  CURL* easy = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(f.app.port()) + "/mcp/small";
  curl_slist* headers = nullptr;
  for (std::string h : {"Authorization: Bearer " + f.app.key(), std::string("Accept: application/json, text/event-stream"),
                        std::string("Content-Type: application/json"), "Mcp-Session-Id: " + f.session,
                        std::string("MCP-Protocol-Version: 2025-06-18")}) {
    headers = curl_slist_append(headers, h.c_str());
  }
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kPing.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(kPing.size()));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  for (auto _ : state) {
    body.clear();
    CURLcode rc = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) state.SkipWithError("not answered 200");
    benchmark::DoNotOptimize(body.data());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_SmallPostDirectCurl)->UseRealTime();

void BM_100MiBReplyThroughDo(benchmark::State& state) {
  Fixture f;
  constexpr size_t kSize = size_t{100} << 20;
  f.app.Misbehave(Fault::Big(kSize).Times(0));
  for (auto _ : state) {
    qm::app::Exchange e = f.Post(kPing);
    if (e.body.size() != kSize) state.SkipWithError("short reply");
    benchmark::DoNotOptimize(e.body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_100MiBReplyThroughDo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_100MiBReplyDirectCurl(benchmark::State& state) {
  Fixture f;
  constexpr size_t kSize = size_t{100} << 20;
  f.app.Misbehave(Fault::Big(kSize).Times(0));
  CURL* easy = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(f.app.port()) + "/mcp/small";
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kPing.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  for (auto _ : state) {
    body = std::string();
    body.reserve(kSize);
    if (curl_easy_perform(easy) != CURLE_OK || body.size() != kSize) state.SkipWithError("short reply");
    benchmark::DoNotOptimize(body.data());
  }
  curl_easy_cleanup(easy);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
}
BENCHMARK(BM_100MiBReplyDirectCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
