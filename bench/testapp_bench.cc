// Large files through the test app's REST file API over loopback, with the
// relay's HTTP client: a download of generated content and a chunked
// multipart upload, every byte hashed on the client side (download) or by
// the app (upload) and checked.
//
// The size is 1 GiB by default; QM_TESTAPP_BYTES sets another, e.g.
//   QM_TESTAPP_BYTES=67108864 qm_bench --benchmark_filter=TestApp
// FillPattern and ContentHash are measured alone too, as the floor that the
// app's own work puts under both transfers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "app/http_client.h"
#include "base/loop.h"
#include "testapp/pattern.h"
#include "testapp/test_app.h"

namespace {

using qm::testapp::ContentHash;
using qm::testapp::FillPattern;
using qm::testapp::PatternHash;
using qm::testapp::TestApp;

uint64_t Size() {
  const char* v = std::getenv("QM_TESTAPP_BYTES");
  return v ? std::strtoull(v, nullptr, 10) : uint64_t{1} << 30;
}

std::string URL(const TestApp& app, const std::string& target) {
  return "http://127.0.0.1:" + std::to_string(app.port()) + target;
}

// One download on the loop: empty when the app's bytes arrived intact, else
// what went wrong.
qm::Task<std::string> DownloadOnce(const qm::app::HTTPClient* client, qm::app::HTTPRequest r, uint64_t want) {
  qm::Result<std::shared_ptr<qm::app::HTTPResponse>> got = co_await client->Send(qm::Context::Background(), std::move(r));
  if (!got.ok() || (*got)->status() != 200) co_return "no 200 reply";
  ContentHash h;
  std::function<qm::Error(std::string_view)> sink = [&h](std::string_view piece) {
    h.Update(piece);
    return qm::Error();
  };
  qm::Error err = co_await (*got)->ReadTo(sink);
  if (err || h.Digest() != want) co_return "the bytes differ";
  co_return "";
}

void BM_TestAppDownload(benchmark::State& state) {
  const uint64_t size = Size();
  const uint64_t want = PatternHash(size);
  TestApp app;
  if (app.Start()) std::abort();
  qm::testapp::StoredFile f;
  f.generatedSize = size;
  app.AddFile("bench", "big", f);
  qm::Loop loop;
  qm::app::HTTPClient client;
  for (auto _ : state) {
    qm::app::HTTPRequest r;
    r.method = "GET";
    r.url = URL(app, "/v2/spaces/bench/files/big/content");
    r.headers = {{"Authorization", "Bearer " + app.key()}};
    std::string failed = loop.Run(DownloadOnce(&client, std::move(r), want));
    if (!failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_TestAppDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// The multipart stream of one upload, the content generated as the
// exchange takes it; always at hand.
class GeneratedBody : public qm::app::BodyStream {
 public:
  GeneratedBody(const std::string& head, const std::string& tail, uint64_t size)
      : head_(head), tail_(tail), size_(size) {}
  uint64_t total() const { return head_.size() + size_ + tail_.size(); }
  qm::Result<size_t> Take(char* buf, size_t cap) override {
    size_t k = static_cast<size_t>(std::min<uint64_t>(cap, total() - at_));
    for (size_t done = 0; done < k;) {
      uint64_t pos = at_ + done;
      size_t step;
      if (pos < head_.size()) {
        step = std::min(k - done, head_.size() - static_cast<size_t>(pos));
        std::memcpy(buf + done, head_.data() + pos, step);
      } else if (pos < head_.size() + size_) {
        step = static_cast<size_t>(std::min<uint64_t>(k - done, head_.size() + size_ - pos));
        FillPattern(pos - head_.size(), buf + done, step);
      } else {
        size_t t = static_cast<size_t>(pos - head_.size() - size_);
        step = std::min(k - done, tail_.size() - t);
        std::memcpy(buf + done, tail_.data() + t, step);
      }
      done += step;
    }
    at_ += k;
    return k;
  }

 private:
  const std::string& head_;
  const std::string& tail_;
  const uint64_t size_;
  uint64_t at_ = 0;
};

// One upload on the loop: the reply's status, or 0 when none came.
qm::Task<int> UploadOnce(const qm::app::HTTPClient* client, qm::app::HTTPRequest r) {
  qm::Result<std::shared_ptr<qm::app::HTTPResponse>> got = co_await client->Send(qm::Context::Background(), std::move(r));
  if (!got.ok()) co_return 0;
  int status = (*got)->status();
  (*got)->Close();
  co_return status;
}

void BM_TestAppUpload(benchmark::State& state) {
  const uint64_t size = Size();
  const uint64_t want = PatternHash(size);
  const std::string boundary = "quorbit-mcp-bench-0000-0000-0000-000000000000";
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  TestApp app;
  if (app.Start()) std::abort();
  qm::Loop loop;
  qm::app::HTTPClient client;
  int n = 0;
  for (auto _ : state) {
    auto body = std::make_shared<GeneratedBody>(head, tail, size);
    qm::app::HTTPRequest r;
    r.method = "POST";
    r.url = URL(app, "/v2/spaces/bench/files");
    r.headers = {{"Authorization", "Bearer " + app.key()},
                 {"Content-Type", "multipart/form-data; boundary=" + boundary},
                 {"Idempotency-Key", "bench-" + std::to_string(++n)}};
    r.sourceSize = static_cast<int64_t>(body->total());
    r.source = body;
    if (loop.Run(UploadOnce(&client, std::move(r))) != 201) {
      state.SkipWithError("no 201 reply");
      break;
    }
    std::vector<qm::testapp::Upload> ups = app.Uploads();
    if (ups.back().size != size || ups.back().hash != want || !ups.back().complete) {
      state.SkipWithError("the app received other bytes");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_TestAppUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FillPattern(benchmark::State& state) {
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  uint64_t at = 0;
  for (auto _ : state) {
    FillPattern(at, buf.get(), 1 << 20);
    at += 1 << 20;
    benchmark::DoNotOptimize(buf.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_FillPattern);

void BM_ContentHash(benchmark::State& state) {
  std::string data = qm::testapp::PatternBytes(0, 1 << 20);
  ContentHash h;
  for (auto _ : state) h.Update(data);
  benchmark::DoNotOptimize(h.Digest());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) << 20);
}
BENCHMARK(BM_ContentHash);

}  // namespace
