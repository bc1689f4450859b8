// The relay as an assistant app sees it: the built `quorbit-mcp serve --tier
// small` runs as a child process with pipes for its standard streams, a
// private home folder whose endpoint file names an in-process test app, and
// one initialized session. Every figure is taken next to a plain libcurl
// POST to the same app in the same run (a fresh connection per request and
// the same session headers, as the relay sends them), so the counters say
// what the relay itself adds:
//
//   BM_RelayPingRoundTrip  median round trip of a ping, relay and direct,
//                          and the share the relay adds at the median
//   BM_RelayFourInFlight   tool calls per second against an app that takes
//                          10 ms per call: one at a time, four in flight,
//                          and the speedup
//   BM_Relay100MiBReply    a 100 MiB reply relayed: MiB/s, and the child's
//                          peak resident memory against the reply's size
//   BM_BigReply*           the steps a worker takes with such a reply, in
//                          this process, each on its own: receiving it into
//                          new memory, the key screen, reading the JSON-RPC
//                          reply, and encoding the line for standard output
//
// Run with `make bench` (or build/qm_bench --benchmark_filter=Relay).
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/carries_key.h"
#include "app/upstream.h"
#include "base/buffer.h"
#include "base/json_text.h"
#include "relay/frame.h"
#include "testapp/test_app.h"
#include "relay_process.h"
#include "session_header.h"

#ifndef QM_PROGRAM
#define QM_PROGRAM "build/quorbit-mcp"
#endif

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qm::testapp::Fault;
using qm::testapp::TestApp;
using qm::bench::PrivateHome;
using qm::bench::RelayProcess;

constexpr const char* kProtocolVersion = "2025-06-18";
constexpr size_t kBigReply = size_t{100} << 20;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the calling thread in seconds.
double ThreadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The raw "id", "result" and "error" of a reply line; nothing when the line
// is not a JSON object.
struct ReplyParts {
  std::string id, result, error;
};

std::optional<ReplyParts> PartsOf(std::string_view line) {
  ReplyParts p;
  bool ok = qm::json::ValidObject(line, [&p](std::string_view name, std::string_view value) {
    std::optional<std::string> n = qm::json::DecodeString(name);
    if (n == "id") p.id = value;
    if (n == "result") p.result = value;
    if (n == "error") p.error = value;
  });
  if (!ok) return std::nullopt;
  return p;
}

std::string PingLine(long id) { return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})"; }

std::string CallLine(long id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"bench"}}})";
}

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t Count(char*, size_t size, size_t n, void* out) {
  *static_cast<size_t*>(out) += size * n;
  return size * n;
}

// Where a direct reply goes: kept in `body`, or only counted.
struct DirectSink {
  std::string* body = nullptr;
  size_t* counted = nullptr;
};

// One POST straight to the app's MCP endpoint on a connection of its own,
// with the headers the relay sends. Returns the HTTP status (0 when the
// exchange failed); the reply goes to `sink`, the session id the app handed
// out, if any, to `sessionOut`.
long DirectPost(int port, const std::string& key, const std::string& session, const std::string& payload,
                DirectSink sink, std::string* sessionOut = nullptr) {
  CURL* easy = curl_easy_init();
  if (!easy) return 0;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp/small";
  std::vector<std::string> lines = {"Authorization: Bearer " + key, "Accept: application/json, text/event-stream",
                                    "Content-Type: application/json", "Expect:", "Connection: close"};
  if (!session.empty()) {
    lines.push_back("Mcp-Session-Id: " + session);
    lines.push_back(std::string("MCP-Protocol-Version: ") + kProtocolVersion);
  }
  curl_slist* headers = nullptr;
  for (const std::string& h : lines) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  if (sink.body) {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, sink.body);
  } else {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Count);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, sink.counted);
  }
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
  if (sessionOut) {
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, qm::bench::CollectSessionId);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, sessionOut);
  }
  long status = 0;
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return status;
}

// The test app, the relay in front of it with an initialized session, and
// a session of its own for the direct requests.
class Bench {
 public:
  Bench() {
    std::signal(SIGPIPE, SIG_IGN);  // a relay that died must not take the bench with it
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (qm::Error err = app_.Start()) {
      error_ = "test app: " + err.Text();
      return;
    }
    home_ = std::make_unique<PrivateHome>(app_.port());
    if (!home_->ok()) {
      error_ = "cannot lay out the home folder";
      return;
    }
    relay_ = std::make_unique<RelayProcess>(home_->path(), app_.key());
    if (!relay_->running()) {
      error_ = std::string("cannot start ") + QM_PROGRAM;
      return;
    }
    std::string init = std::string(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")") +
                       kProtocolVersion + R"(","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
    std::optional<ReplyParts> reply = Ask(init);
    if (!reply || reply->id != "0" || reply->result.empty()) {
      error_ = "the relay did not initialize: " + relay_->Log();
      return;
    }
    if (!relay_->Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})")) {
      error_ = "the relay's input closed";
      return;
    }
    std::string body;
    if (DirectPost(app_.port(), app_.key(), "", init, {&body}, &direct_) != 200 || direct_.empty()) {
      error_ = "the app gave no session to the direct client";
      return;
    }
    body.clear();
    DirectPost(app_.port(), app_.key(), direct_, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", {&body});
  }

  // Ends the relay (end of input) and reports a failure on `state` when it
  // did not exit normally.
  void Finish(benchmark::State& state) {
    if (!relay_ || !relay_->running()) return;
    int status = relay_->Finish();
    if (status != 0 && error_.empty()) {
      error_ = "the relay exited with " + std::to_string(status) + ": " + relay_->Log();
      state.SkipWithError(error_.c_str());
    }
  }

  // Sends one line and reads the reply line that follows it.
  std::optional<ReplyParts> Ask(const std::string& line) {
    if (!relay_->Send(line)) return std::nullopt;
    std::optional<std::string_view> got = relay_->ReadLine();
    if (!got) return std::nullopt;
    return PartsOf(*got);
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  TestApp& app() { return app_; }
  RelayProcess& relay() { return *relay_; }
  const std::string& directSession() const { return direct_; }

  long Direct(const std::string& payload, std::string* body) {
    body->clear();
    return DirectPost(app_.port(), app_.key(), direct_, payload, {body});
  }

 private:
  TestApp app_;
  std::unique_ptr<PrivateHome> home_;
  std::unique_ptr<RelayProcess> relay_;
  std::string direct_;
  std::string error_;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

// One ping through the relay and one straight to the app per iteration, in
// alternating order so that drift in the machine's load hits both alike.
// The benchmark's own time is the relay's round trip.
void BM_RelayPingRoundTrip(benchmark::State& state) {
  Bench b;
  if (!b.ok()) {
    state.SkipWithError(b.error().c_str());
    return;
  }
  std::vector<double> relayed, direct;
  relayed.reserve(static_cast<size_t>(state.max_iterations));
  direct.reserve(static_cast<size_t>(state.max_iterations));
  std::string body;
  long id = 1;
  double directCPU = 0;
  auto throughRelay = [&]() -> double {
    std::string line = PingLine(id);
    Clock::time_point start = Clock::now();
    std::optional<ReplyParts> r = b.Ask(line);
    double t = Seconds(Clock::now() - start);
    if (!r || r->id != std::to_string(id) || r->result != "{}") state.SkipWithError("ping through the relay failed");
    ++id;
    return t;
  };
  auto straight = [&]() -> double {
    std::string line = PingLine(id);
    Clock::time_point start = Clock::now();
    double cpu = ThreadCPU();
    long status = b.Direct(line, &body);
    directCPU += ThreadCPU() - cpu;
    double t = Seconds(Clock::now() - start);
    std::optional<ReplyParts> r = PartsOf(body);
    if (status != 200 || !r || r->id != std::to_string(id) || r->result != "{}") {
      state.SkipWithError("direct ping failed");
    }
    ++id;
    return t;
  };
  for (int i = 0; i < 50 && !state.error_occurred(); ++i) {  // warm both paths up
    throughRelay();
    straight();
  }
  bool relayFirst = true;
  directCPU = 0;
  RelayProcess::Usage before = b.relay().ThreadUsage();
  for (auto _ : state) {
    if (state.error_occurred()) break;
    double r, d;
    if (relayFirst) {
      r = throughRelay();
      d = straight();
    } else {
      d = straight();
      r = throughRelay();
    }
    relayFirst = !relayFirst;
    relayed.push_back(r);
    direct.push_back(d);
    state.SetIterationTime(r);
    // The app keeps every request it saw; the bench needs none of them.
    if (relayed.size() % 256 == 0) b.app().ClearRequests();
  }
  RelayProcess::Usage after = b.relay().ThreadUsage();
  b.Finish(state);
  if (state.error_occurred() || relayed.empty()) return;
  double rm = Percentile(relayed, 0.5), dm = Percentile(direct, 0.5);
  state.counters["relay_median_us"] = rm * 1e6;
  state.counters["direct_median_us"] = dm * 1e6;
  state.counters["relay_p90_us"] = Percentile(relayed, 0.9) * 1e6;
  state.counters["direct_p90_us"] = Percentile(direct, 0.9) * 1e6;
  state.counters["added_pct"] = (rm / dm - 1) * 100;
  // What the relay spends on each ping whatever the machine's load: its
  // threads' CPU time and how often they were switched out; next to the
  // CPU time the direct client's thread spends on its exchange.
  double n = static_cast<double>(relayed.size());
  state.counters["relay_cpu_us_per_ping"] = (after.cpuNs - before.cpuNs) / 1e3 / n;
  state.counters["direct_cpu_us_per_ping"] = directCPU * 1e6 / n;
  state.counters["relay_switches_per_ping"] = (after.switches - before.switches) / n;
}
BENCHMARK(BM_RelayPingRoundTrip)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Runs `total` tool calls through the relay with up to `inFlight` of them
// outstanding at once; false when a reply is missing or not a result.
bool RelayCalls(Bench& b, long& id, int total, int inFlight) {
  std::vector<std::string> outstanding;
  int sent = 0, done = 0;
  while (done < total) {
    while (sent < total && static_cast<int>(outstanding.size()) < inFlight) {
      if (!b.relay().Send(CallLine(id))) return false;
      outstanding.push_back(std::to_string(id++));
      ++sent;
    }
    std::optional<std::string_view> line = b.relay().ReadLine();
    if (!line) return false;
    std::optional<ReplyParts> r = PartsOf(*line);
    if (!r || r->result.empty() || r->result.find("\"isError\":false") == std::string::npos) return false;
    auto it = std::find(outstanding.begin(), outstanding.end(), r->id);
    if (it == outstanding.end()) return false;
    outstanding.erase(it);
    ++done;
  }
  return true;
}

// The same calls straight to the app from `threads` threads at once.
bool DirectCalls(Bench& b, long& id, int total, int threads) {
  std::vector<std::thread> pool;
  std::vector<int> good(static_cast<size_t>(threads), 0);
  long first = id;
  id += total;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::string body;
      for (int i = t; i < total; i += threads) {
        std::string line = CallLine(first + i);
        body.clear();
        long status = DirectPost(b.app().port(), b.app().key(), b.directSession(), line, {&body});
        std::optional<ReplyParts> r = PartsOf(body);
        if (status == 200 && r && r->id == std::to_string(first + i) && !r->result.empty()) ++good[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& th : pool) th.join();
  int sum = 0;
  for (int g : good) sum += g;
  return sum == total;
}

// Tool calls against an app that takes 10 ms for each: one at a time, then
// four in flight, through the relay; the direct figures show what the app
// allows. The benchmark's own time is the four-in-flight batch.
void BM_RelayFourInFlight(benchmark::State& state) {
  constexpr int kSequential = 20, kParallel = 80;
  Bench b;
  if (!b.ok()) {
    state.SkipWithError(b.error().c_str());
    return;
  }
  b.app().Misbehave(Fault::Slow(10ms).For("tools/call").Times(0));
  long id = 1;
  if (!RelayCalls(b, id, 4, 4)) state.SkipWithError("a tool call through the relay failed");  // warm-up
  double seq = 0, par = 0, directSeq = 0, directPar = 0;
  for (auto _ : state) {
    if (state.error_occurred()) break;
    Clock::time_point t0 = Clock::now();
    bool ok = RelayCalls(b, id, kSequential, 1);
    Clock::time_point t1 = Clock::now();
    ok = ok && RelayCalls(b, id, kParallel, 4);
    Clock::time_point t2 = Clock::now();
    ok = ok && DirectCalls(b, id, kSequential, 1);
    Clock::time_point t3 = Clock::now();
    ok = ok && DirectCalls(b, id, kParallel, 4);
    Clock::time_point t4 = Clock::now();
    if (!ok) {
      state.SkipWithError("a tool call failed");
      break;
    }
    seq += Seconds(t1 - t0);
    par += Seconds(t2 - t1);
    directSeq += Seconds(t3 - t2);
    directPar += Seconds(t4 - t3);
    state.SetIterationTime(Seconds(t2 - t1));
    b.app().ClearRequests();
  }
  b.Finish(state);
  if (state.error_occurred() || seq == 0) return;
  double n = static_cast<double>(state.iterations());
  double seqRate = kSequential * n / seq, parRate = kParallel * n / par;
  state.counters["one_at_a_time_per_s"] = seqRate;
  state.counters["four_in_flight_per_s"] = parRate;
  state.counters["speedup"] = parRate / seqRate;
  state.counters["direct_one_per_s"] = kSequential * n / directSeq;
  state.counters["direct_four_per_s"] = kParallel * n / directPar;
  state.SetItemsProcessed(static_cast<int64_t>(kParallel) * state.iterations());
}
BENCHMARK(BM_RelayFourInFlight)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A 100 MiB reply to one tool call, relayed to standard output, then the
// same reply read straight from the app; both are counted as they arrive,
// not kept. The benchmark's own time (and bytes per second) is the relay's;
// peak_MiB is the child's highest resident memory (VmHWM) over its whole
// life, read before it ends.
void BM_Relay100MiBReply(benchmark::State& state) {
  Bench b;
  if (!b.ok()) {
    state.SkipWithError(b.error().c_str());
    return;
  }
  long baseKiB = b.relay().StatusKiB("VmRSS");
  long id = 1;
  double relayed = 0, direct = 0, untilFirstByte = 0;
  for (auto _ : state) {
    if (state.error_occurred()) break;
    b.app().Misbehave(Fault::Big(kBigReply).For("tools/call").Times(1));
    std::string want = std::to_string(id);
    Clock::time_point t0 = Clock::now();
    if (!b.relay().Send(CallLine(id++))) {
      state.SkipWithError("the relay's input closed");
      break;
    }
    std::optional<RelayProcess::Skim> line = b.relay().SkimLine(60s);
    Clock::time_point t1 = Clock::now();
    // The whole reply is the app's result in the relay's envelope: a few
    // bytes either way, the id in the head, no error.
    bool ok = line && line->size + 64 >= kBigReply && line->size <= kBigReply + 64;
    if (ok) {
      std::string_view head = std::string_view(line->head).substr(0, 64);
      ok = head.find("\"id\":" + want) != std::string_view::npos && head.find("\"result\"") != std::string_view::npos &&
           line->tail.find("}]}}") != std::string::npos;
    }
    if (!ok) {
      state.SkipWithError(("the relayed 100 MiB reply is not whole: " + b.relay().Log()).c_str());
      break;
    }

    b.app().Misbehave(Fault::Big(kBigReply).For("tools/call").Times(1));
    Clock::time_point t2 = Clock::now();
    size_t counted = 0;
    long status = DirectPost(b.app().port(), b.app().key(), b.directSession(), CallLine(id++), {nullptr, &counted});
    Clock::time_point t3 = Clock::now();
    if (status != 200 || counted != kBigReply) {
      state.SkipWithError("the direct 100 MiB reply is not whole");
      break;
    }
    relayed += Seconds(t1 - t0);
    untilFirstByte += Seconds(line->firstByte - t0);
    direct += Seconds(t3 - t2);
    state.SetIterationTime(Seconds(t1 - t0));
  }
  long peakKiB = b.relay().StatusKiB("VmHWM");
  b.Finish(state);
  if (state.error_occurred() || relayed == 0) return;
  double mib = static_cast<double>(kBigReply >> 20) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(kBigReply) * state.iterations());
  state.counters["relay_MiB_per_s"] = mib / relayed;
  state.counters["direct_MiB_per_s"] = mib / direct;
  // Where the relay's time goes: before its first byte reaches standard
  // output (receiving, screening, parsing, encoding), and streaming it out.
  double n = static_cast<double>(state.iterations());
  state.counters["relay_first_byte_ms"] = untilFirstByte / n * 1e3;
  state.counters["relay_stream_ms"] = (relayed - untilFirstByte) / n * 1e3;
  if (peakKiB > 0) {
    state.counters["peak_MiB"] = static_cast<double>(peakKiB) / 1024;
    state.counters["peak_x_reply"] = static_cast<double>(peakKiB) * 1024 / static_cast<double>(kBigReply);
  }
  if (baseKiB > 0) state.counters["idle_MiB"] = static_cast<double>(baseKiB) / 1024;
}
BENCHMARK(BM_Relay100MiBReply)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

// The app's 100 MiB reply as the test app writes it.
const std::string& BigBody() {
  static const std::string body = [] {
    std::string head = R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":")";
    std::string tail = R"("}]}})";
    std::string b = head;
    b.append(kBigReply - head.size() - tail.size(), 'x');
    b += tail;
    return b;
  }();
  return body;
}

void BigStageDone(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(kBigReply) * state.iterations());
}

// The reply landing in a buffer reserved for its length, in the 256 KiB
// pieces the HTTP client hands over: mostly the cost of fresh pages.
void BM_BigReplyReceive(benchmark::State& state) {
  const std::string& body = BigBody();
  for (auto _ : state) {
    std::string data;
    qm::ReserveLarge(data, body.size());
    for (size_t at = 0; at < body.size(); at += 256 * 1024) data.append(body, at, 256 * 1024);
    benchmark::DoNotOptimize(data.data());
  }
  BigStageDone(state);
}
BENCHMARK(BM_BigReplyReceive)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same, with the JSON check and the key screen run on each piece as it
// lands, as the relay reads a reply; then the member reading that follows
// the last piece.
void BM_BigReplyReceiveChecked(benchmark::State& state) {
  const std::string& body = BigBody();
  for (auto _ : state) {
    std::string data;
    qm::ReserveLarge(data, body.size());
    qm::app::ReplyCheck check("test-key-0123456789");
    for (size_t at = 0; at < body.size(); at += 256 * 1024) {
      data.append(body, at, 256 * 1024);
      check.Add(data);
    }
    qm::app::ReplyCheck::Verdict v = check.Finish(data);
    std::optional<qm::app::RPCBody> rpc = qm::app::parseRPC(data, v.members);
    if (v.scan.found || !v.scan.readable || !rpc) state.SkipWithError("the check misread the reply");
  }
  BigStageDone(state);
}
BENCHMARK(BM_BigReplyReceiveChecked)->Iterations(3)->Unit(benchmark::kMillisecond);

void KeyScreen(benchmark::State& state, qm::app::KeyScan (*screen)(std::string_view, std::string_view)) {
  const std::string& body = BigBody();
  for (auto _ : state) {
    qm::app::KeyScan scan = screen(body, "test-key-0123456789");
    if (scan.found || !scan.readable) state.SkipWithError("the key screen misread the reply");
  }
  BigStageDone(state);
}

void BM_BigReplyKeyScreen(benchmark::State& state) { KeyScreen(state, qm::app::carriesKey); }
BENCHMARK(BM_BigReplyKeyScreen)->Iterations(3)->Unit(benchmark::kMillisecond);

// The key screen of a reply that already passed the JSON-RPC check, as the
// relay runs it.
void BM_BigReplyKeyScreenChecked(benchmark::State& state) { KeyScreen(state, qm::app::carriesKeyInValidJSON); }
BENCHMARK(BM_BigReplyKeyScreenChecked)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BigReplyParse(benchmark::State& state) {
  const std::string& body = BigBody();
  for (auto _ : state) {
    std::optional<qm::app::RPCBody> rpc = qm::app::parseRPC(body);
    if (!rpc || rpc->Result.size() + 64 < kBigReply) state.SkipWithError("the reply did not parse");
  }
  BigStageDone(state);
}
BENCHMARK(BM_BigReplyParse)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BigReplyEncode(benchmark::State& state) {
  std::optional<qm::app::RPCBody> rpc = qm::app::parseRPC(BigBody());
  if (!rpc) {
    state.SkipWithError("the reply did not parse");
    return;
  }
  qm::relay::WireReply reply{"7", std::move(rpc->Result), ""};
  for (auto _ : state) {
    qm::Result<qm::relay::Reply> line = qm::relay::encode(reply);
    if (!line.ok() || line->text().size() < kBigReply) state.SkipWithError("the reply did not encode");
  }
  BigStageDone(state);
}
BENCHMARK(BM_BigReplyEncode)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
