#include "app/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/testing/fake_streams.h"
#include "endpoint/error.h"

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using WallTime = Connection::WallTime;

// An endpoint whose answers the test scripts; a port of -1 hangs until
// released. Read on the pool, so it may block.
class ScriptedEndpoint : public endpoint::Endpoint {
 public:
  Result<int> Read(const Context&) override {
    AssertMayBlock("a scripted endpoint read");
    started.Add(1);
    int port;
    {
      std::lock_guard<std::mutex> lock(mu);
      ++reads;
      port = answers.empty() ? 0 : answers.front();
      if (!answers.empty() && answers.size() > 1) answers.pop_front();
    }
    if (port == -1) {
      std::unique_lock<std::mutex> lock(mu);
      releaseCv.wait(lock, [this] { return released; });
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

  // Lets every hung read return.
  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    releaseCv.notify_all();
  }

  std::mutex mu;
  std::deque<int> answers;
  int reads = 0;
  std::condition_variable releaseCv;
  bool released = false;
  WaitCounter started;
};

// Whether `c` reaches `n` within `limit`.
Task<bool> Reaches(const WaitCounter& c, int64_t n, Duration limit) {
  Timer t(limit);
  size_t first = co_await Select(c.AtLeast(n), On(t.signal()));
  co_return first == 0;
}

// Runs gate(ctx) as a task of its own; the result and the signal are the
// caller's.
Task<void> GateInto(Connection& conn, Context ctx, Result<Snapshot>* out, Signal* done) {
  *out = co_await conn.gate(ctx);
  done->Fire();
}

Task<void> CloseLog(relay::Logger& log) { co_await log.close(Context::Background().WithTimeout(5s)); }

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() { loop.Spawn(log->run()); }

  // A connection the fixture keeps until after the loop is gone: a task a
  // failing test leaves waiting in it is destroyed with the loop.
  Connection* Make(std::string key = "good-key", Duration read_timeout = 100ms) {
    Settings o;
    o.Key = key;
    o.Tier = "full";
    o.Endpoint = ep;
    o.ReadTimeout = read_timeout;
    o.defaults();
    o.Now = [this] { return WallTime(std::chrono::nanoseconds(clock.load())); };
    made.push_back(std::make_unique<Connection>(*log, o));
    return made.back().get();
  }
  void Advance(Duration d) { clock += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }
  std::string LogText() {
    loop.Run(CloseLog(*log));
    return err->Text();
  }
  void TearDown() override { ep->Release(); }

  Result<Snapshot> Gate(Connection& c, const Context& ctx) { return loop.Run(c.gate(ctx)); }
  Result<Snapshot> Refresh(Connection& c, const Context& ctx) { return loop.Run(c.refresh(ctx)); }
  Error GateAt(Connection& c, const Context& ctx, Snapshot snap) { return loop.Run(c.gateAt(ctx, std::move(snap))); }
  bool Reached(int64_t reads) { return loop.Run(Reaches(ep->started, reads, 5s)); }
  void WaitFor(const Signal& s) { loop.Run(s.Wait()); }

  std::vector<std::unique_ptr<Connection>> made;
  // Outlives the logger and whatever a test holds.
  Loop loop;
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
  EXPECT_TRUE(Gate(*conn, ctx).error().Is(errNotConnected));
  EXPECT_TRUE(Refresh(*conn, ctx).error().Is(errNotConnected));
  EXPECT_TRUE(GateAt(*conn, ctx, Snapshot{}).Is(errNotConnected));
  EXPECT_EQ(ep->Reads(), 0);
  EXPECT_EQ(LogText(), "quorbit-mcp: not connected until restart: the app passed no key\n");
}

TEST_F(ConnectionTest, AGoodPortIsTrustedForFiveSeconds) {
  ep->Answer({4100});
  auto conn = Make();
  Result<Snapshot> s = Gate(*conn, ctx);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->port, 4100);
  EXPECT_EQ(s->key, "good-key");
  EXPECT_EQ(s->tier, "full");
  Advance(1s);
  EXPECT_TRUE(Gate(*conn, ctx).ok());
  EXPECT_EQ(ep->Reads(), 1);
  Advance(4s);
  EXPECT_TRUE(Gate(*conn, ctx).ok());
  EXPECT_EQ(ep->Reads(), 2);
  EXPECT_EQ(LogText(), "quorbit-mcp: tier full\nquorbit-mcp: endpoint: port 4100\n");
}

TEST_F(ConnectionTest, AFailureBacksOffForOneSecondAndIsLoggedOnce) {
  ep->Answer({0});
  auto conn = Make();
  EXPECT_TRUE(Gate(*conn, ctx).error().Is(errUnreadable));
  Advance(500ms);
  EXPECT_TRUE(Gate(*conn, ctx).error().Is(errUnreadable));
  EXPECT_TRUE(Refresh(*conn, ctx).error().Is(errUnreadable));
  EXPECT_EQ(ep->Reads(), 1);
  Advance(500ms);
  EXPECT_TRUE(Gate(*conn, ctx).error().Is(errUnreadable));
  EXPECT_EQ(ep->Reads(), 2);
  ep->Answer({4100});
  Advance(1s);
  EXPECT_TRUE(Gate(*conn, ctx).ok());
  EXPECT_EQ(LogText(),
            "quorbit-mcp: tier full\n"
            "quorbit-mcp: Quorbit can't be reached: missing: /home/u/.quorbit/ai-connect/endpoint.json\n"
            "quorbit-mcp: endpoint: port 4100\n");
}

TEST_F(ConnectionTest, AHungReadHoldsUpOneCallerOnly) {
  ep->Answer({-1, 4200});
  auto conn = Make();
  EXPECT_TRUE(Gate(*conn, ctx).error().Is(errUnreadable));  // after the 100 ms limit
  for (int i = 0; i < 3; ++i) {
    Advance(2s);
    EXPECT_TRUE(Gate(*conn, ctx).error().Is(errUnreadable));  // at once, no second read
  }
  EXPECT_EQ(ep->Reads(), 1);
  ep->Release();
  // The released read hands its late 4000 over from its own thread; until
  // it has, the connection still sees the read hanging and refuses at once.
  // The late value is then discarded and the next read gives 4200.
  Result<Snapshot> s = errUnreadable;
  for (auto give_up = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < give_up;) {
    Advance(2s);
    s = Gate(*conn, ctx);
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
// held waits, as a task, for that read and gets its port; it neither fails
// at once nor starts a read of its own (which would hang as well).
TEST_F(ConnectionTest, ACallerHeldUpByAnotherCallersReadGetsThatReadsPort) {
  ep->Answer({-1});
  auto conn = Make("good-key", 5s);
  Result<Snapshot> first = errUnreadable, second = errUnreadable;
  Signal firstDone, secondDone;
  loop.Spawn(GateInto(*conn, ctx, &first, &firstDone));
  ASSERT_TRUE(Reached(1));
  loop.Spawn(GateInto(*conn, ctx, &second, &secondDone));
  loop.Run(Sleep(50ms));  // time for the second caller to come to the lock
  EXPECT_FALSE(secondDone.Fired()) << (second.ok() ? "a port" : second.error().Text());
  EXPECT_FALSE(firstDone.Fired());
  ep->Release();
  WaitFor(firstDone);
  WaitFor(secondDone);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->port, 4000);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(second->port, 4000);
  EXPECT_EQ(ep->Reads(), 1);
}

TEST_F(ConnectionTest, GateAtTellsWhenTheAppMoved) {
  ep->Answer({4100, 4100, 4300});
  auto conn = Make();
  Snapshot first = *Gate(*conn, ctx);
  EXPECT_FALSE(GateAt(*conn, ctx, first));
  EXPECT_TRUE(GateAt(*conn, ctx, first).Is(errMoved));
  EXPECT_EQ(Gate(*conn, ctx)->port, 4300);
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
  EXPECT_TRUE(Gate(*conn, ended).error().Is(errCanceled));
  EXPECT_TRUE(Refresh(*conn, ended).error().Is(errCanceled));
  EXPECT_EQ(ep->Reads(), 0);  // nothing started for a caller already gone

  Context leaving = Context::Background().WithCancel();
  Result<Snapshot> left = errUnreadable;
  Signal leftDone;
  loop.Spawn(GateInto(*conn, leaving, &left, &leftDone));
  ASSERT_TRUE(Reached(1));
  leaving.Cancel();
  WaitFor(leftDone);
  EXPECT_TRUE(left.error().Is(errCanceled));

  // No back-off and no failure: the next caller gets the port at once, by
  // the clock of the relay, from the read under way or a fresh one.
  ep->Release();
  Result<Snapshot> next = Gate(*conn, ctx);
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ(next->port, 4000);
  EXPECT_EQ(LogText(), "quorbit-mcp: tier full\nquorbit-mcp: endpoint: port 4000\n");
}

TEST_F(ConnectionTest, AReadItsCallerLeftStillHasOnlyItsOwnTimeLimit) {
  ep->Answer({-1, 4200});
  auto conn = Make();  // 100 ms a read
  Context leaving = Context::Background().WithCancel();
  Result<Snapshot> left = errUnreadable;
  Signal leftDone;
  loop.Spawn(GateInto(*conn, leaving, &left, &leftDone));
  ASSERT_TRUE(Reached(1));
  leaving.Cancel();
  WaitFor(leftDone);
  EXPECT_TRUE(left.error().Is(errCanceled));
  // The next caller waits for the same read, not a second one, and within
  // the first read's limit: the read hangs, so that is a failure.
  EXPECT_TRUE(Gate(*conn, ctx).error().Is(errUnreadable));
  EXPECT_EQ(ep->Reads(), 1);
  EXPECT_TRUE(Gate(*conn, ctx).error().Is(errUnreadable));  // backing off
  EXPECT_EQ(ep->Reads(), 1);
  EXPECT_EQ(LogText(),
            "quorbit-mcp: tier full\n"
            "quorbit-mcp: Quorbit can't be reached: unreachable: the endpoint file did not answer in time\n");
}

}  // namespace
}  // namespace qm::app
