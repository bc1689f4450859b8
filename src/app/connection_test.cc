#include "app/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "base/hand_over.h"
#include "base/testing/fake_streams.h"
#include "endpoint/error.h"

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using WallTime = Connection::WallTime;

// An endpoint whose answers the test scripts; a port of -1 hangs until
// released.
class ScriptedEndpoint : public endpoint::Endpoint {
 public:
  Result<int> Read(const Context&) override {
    started.Add(1);
    int port;
    {
      std::lock_guard<std::mutex> lock(mu);
      ++reads;
      port = answers.empty() ? 0 : answers.front();
      if (!answers.empty() && answers.size() > 1) answers.pop_front();
    }
    if (port == -1) {
      release.Wait();
      return 4000;
    }
    if (port == 0) return endpoint::Refuse(endpoint::kMissing, "/home/u/.quorbit/ai-connect/endpoint.json", "");
    return port;
  }
  int Reads() {
    std::lock_guard<std::mutex> lock(mu);
    return reads;
  }
  void Answer(std::deque<int> a) {
    std::lock_guard<std::mutex> lock(mu);
    answers = std::move(a);
  }

  std::mutex mu;
  std::deque<int> answers;
  int reads = 0;
  Signal release;
  WaitCounter started;
};

class ConnectionTest : public ::testing::Test {
 protected:
  std::unique_ptr<Connection> Make(std::string key = "good-key", Duration read_timeout = 100ms) {
    Settings o;
    o.Key = key;
    o.Tier = "full";
    o.Endpoint = ep;
    o.ReadTimeout = read_timeout;
    o.defaults();
    o.Now = [this] { return WallTime(std::chrono::nanoseconds(clock.load())); };
    return std::make_unique<Connection>(*log, o);
  }
  void Advance(Duration d) { clock += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  std::string LogText() {
    log->close(Context::Background().WithTimeout(5s));
    return err->Text();
  }
  void TearDown() override { ep->release.Fire(); }

  std::shared_ptr<ScriptedEndpoint> ep = std::make_shared<ScriptedEndpoint>();
  std::shared_ptr<testing::RecordingWriter> err = std::make_shared<testing::RecordingWriter>();
  std::unique_ptr<relay::Logger> log = std::make_unique<relay::Logger>(err);
  std::atomic<int64_t> clock{std::chrono::duration_cast<std::chrono::nanoseconds>(1000h).count()};
  Context ctx = Context::Background();
};

TEST(KeyProblem, JudgesTheKeyInOrder) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "the app passed no key"},
      {"${user_config.api_key}", "the app passed no key"},
      {"__encrypted__:abc", "the app passed an encrypted value instead of the key"},
      {"__ENCRYPTED__:abc", ""},
      {std::string(1024, 'k'), ""},
      {std::string(1025, 'k'), "the app passed a key longer than 1024 characters"},
      {"with space", "the app passed a key with characters a header can't carry"},
      {"tab\there", "the app passed a key with characters a header can't carry"},
      {"caf\xC3\xA9", "the app passed a key with characters a header can't carry"},
      {"del\x7f", "the app passed a key with characters a header can't carry"},
      {"qk_live_0123!~", ""},
  };
  for (auto& [key, want] : cases) EXPECT_EQ(keyProblem(key), want) << key;
}

TEST_F(ConnectionTest, AnUnusableKeyNeverReadsTheEndpoint) {
  auto conn = Make("");
  EXPECT_TRUE(conn->gate(ctx).error().Is(errNotConnected));
  EXPECT_TRUE(conn->refresh(ctx).error().Is(errNotConnected));
  EXPECT_TRUE(conn->gateAt(ctx, Snapshot{}).Is(errNotConnected));
  EXPECT_EQ(ep->Reads(), 0);
  EXPECT_EQ(LogText(), "quorbit-mcp: not connected until restart: the app passed no key\n");
}

TEST_F(ConnectionTest, AGoodPortIsTrustedForFiveSeconds) {
  ep->Answer({4100});
  auto conn = Make();
  Result<Snapshot> s = conn->gate(ctx);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->port, 4100);
  EXPECT_EQ(s->key, "good-key");
  EXPECT_EQ(s->tier, "full");
  Advance(1s);
  EXPECT_TRUE(conn->gate(ctx).ok());
  EXPECT_EQ(ep->Reads(), 1);
  Advance(4s);
  EXPECT_TRUE(conn->gate(ctx).ok());
  EXPECT_EQ(ep->Reads(), 2);
  EXPECT_EQ(LogText(), "quorbit-mcp: tier full\nquorbit-mcp: endpoint: port 4100\n");
}

TEST_F(ConnectionTest, AFailureBacksOffForOneSecondAndIsLoggedOnce) {
  ep->Answer({0});
  auto conn = Make();
  EXPECT_TRUE(conn->gate(ctx).error().Is(errUnreadable));
  Advance(500ms);
  EXPECT_TRUE(conn->gate(ctx).error().Is(errUnreadable));
  EXPECT_TRUE(conn->refresh(ctx).error().Is(errUnreadable));
  EXPECT_EQ(ep->Reads(), 1);
  Advance(500ms);
  EXPECT_TRUE(conn->gate(ctx).error().Is(errUnreadable));
  EXPECT_EQ(ep->Reads(), 2);
  ep->Answer({4100});
  Advance(1s);
  EXPECT_TRUE(conn->gate(ctx).ok());
  EXPECT_EQ(LogText(),
            "quorbit-mcp: tier full\n"
            "quorbit-mcp: Quorbit can't be reached: missing: /home/u/.quorbit/ai-connect/endpoint.json\n"
            "quorbit-mcp: endpoint: port 4100\n");
}

TEST_F(ConnectionTest, AHungReadHoldsUpOneCallerOnly) {
  ep->Answer({-1, 4200});
  auto conn = Make();
  EXPECT_TRUE(conn->gate(ctx).error().Is(errUnreadable));  // after the 100 ms limit
  for (int i = 0; i < 3; ++i) {
    Advance(2s);
    EXPECT_TRUE(conn->gate(ctx).error().Is(errUnreadable));  // at once, no second read
  }
  EXPECT_EQ(ep->Reads(), 1);
  ep->release.Fire();
  // The released read hands its late 4000 over from its own thread; until
  // it has, the connection still sees the read hanging and refuses at once.
  // The late value is then discarded and the next read gives 4200.
  Result<Snapshot> s = errUnreadable;
  for (auto give_up = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < give_up;) {
    Advance(2s);
    s = conn->gate(ctx);
    if (s.ok()) break;
    ASSERT_TRUE(s.error().Is(errUnreadable)) << s.error().Text();
    ASSERT_EQ(ep->Reads(), 1);
    std::this_thread::sleep_for(1ms);  // a pause between tries, not a wait for the result
  }
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->port, 4200);
  EXPECT_EQ(ep->Reads(), 2);
  EXPECT_EQ(LogText(),
            "quorbit-mcp: tier full\n"
            "quorbit-mcp: Quorbit can't be reached: unreachable: the endpoint file did not answer in time\n"
            "quorbit-mcp: endpoint: port 4200\n");
}

// The connection is held across an endpoint read: a caller that finds it
// held runs its hand-over duty before waiting, then gets that read's port.
TEST_F(ConnectionTest, ACallerHeldUpByAnotherCallersReadRunsItsHandOverDuty) {
  ep->Answer({-1});
  auto conn = Make("good-key", 5s);
  std::thread first([&] {
    Result<Snapshot> s = conn->gate(ctx);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    EXPECT_EQ(s->port, 4000);
  });
  Timer t(5s);
  Select({{&ep->started, [&] { return ep->started.Value() >= 1; }}, On(t.signal())});
  bool ran = false;
  Result<Snapshot> second = errUnreadable;
  {
    HandOver duty(1h, [&] {
      ran = true;
      ep->release.Fire();
      return true;
    });
    second = conn->gate(ctx);
  }
  first.join();
  EXPECT_TRUE(ran);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(second->port, 4000);
  EXPECT_EQ(ep->Reads(), 1);
}

TEST_F(ConnectionTest, GateAtTellsWhenTheAppMoved) {
  ep->Answer({4100, 4100, 4300});
  auto conn = Make();
  Snapshot first = *conn->gate(ctx);
  EXPECT_FALSE(conn->gateAt(ctx, first));
  EXPECT_TRUE(conn->gateAt(ctx, first).Is(errMoved));
  EXPECT_EQ(conn->gate(ctx)->port, 4300);
  EXPECT_EQ(LogText(), "quorbit-mcp: tier full\nquorbit-mcp: endpoint: port 4100\nquorbit-mcp: endpoint: port 4300\n");
}

// A caller whose own context ends while the endpoint is read (a request the
// client cancelled) is no verdict on the endpoint file: the port, the
// back-off, the logged failure and the read under way stay as they were.
TEST_F(ConnectionTest, ACallerThatStopsWaitingChangesNothing) {
  ep->Answer({-1, 4000});  // the first read hangs until released, then says 4000
  auto conn = Make("good-key", 60s);

  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  EXPECT_TRUE(conn->gate(ended).error().Is(errCanceled));
  EXPECT_TRUE(conn->refresh(ended).error().Is(errCanceled));
  EXPECT_EQ(ep->Reads(), 0);  // nothing started for a caller already gone

  Context leaving = Context::Background().WithCancel();
  Result<Snapshot> left = errUnreadable;
  std::thread caller([&] { left = conn->gate(leaving); });
  Select({{&ep->started, [&] { return ep->started.Value() >= 1; }}});
  leaving.Cancel();
  caller.join();
  EXPECT_TRUE(left.error().Is(errCanceled));

  // No back-off and no failure: the next caller gets the port at once, by
  // the clock of the relay, from the read under way or a fresh one.
  ep->release.Fire();
  Result<Snapshot> next = conn->gate(ctx);
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(next->port, 4000);
  EXPECT_EQ(LogText(), "quorbit-mcp: tier full\nquorbit-mcp: endpoint: port 4000\n");
}

TEST_F(ConnectionTest, AReadItsCallerLeftStillHasOnlyItsOwnTimeLimit) {
  ep->Answer({-1, 4200});
  auto conn = Make();  // 100 ms a read
  Context leaving = Context::Background().WithCancel();
  std::thread caller([&] { EXPECT_TRUE(conn->gate(leaving).error().Is(errCanceled)); });
  Select({{&ep->started, [&] { return ep->started.Value() >= 1; }}});
  leaving.Cancel();
  caller.join();
  // The next caller waits for the same read, not a second one, and within
  // the first read's limit: the read hangs, so that is a failure.
  EXPECT_TRUE(conn->gate(ctx).error().Is(errUnreadable));
  EXPECT_EQ(ep->Reads(), 1);
  EXPECT_TRUE(conn->gate(ctx).error().Is(errUnreadable));  // backing off
  EXPECT_EQ(ep->Reads(), 1);
  EXPECT_EQ(LogText(),
            "quorbit-mcp: tier full\n"
            "quorbit-mcp: Quorbit can't be reached: unreachable: the endpoint file did not answer in time\n");
}

}  // namespace
}  // namespace qm::app
