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
#include <vector>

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

// One exchange's status, 0 when none came.
qm::Task<int> StatusOf(const qm::app::HTTPClient& client, qm::app::HTTPRequest r) {
  auto got = co_await client.Send(qm::Context::Background(), std::move(r));
  co_return got.ok() ? (*got)->status() : 0;
}

// One download with its body hashed as it arrives: none when the app
// answered 200 with the bytes whose hash is `want`, else what went wrong.
qm::Task<const char*> DownloadHashed(const qm::app::HTTPClient& client, qm::app::HTTPRequest r, uint64_t want) {
  auto got = co_await client.Send(qm::Context::Background(), std::move(r));
  if (!got.ok() || (*got)->status() != 200) co_return "no 200 reply";
  ContentHash h;
  std::function<qm::Error(std::string_view)> sink = [&h](std::string_view piece) {
    h.Update(piece);
    return qm::Error();
  };
  qm::Error err = co_await (*got)->ReadTo(sink);
  if (err || h.Digest() != want) co_return "the bytes differ";
  co_return nullptr;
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
    if (const char* failed = loop.Run(DownloadHashed(client, r, want))) {
      state.SkipWithError(failed);
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_TestAppDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

// A multipart body of one file part, its content generated as it is read:
// always at hand, as a file read ahead would be at best.
class PatternUpload : public qm::app::BodyStream {
 public:
  PatternUpload(const std::string& head, uint64_t size, const std::string& tail)
      : head_(head), size_(size), tail_(tail), total_(head.size() + size + tail.size()) {}

  qm::Result<size_t> Take(char* buf, size_t cap) override {
    size_t k = static_cast<size_t>(std::min<uint64_t>(cap, total_ - at_));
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
  const uint64_t size_;
  const std::string& tail_;
  const uint64_t total_;
  uint64_t at_ = 0;
};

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
    qm::app::HTTPRequest r;
    r.method = "POST";
    r.url = URL(app, "/v2/spaces/bench/files");
    r.headers = {{"Authorization", "Bearer " + app.key()},
                 {"Content-Type", "multipart/form-data; boundary=" + boundary},
                 {"Idempotency-Key", "bench-" + std::to_string(++n)}};
    r.source = std::make_shared<PatternUpload>(head, size, tail);
    if (loop.Run(StatusOf(client, r)) != 201) {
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
