// Load: thousands of requests from several client patterns at once, mixed
// into one input (pipelined calls, cancellations, duplicate ids, bursts past
// the 32-slot queue), through the built program and through the relay in
// this process (which the ThreadSanitizer build then watches). Every
// request gets exactly one reply, or none where that is the documented
// outcome (a cancelled request), and the program's memory stays flat.
//
// QM_LOAD_REQUESTS sets the number of requests (2000 by default).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json_text.h"
#include "base/testing/block.h"
#include "base/testing/fake_streams.h"
#include "base/timer.h"
#include "serve/serve.h"
#include "testapp/test_app.h"
#include "testing/func_endpoint.h"
#include "tests/faults/relay_child.h"

#ifndef QM_SANITIZER
#define QM_SANITIZER ""
#endif

namespace qm::faults {
namespace {

using namespace std::chrono_literals;
using testapp::Fault;
using testapp::TestApp;

int LoadRequests() {
  const char* env = std::getenv("QM_LOAD_REQUESTS");
  int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 2000;
}

std::string Req(const std::string& id, const std::string& method, const std::string& params = "") {
  std::string line = R"({"jsonrpc":"2.0","id":")" + id + R"(","method":")" + method + "\"";
  if (!params.empty()) line += ",\"params\":" + params;
  return line + "}";
}

std::string EchoReq(const std::string& id) {
  return Req(id, "tools/call", R"({"name":"echo","arguments":{"text":")" + id + "\"}}");
}

std::string CancelOf(const std::string& id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":")" + id + "\"}}";
}

// What came back for one id.
struct Got {
  int replies = 0;
  int busy = 0;     // -32000
  int running = 0;  // -32600 "a request with this id is still running"
  int wrong = 0;    // anything that is not one of the answers this id may get
};

// Drives the four patterns against one relay and keeps the books. Ids are
// strings: the pattern's letter, "-", a number.
class Driver {
 public:
  // `send` writes one line to the relay's input.
  Driver(int total, std::function<void(const std::string&)> send) : send_(std::move(send)) {
    count_['p'] = total * 4 / 10;
    count_['c'] = total * 15 / 100;
    count_['d'] = total * 15 / 100 / 2;  // pairs
    count_['b'] = total - count_['p'] - count_['c'] - 2 * count_['d'];
    for (auto& [pattern, n] : count_) {
      got_[pattern].resize(static_cast<size_t>(n));
      cursor_[pattern] = 0;
    }
  }

  // Every line the relay writes, in order.
  void OnLine(const std::string& raw) {
    Line l = ParseLine(raw);
    std::optional<std::string> id = json::DecodeString(l.id);
    std::lock_guard<std::mutex> lock(mu_);
    ++lines_;
    cv_.notify_all();
    char pattern = id && id->size() > 2 ? (*id)[0] : '?';
    if (!got_.count(pattern)) {
      ++stray_;
      return;
    }
    size_t number = std::strtoul(id->c_str() + 2, nullptr, 10);
    if (number >= got_[pattern].size()) {
      ++stray_;
      return;
    }
    Got& g = got_[pattern][number];
    ++g.replies;
    bool busy = l.code == -32000 &&
                l.message == "The connection is busy: too many requests are waiting. Try again.";
    bool running = l.code == -32600 && l.message == "a request with this id is still running";
    g.busy += busy;
    g.running += running;
    bool ok;
    if (pattern == 'p') {
      // The echo tool answers with the text it was given, here the id: a
      // reply that went to another request shows.
      ok = busy || (l.result && !l.toolError && l.text == *id);
    } else {
      // The app has no such method: its own JSON-RPC error comes back.
      ok = busy || running || (l.code == -32601 && l.message == "Method not found");
    }
    if (!ok) ++g.wrong;
  }

  // Runs the patterns in four threads; `warm` runs once a tenth is done.
  void Run(const std::function<void()>& warm) {
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
      for (int i = 0; i < count_.at('p'); ++i) {
        if (i == count_.at('p') / 10) warm();
        Window('p', i, 8);
        Send(EchoReq(Id('p', i)));
      }
    });
    threads.emplace_back([&] {
      // A third is cancelled at once, a third two requests later (queued,
      // running or answered by then), a third never.
      for (int i = 0; i < count_.at('c'); ++i) {
        Window('c', i, 8);
        Send(Req(Id('c', i), "prompts/list"));
        if (i % 3 == 0) Send(CancelOf(Id('c', i)));
        if (i % 3 == 0 && i >= 2) Send(CancelOf(Id('c', i - 2)));
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < count_.at('d'); ++i) {
        Window('d', i, 4);
        Send(Req(Id('d', i), "resources/list"));
        Send(Req(Id('d', i), "resources/list"));
      }
    });
    threads.emplace_back([&] {
      constexpr int kBurst = 64;  // the queue holds 32
      for (int start = 0; start < count_.at('b'); start += kBurst) {
        int end = std::min(count_.at('b'), start + kBurst);
        for (int i = start; i < end; ++i) Send(Req(Id('b', i), "resources/list"));
        Window('b', end, 0);
      }
    });
    for (auto& t : threads) t.join();
  }

  int sent() { return count_.at('p') + count_.at('c') + 2 * count_.at('d') + count_.at('b'); }

  // The checks once the relay has ended.
  void Check() {
    std::lock_guard<std::mutex> lock(mu_);
    int busy = 0, unanswered = 0, running = 0;
    EXPECT_EQ(stray_, 0);
    for (auto& [pattern, all] : got_) {
      for (size_t i = 0; i < all.size(); ++i) {
        const Got& g = all[i];
        std::string id = Id(pattern, static_cast<int>(i));
        EXPECT_EQ(g.wrong, 0) << id;
        busy += g.busy;
        running += g.running;
        if (pattern == 'd') {
          EXPECT_EQ(g.replies, 2) << id;
          EXPECT_LE(g.running, 1) << id;
        } else if (pattern == 'c' && Cancelled(i)) {
          EXPECT_LE(g.replies, 1) << id;
          EXPECT_EQ(g.running, 0) << id;
          unanswered += g.replies == 0;
        } else {
          EXPECT_EQ(g.replies, 1) << id;
          EXPECT_EQ(g.running, 0) << id;
        }
      }
    }
    std::cout << sent_total() << " requests: " << lines_ << " replies, " << busy << " turned away busy, " << running
              << " duplicates refused, " << unanswered << " cancelled without a reply\n";
  }

 private:
  static std::string Id(char pattern, int i) { return std::string(1, pattern) + "-" + std::to_string(i); }
  static bool Cancelled(size_t i) { return i % 3 != 2; }
  int sent_total() { return sent(); }

  void Send(const std::string& line) { send_(line); }

  // Waits until every request of the pattern below `next - open` that must
  // be answered has its reply (a cancelled one may never get one).
  void Window(char pattern, int next, int open) {
    std::unique_lock<std::mutex> lock(mu_);
    size_t need = next > open ? static_cast<size_t>(next - open) : 0;
    std::vector<Got>& all = got_[pattern];
    size_t& cursor = cursor_[pattern];
    cv_.wait_for(lock, 60s, [&] {
      while (cursor < need && (all[cursor].replies > 0 || (pattern == 'c' && Cancelled(cursor)))) ++cursor;
      return cursor >= need;
    });
  }

  std::function<void(const std::string&)> send_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<char, int> count_;
  std::map<char, std::vector<Got>> got_;
  std::map<char, size_t> cursor_;
  int lines_ = 0;
  int stray_ = 0;
};

void SlowMethods(TestApp& app) {
  app.Misbehave(Fault::Slow(10ms).For("resources/list").Times(0));
  app.Misbehave(Fault::Slow(20ms).For("prompts/list").Times(0));
}

TEST(Load, TheProgramAnswersEveryRequestOnceAndStaysFlat) {
  TestApp app;
  ASSERT_FALSE(app.Start());
  SlowMethods(app);
  Scratch scratch(app.port());
  ASSERT_TRUE(scratch.ok());
  Driver* driver = nullptr;
  std::mutex driverMu;
  RelayOptions o = FullTier(scratch.home(), app.key(), scratch.files());
  o.keepLines = false;
  std::atomic<bool> initialized{false};
  o.onLine = [&](const std::string& raw) {
    if (raw.find("\"id\":0,") != std::string::npos) {
      initialized.store(true);
      return;
    }
    std::lock_guard<std::mutex> lock(driverMu);
    if (driver) driver->OnLine(raw);
  };
  Relay relay(std::move(o));
  ASSERT_TRUE(relay.started());
  Driver d(LoadRequests(), [&](const std::string& line) { relay.Send(line); });
  {
    std::lock_guard<std::mutex> lock(driverMu);
    driver = &d;
  }
  relay.Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  ASSERT_TRUE(Eventually([&] { return initialized.load(); }));

  long warm = -1;
  d.Run([&] { warm = relay.StatusKiB("VmHWM"); });
  long end = relay.StatusKiB("VmHWM");
  relay.CloseStdin();
  EXPECT_EQ(relay.Wait(60), 0) << relay.Stderr();
  EXPECT_EQ(relay.Stderr().find("Sanitizer"), std::string::npos) << relay.Stderr();
  {
    std::lock_guard<std::mutex> lock(driverMu);
    driver = nullptr;
  }
  d.Check();
  std::cout << "VmHWM after warm-up " << warm << " KiB, at the end " << end << " KiB\n";
  ASSERT_GT(warm, 0);
  // Sanitizer builds hold freed memory back on purpose; the plain build
  // must not grow with the number of requests. The bound is far above what
  // normal variation gives and far below what a leak per request gives at
  // the full run's 20 000 requests.
  if (std::string(QM_SANITIZER).empty()) {
    EXPECT_LT(end - warm, 32 * 1024);
  }
}

// Standard output of the relay in this process: hands every line on.
class LineSink : public ByteWriter {
 public:
  explicit LineSink(std::function<void(const std::string&)> on) : on_(std::move(on)) {}
  Error Write(const char* buf, size_t n) override {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.append(buf, n);
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      on_(line);
    }
    return Error();
  }

 private:
  std::mutex mu_;
  std::string pending_;
  std::function<void(const std::string&)> on_;
};

TEST(Load, TheRelayInProcessAnswersEveryRequestOnce) {
  TestApp app;
  ASSERT_FALSE(app.Start());
  SlowMethods(app);
  auto in = std::make_shared<testing::FeedReader>();
  std::atomic<Driver*> driver{nullptr};
  Signal initialized;
  auto out = std::make_shared<LineSink>([&](const std::string& raw) {
    if (raw.find("\"id\":0,") != std::string::npos) {
      initialized.Fire();
      return;
    }
    if (Driver* d = driver.load()) d->OnLine(raw);
  });
  serve::Options o;
  o.Key = app.key();
  o.Tier = "large";
  o.In = in;
  o.Out = out;
  o.Log = std::make_shared<testing::RecordingWriter>();
  o.Endpoint = std::make_shared<qm::testing::FuncEndpoint>([&] { return app.port(); });
  Context signals = Context::Background().WithCancel();
  int status = -1;
  Signal ended;
  std::thread runner([&] {
    Loop loop;
    status = loop.Run(serve::Serve(signals, o));
    ended.Fire();
  });
  Driver d(LoadRequests(), [&](const std::string& line) { in->Feed(line + "\n"); });
  driver.store(&d);
  in->Feed(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})" "\n");
  bool started = testing::BlockUntil(initialized, 30s);
  if (!started) {
    signals.Cancel();
    runner.join();
    FAIL() << "no reply to initialize";
  }
  d.Run([] {});
  in->Close();
  bool done = testing::BlockUntil(ended, 60s);
  if (!done) signals.Cancel();
  runner.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(status, 0);
  driver.store(nullptr);
  d.Check();
}

}  // namespace
}  // namespace qm::faults
