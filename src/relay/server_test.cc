// The relay driven through its standard streams with a fake request handler.
#include "relay/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/testing/fake_streams.h"
#include "base/timer.h"

namespace qm::relay {
namespace {

using namespace std::chrono_literals;
using testing::FeedReader;
using testing::RecordingWriter;

// The relay's fixed sizes, stated here rather than read from the code.
constexpr size_t k8MiB = size_t{8} << 20;  // the longest line
constexpr int kFourWorkers = 4;
constexpr int kQueueOf32 = 32;
// What a shutdown may take beyond its deadline on a loaded machine.
constexpr Duration kMargin = 2s;

const std::string kBusy = "The connection is busy: too many requests are waiting. Try again.";

// A notification about request `id`, numbered `n`.
std::string Notice(const std::string& id, int n) {
  return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" + id +
         R"(,"progress":)" + std::to_string(n) + "}}\n";
}

std::string Request(const std::string& id, const std::string& method) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"("})";
}

std::string Cancel(const std::string& id) {
  return R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id + "}}";
}

std::string Error(const std::string& id, int code, const std::string& message) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":{\"code\":" + std::to_string(code) +
         ",\"message\":\"" + message + "\"}}";
}

std::string Result(const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})"; }

Task<bool> FiresWithin(WaitCase c, Duration limit) {
  Timer t(limit);
  size_t event = co_await Select(std::move(c), On(t.signal()));
  co_return event == 0;
}

// Waits on the test's own thread, which runs a loop of its own meanwhile,
// until `c` fires; false when `limit` passed first.
bool WaitFor(WaitCase c, Duration limit = 5s) {
  Loop loop;
  return loop.Run(FiresWithin(std::move(c), limit));
}

// Blocks until `pred` holds, checking every millisecond; false after
// `limit`. For state the fakes offer no wait for.
template <class Pred>
bool PollUntil(Pred pred, Duration limit = 5s) {
  TimePoint end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Sends notifications about `c` while it is open, one per turn of the
// loop, up to 64.
Task<void> Spam(std::shared_ptr<Server> server, std::shared_ptr<Call> c) {
  for (int n = 1; n <= 64; ++n) {
    if (!server->notifyFor(c, Notice(c->msg.id, n))) co_return;
    co_await Sleep(Duration::zero());
  }
}

// Answers by method: "initialize" marks the session ready, "block" waits
// until its call is cancelled or the test releases it, "big" answers with a
// 200000-byte line, "mark" answers with a reply whose commit step notes the
// last admitted sequence number, anything else echoes its params. Before
// that, "notify" sends three notifications about its call, "flood" tries 40
// and counts those queued, "notify-block" sends one and blocks, and "spam"
// leaves a task sending up to 64 while the reply goes out.
class FakeHandler : public Handler {
 public:
  void start(Outbox& out, Admission& admission) override {
    out_ = &out;
    admission_ = &admission;
    server_ = dynamic_cast<Server&>(out).weak_from_this();
  }

  Task<std::optional<Reply>> handle(std::shared_ptr<Call> c) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      seqs[c->msg.id] = c->seq;
    }
    started.Add(1);
    const std::string& m = c->msg.method;
    if (m == "initialize") admission_->setInitialized();
    if (m == "notify" || m == "notify-block") {
      for (int n = 1; n <= (m == "notify" ? 3 : 1); ++n) out_->notifyFor(c, Notice(c->msg.id, n));
    }
    if (m == "flood") {
      for (int n = 1; n <= 40; ++n) flooded += out_->notifyFor(c, Notice(c->msg.id, n)) ? 1 : 0;
      flood_done.Fire();
    }
    if (m == "spam") Spawn(Spam(server_.lock(), c));
    if (m == "block" || m == "notify-block") {
      co_await Select(On(release), On(c->ctx.done()));
      if (c->ctx.Done()) {
        cancelled.Add(1);
        co_return std::nullopt;
      }
    }
    if (m == "big") {
      std::string text = "\"" + std::string(200000 - 36 - c->msg.id.size(), 'x') + "\"";
      WireReply w{c->msg.id, text, ""};
      co_return encode(w).value();
    }
    // WireReply only views its texts: the result must outlive it.
    std::string result = c->msg.params.empty() ? "{}" : c->msg.params;
    WireReply w{c->msg.id, result, ""};
    Reply r = encode(w).value();
    if (m == "mark") {
      r.atCommit = [this] {
        cutoff = admission_->lastSeq();
        marked.Fire();
      };
    }
    co_return r;
  }

  Task<void> forwardQuiet(std::shared_ptr<Call> c) override {
    std::lock_guard<std::mutex> lock(mu);
    quiet.push_back(c->msg.method);
    co_return;
  }
  bool closeTransfers() override { return transfer_running; }
  bool connected() const override { return !refuse; }
  Reply notConnected(std::string_view id) override { return errorReply(id, -32001, "not connected: no key"); }

  uint64_t SeqOf(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    return seqs.at(id);
  }

  Signal release;
  std::atomic<int> flooded{0};
  Signal flood_done;
  WaitCounter started;
  WaitCounter cancelled;
  std::mutex mu;
  std::vector<std::string> quiet;            // guarded by mu
  std::map<std::string, uint64_t> seqs;      // by raw id; guarded by mu
  std::atomic<uint64_t> cutoff{0};           // lastSeq when a "mark" reply was committed
  Signal marked;
  std::atomic<bool> transfer_running{false};
  bool refuse = false;  // set before the run starts

 private:
  Outbox* out_ = nullptr;
  Admission* admission_ = nullptr;
  std::weak_ptr<Server> server_;
};

// One relay run on a thread of its own, with its loop, fed and watched
// from the test's thread.
class RelayRun {
 public:
  ~RelayRun() {
    handler->release.Fire();
    out->Release();
    err->Release();
    in->Close();
    signal_ctx.Cancel();
    if (runner.joinable()) runner.join();
  }

  void Start(Options o = Options()) {
    out->AllowWriteNow(write_now);
    o.In = in;
    o.Out = out;
    o.Log = err;
    o.handler = handler;
    if (o.ShutdownDeadline == Duration::zero()) o.ShutdownDeadline = 2s;
    runner = std::thread([this, o] {
      int s;
      {
        Loop loop;
        s = loop.Run(relay::Run(signal_ctx, o));
      }
      std::lock_guard<std::mutex> lock(mu);
      status = s;
      ended = true;
      cv.notify_all();
    });
  }

  // The exit status, or -1 when the relay did not end in time.
  int Wait(Duration limit = 10s) {
    {
      std::unique_lock<std::mutex> lock(mu);
      if (!cv.wait_for(lock, limit, [&] { return ended; })) return -1;
    }
    runner.join();
    return status;
  }

  void Send(const std::string& line) { in->Feed(line + "\n"); }
  void Initialize() {
    Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
    ASSERT_TRUE(out->WaitForLines(1));
  }
  void WaitStarted(int64_t n) { ASSERT_TRUE(WaitFor(handler->started.AtLeast(n))) << handler->started.Value(); }
  void WaitCancelled(int64_t n) {
    ASSERT_TRUE(WaitFor(handler->cancelled.AtLeast(n))) << handler->cancelled.Value();
    EXPECT_EQ(handler->cancelled.Value(), n);
  }
  // Until the writer is stuck in a held write.
  void WaitHolding() { ASSERT_TRUE(PollUntil([&] { return out->Holding(); })); }

  bool write_now = false;
  std::shared_ptr<FeedReader> in = std::make_shared<FeedReader>();
  std::shared_ptr<RecordingWriter> out = std::make_shared<RecordingWriter>();
  std::shared_ptr<RecordingWriter> err = std::make_shared<RecordingWriter>();
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  Context signal_ctx = Context::Background().WithCancel();
  std::thread runner;

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  int status = -1;
};

// Every case runs twice: with every write of standard output made on the
// pool, and with small replies written from the loop when standard output
// takes them at once.
class RelayTest : public ::testing::TestWithParam<bool>, public RelayRun {
 protected:
  void SetUp() override { write_now = GetParam(); }
};

TEST_P(RelayTest, AnswersTheIntakeItselfBeforeInitialize) {
  Start();
  Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  Send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  Send("");
  Send("   \t");
  Send("[1,2]");
  Send(R"({"jsonrpc":"2.0","id":"z","method":"tools/call","params":7})");
  in->Feed(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");  // last line without a newline
  in->Close();
  EXPECT_EQ(Wait(), 0);
  std::vector<std::string> want = {
      Result("1"),
      Error("2", -32002, "Send initialize first."),
      Error("null", -32600, "JSON-RPC batching is not supported: send one message at a time"),
      Error("\"z\"", -32600, "params is an object or an array"),
      Result("3"),
  };
  EXPECT_EQ(out->Lines(), want);
  EXPECT_TRUE(handler->quiet.empty());
  EXPECT_EQ(handler->started.Value(), 0);
}

TEST_P(RelayTest, AnOverlongLineIsAnsweredAndReadingGoesOn) {
  Start();
  in->Feed(std::string(k8MiB + 1, ' ') + "\n");
  Send(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  in->Close();
  EXPECT_EQ(Wait(), 0);
  std::vector<std::string> want = {Error("null", -32600, "The message is larger than 8 MiB."), Result("4")};
  EXPECT_EQ(out->Lines(), want);
}

TEST_P(RelayTest, WhileNotConnectedEveryRequestGetsTheHandlersRefusal) {
  handler->refuse = true;
  Start();
  Send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  Send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  in->Close();
  EXPECT_EQ(Wait(), 0);
  std::vector<std::string> want = {Error("1", -32001, "not connected: no key"),
                                   Error("2", -32001, "not connected: no key")};
  EXPECT_EQ(out->Lines(), want);
  EXPECT_EQ(handler->started.Value(), 0);
  EXPECT_TRUE(handler->quiet.empty());
}

TEST_P(RelayTest, AfterInitializeEverythingGoesToTheHandler) {
  Start();
  Initialize();
  Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  Send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  Send(R"({"jsonrpc":"2.0","id":"r","result":{}})");
  Send(R"({"jsonrpc":"2.0","id":2,"method":"echo","params":{"a":[1, 2]}})");
  in->Close();
  EXPECT_EQ(Wait(), 0);
  std::vector<std::string> lines = out->Lines();
  ASSERT_FALSE(lines.empty());
  // Replies come in the order the workers finish.
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{Result("0"), Result("1"),
                                             R"({"jsonrpc":"2.0","id":2,"result":{"a":[1,2]}})"}));
  std::sort(handler->quiet.begin(), handler->quiet.end());
  EXPECT_EQ(handler->quiet, (std::vector<std::string>{"", "notifications/initialized"}));
}

TEST_P(RelayTest, AFullQueueRefusesAtOnceAndDuplicateIdsAreRefusedWhileRunning) {
  Start();
  Initialize();
  for (int i = 1; i <= kFourWorkers; ++i) Send(Request(std::to_string(i), "block"));
  WaitStarted(1 + kFourWorkers);
  for (int i = 0; i < kQueueOf32; ++i) Send(Request("\"q" + std::to_string(i) + "\"", "block"));
  Send(R"({"jsonrpc":"2.0","method":"notifications/progress"})");
  Send(Request("\"over\"", "block"));
  Send(Request("1.0", "block"));  // another key than 1
  Send(Request("1", "block"));
  ASSERT_TRUE(out->WaitForLines(4));
  std::vector<std::string> lines = out->Lines();
  EXPECT_EQ(lines[1], Error("\"over\"", -32000, kBusy));
  EXPECT_EQ(lines[2], Error("1.0", -32000, kBusy));
  EXPECT_EQ(lines[3], Error("1", -32600, "a request with this id is still running"));
  handler->release.Fire();
  in->Close();
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(out->Lines().size(), size_t{4 + kFourWorkers + kQueueOf32});
  EXPECT_NE(err->Text().find("quorbit-mcp: queue full: dropped a notification\n"), std::string::npos) << err->Text();
}

// Calls written in one piece while all four workers wait: what the replies
// say of each id once the calls are released.
struct BurstOutcome {
  std::set<int> answered, busy;
  int64_t running = 0;  // calls in the handler before the release
};

BurstOutcome Burst(RelayRun& r, int calls) {
  BurstOutcome got;
  r.Start();
  r.Initialize();
  std::string burst;
  for (int i = 1; i <= calls; ++i) burst += Request(std::to_string(i), "block") + "\n";
  r.in->Feed(burst);
  // Every line is read and admitted or refused before the reader waits
  // for more.
  EXPECT_TRUE(r.in->WaitUntilDrained());
  EXPECT_TRUE(WaitFor(r.handler->started.AtLeast(1 + std::min(calls, kFourWorkers))));
  got.running = r.handler->started.Value() - 1;
  r.handler->release.Fire();
  r.in->Close();
  EXPECT_EQ(r.Wait(), 0);
  std::vector<std::string> lines = r.out->Lines();
  for (size_t i = 1; i < lines.size(); ++i) {
    bool found = false;
    for (int id = 1; id <= calls && !found; ++id) {
      if (lines[i] == Result(std::to_string(id))) {
        got.answered.insert(id);
        found = true;
      } else if (lines[i] == Error(std::to_string(id), -32000, kBusy)) {
        got.busy.insert(id);
        found = true;
      }
    }
    EXPECT_TRUE(found) << lines[i];
  }
  return got;
}

std::set<int> Ids(int from, int to) {
  std::set<int> ids;
  for (int i = from; i <= to; ++i) ids.insert(i);
  return ids;
}

// Idle workers take calls straight from the reader, without the calls using
// places in the queue: four run and 32 wait, and only what is past that is
// turned away.
TEST_P(RelayTest, FortyCallsInOneWriteToIdleWorkersGetExactlyFourRefusals) {
  BurstOutcome got = Burst(*this, 40);
  EXPECT_EQ(got.running, kFourWorkers);
  EXPECT_EQ(got.answered, Ids(1, kFourWorkers + kQueueOf32));
  EXPECT_EQ(got.busy, Ids(kFourWorkers + kQueueOf32 + 1, 40));
  EXPECT_EQ(handler->started.Value(), 1 + kFourWorkers + kQueueOf32);
}

TEST_P(RelayTest, ABurstOf36ToIdleWorkersIsAdmittedWhole) {
  BurstOutcome got = Burst(*this, kFourWorkers + kQueueOf32);
  EXPECT_EQ(got.running, kFourWorkers);
  EXPECT_EQ(got.answered, Ids(1, kFourWorkers + kQueueOf32));
  EXPECT_TRUE(got.busy.empty());
}

TEST_P(RelayTest, AnIdCanBeReusedOnceItsReplyWasTaken) {
  Start();
  Initialize();
  Send(R"({"jsonrpc":"2.0","id":"a\u0062","method":"echo","params":{"n":1}})");
  ASSERT_TRUE(out->WaitForLines(2));
  Send(R"({"jsonrpc":"2.0","id":"ab","method":"echo","params":{"n":2}})");
  in->Close();
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(out->Lines().back(), R"({"jsonrpc":"2.0","id":"ab","result":{"n":2}})");
}

TEST_P(RelayTest, CancelledRequestsAreNeverAnswered) {
  Start();
  Initialize();
  Send(Request("7", "block"));
  WaitStarted(2);
  // Unknown ids, missing or odd params change nothing.
  Send(Cancel("8"));
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})");
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":[7]})");
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"user"}})");
  WaitCancelled(1);
  Send(Request("9", "echo"));
  in->Close();
  EXPECT_EQ(Wait(), 0);
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], Result("9"));
  EXPECT_TRUE(handler->quiet.empty());  // cancellations are not forwarded
}

// A call held up in the handler holds up nothing else: lines behind it are
// read and answered, and a cancellation reaches it, meanwhile.
TEST_P(RelayTest, ACallHeldInTheHandlerLeavesReadingAndAnsweringGoingOn) {
  Start();
  Initialize();
  Send(Request("1", "echo"));
  ASSERT_TRUE(out->WaitForLines(2));
  Send(Request("2", "block"));
  WaitStarted(3);
  Send(Request("3", "echo"));
  ASSERT_TRUE(out->WaitForLines(3));
  EXPECT_EQ(out->Lines()[2], Result("3"));
  Send(Cancel("2"));
  WaitCancelled(1);
  // Two lines read at once.
  in->Feed(Request("4", "echo") + "\n" + Request("5", "echo") + "\n");
  ASSERT_TRUE(out->WaitForLines(5));
  in->Close();
  EXPECT_EQ(Wait(), 0);
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 5u);
  std::sort(lines.begin() + 3, lines.end());
  EXPECT_EQ(lines[3], Result("4"));
  EXPECT_EQ(lines[4], Result("5"));
}

TEST_P(RelayTest, InitializeCannotBeCancelled) {
  Start();
  Send(R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{}})");
  Send(Cancel("\"i\""));
  in->Close();
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(out->Lines().size(), 1u);
}

// A reply cancelled while it waits for the writer is dropped, and its
// commit step never runs.
TEST_P(RelayTest, AReplyCancelledWhileWaitingForTheWriterIsDropped) {
  Start();
  Initialize();
  out->Hold();
  Send(Request("1", "echo"));  // taken by the writer, held in its write
  WaitHolding();
  Send(Request("2", "mark"));  // its reply waits on the writer's queue
  WaitStarted(3);
  Send(Cancel("2"));
  Send(Request("3", "echo"));
  WaitStarted(4);
  // Both lines were read, the cancellation acted on, before the release.
  EXPECT_TRUE(in->WaitUntilDrained());
  out->Release();
  in->Close();
  EXPECT_EQ(Wait(), 0);
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], Result("1"));
  EXPECT_EQ(lines[2], Result("3"));
  EXPECT_FALSE(handler->marked.Fired());
}

// A reply's commit step runs as the writer takes the line, not when the
// handler made it: calls admitted while the reply waited for the writer
// fall before the cut-off it takes, and a call sent on reading the reply
// falls after it.
TEST_P(RelayTest, AReplysCommitStepTakesItsCutOffAsTheWriterTakesTheLine) {
  Start();
  Initialize();
  out->Hold();
  Send(Request("1", "echo"));  // taken by the writer, held in its write
  WaitHolding();
  Send(Request("2", "mark"));  // its reply waits on the writer's queue
  Send(Request("3", "echo"));
  Send(Request("4", "echo"));
  WaitStarted(5);
  EXPECT_TRUE(in->WaitUntilDrained());
  EXPECT_FALSE(handler->marked.Fired());
  out->Release();
  ASSERT_TRUE(out->WaitForLines(5));
  EXPECT_EQ(out->Lines()[2], Result("2"));
  ASSERT_TRUE(handler->marked.Fired());
  Send(Request("5", "echo"));
  in->Close();
  EXPECT_EQ(Wait(), 0);
  uint64_t cutoff = handler->cutoff;
  EXPECT_LT(handler->SeqOf("2"), handler->SeqOf("3"));
  EXPECT_GE(cutoff, handler->SeqOf("3"));
  EXPECT_GE(cutoff, handler->SeqOf("4"));
  EXPECT_LT(cutoff, handler->SeqOf("5"));
}

TEST_P(RelayTest, LongRepliesAreWrittenInPiecesOf64KiB) {
  Start();
  Initialize();
  Send(Request("1", "big"));
  in->Close();
  EXPECT_EQ(Wait(), 0);
  std::vector<size_t> sizes = out->WriteSizes();
  ASSERT_EQ(sizes.size(), 5u);
  EXPECT_EQ(std::vector<size_t>(sizes.begin() + 1, sizes.end()), (std::vector<size_t>{65536, 65536, 65536, 3392}));
}

// A write that waits for the client to read goes on beside the loop: while
// standard output holds a long reply, the relay reads on, runs calls and
// acts on cancellations.
TEST_P(RelayTest, AHeldWriteOfALongReplyLeavesTheRelayReadingAndRunningCalls) {
  Start();
  Initialize();
  out->Hold();
  Send(Request("1", "big"));
  WaitHolding();
  Send(Request("2", "block"));
  WaitStarted(3);
  Send(Cancel("2"));
  WaitCancelled(1);
  Send(Request("3", "ping"));
  WaitStarted(4);
  EXPECT_TRUE(in->WaitUntilDrained());
  EXPECT_EQ(out->Lines().size(), 1u);  // still held
  out->Release();
  in->Close();
  EXPECT_EQ(Wait(), 0);
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].size(), 200000u - 1);
  EXPECT_EQ(lines[2], Result("3"));
}

TEST_P(RelayTest, ABrokenStdoutEndsTheRunWithStatus1) {
  Start();
  out->Fail();
  Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(Wait(), 1);
  EXPECT_NE(err->Text().find("quorbit-mcp: shutdown: stdout is closed or stalled\n"), std::string::npos);
}

TEST_P(RelayTest, AStalledStdoutIsNoticedAndEndsTheRunWithinTheDeadline) {
  Options o;
  o.StdoutStall = 100ms;
  o.ShutdownDeadline = 500ms;
  Start(o);
  out->Hold();
  TimePoint sent = Clock::now();
  Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  EXPECT_EQ(Wait(), 1);
  // Noticed once the write has hung for the stall time, at the next check
  // (every quarter of it), then the shutdown keeps its deadline.
  Duration took = Clock::now() - sent;
  EXPECT_GE(took, o.StdoutStall);
  EXPECT_LE(took, o.StdoutStall + o.StdoutStall / 4 + o.ShutdownDeadline + kMargin);
  EXPECT_NE(err->Text().find("shutdown: stdout is closed or stalled"), std::string::npos);
}

// The same for a long reply, whose pieces are written beside the loop.
TEST_P(RelayTest, ALongReplyHeldPastTheStallTimeEndsTheRunWithStatus1) {
  Options o;
  o.StdoutStall = 200ms;
  Start(o);
  Initialize();
  out->Hold();
  Send(Request("1", "big"));
  EXPECT_EQ(Wait(), 1);
  EXPECT_NE(err->Text().find("quorbit-mcp: shutdown: stdout is closed or stalled\n"), std::string::npos)
      << err->Text();
  EXPECT_EQ(out->Lines().size(), 1u);
}

// Standard output that was closed when the program started ends the run
// as one that breaks later does, whatever comes in and whether or not the
// input ends.
TEST(RelayOutBroken, TheRunEndsAtOnceWithStatus1WhateverTheInput) {
  struct Case {
    const char* name;
    std::string input;
    bool close;
  };
  const Case cases[] = {
      {"no input, left open", "", false},
      {"no input, ended", "", true},
      {"a ping, left open", Request("1", "ping") + "\n", false},
      {"a session and a call that blocks, left open",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n" + Request("1", "block") + "\n", false},
      {"a session and a call that blocks, ended",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n" + Request("1", "block") + "\n", true},
  };
  for (const Case& c : cases) {
    RelayRun r;
    r.write_now = true;
    Options o;
    o.OutBroken = true;
    // Far longer than the wait below: the run cannot end by waiting it out.
    o.ShutdownDeadline = 60s;
    if (!c.input.empty()) r.in->Feed(c.input);
    if (c.close) r.in->Close();
    r.Start(o);
    EXPECT_EQ(r.Wait(), 1) << c.name;
    EXPECT_EQ(r.out->Text(), "") << c.name;
    EXPECT_NE(r.err->Text().find("quorbit-mcp: shutdown: stdout is closed or stalled\n"), std::string::npos)
        << c.name << ": " << r.err->Text();
  }
}

TEST_P(RelayTest, ASignalEndsTheRunWithStatus0) {
  Start();
  Initialize();
  Send(Request("1", "block"));
  WaitStarted(2);
  signal_ctx.Cancel();
  EXPECT_EQ(Wait(), 0);
  EXPECT_NE(err->Text().find("quorbit-mcp: shutdown: signal\n"), std::string::npos);
  EXPECT_EQ(handler->cancelled.Value(), 1);  // the run's cancellation reached the call
}

TEST_P(RelayTest, EndOfInputWaitsForRunningWorkThenFlushes) {
  Start();
  Initialize();
  for (int i = 1; i <= 3; ++i) Send(Request(std::to_string(i), "block"));
  WaitStarted(4);
  in->Close();
  std::this_thread::sleep_for(50ms);
  handler->release.Fire();
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(out->Lines().size(), 4u);
}

TEST_P(RelayTest, WorkStillRunningAtTheDeadlineEndsWithStatus1) {
  Options o;
  o.ShutdownDeadline = 300ms;
  Start(o);
  Initialize();
  Send(Request("1", "block"));
  WaitStarted(2);
  TimePoint closed = Clock::now();
  in->Close();
  EXPECT_EQ(Wait(), 1);
  // The running request is given the whole deadline, and no more.
  Duration took = Clock::now() - closed;
  EXPECT_GE(took, o.ShutdownDeadline);
  EXPECT_LE(took, o.ShutdownDeadline + kMargin);
  EXPECT_NE(err->Text().find("quorbit-mcp: shutdown: requests still running at the deadline\n"), std::string::npos);
}

TEST_P(RelayTest, ATransferRunningNearTheDeadlineEndsTheDrainEarly) {
  Options o;
  o.ShutdownDeadline = 500ms;
  Start(o);
  Initialize();
  handler->transfer_running = true;
  Send(Request("1", "block"));
  WaitStarted(2);
  TimePoint closed = Clock::now();
  in->Close();
  EXPECT_EQ(Wait(), 1);
  // Ended at the near-deadline point (the deadline less a fifth), not
  // before, and the shutdown after it keeps the deadline.
  Duration took = Clock::now() - closed;
  EXPECT_GE(took, o.ShutdownDeadline - o.ShutdownDeadline / 5);
  EXPECT_LE(took, o.ShutdownDeadline + kMargin);
  std::string log = err->Text();
  EXPECT_NE(log.find("quorbit-mcp: shutdown: a file transfer is still running near the deadline\n"),
            std::string::npos);
  EXPECT_EQ(log.find("requests still running at the deadline"), std::string::npos);
}

TEST_P(RelayTest, NotificationsAboutARequestComeBeforeItsReply) {
  Start();
  Initialize();
  Send(Request("\"n\"", "notify"));
  in->Close();
  EXPECT_EQ(Wait(), 0);
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 5u);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(lines[n] + "\n", Notice("\"n\"", n));
  EXPECT_EQ(lines[4], Result("\"n\""));
}

TEST_P(RelayTest, NoNotificationIsWrittenAfterItsRequestsReply) {
  Start();
  Initialize();
  constexpr int kRequests = 100;
  for (int i = 1; i <= kRequests; ++i) {
    std::string id = std::to_string(i);
    Send(Request(id, "spam"));
    // One request at a time: its reply, then the next.
    std::string reply = R"("id":)" + id + R"(,"result")";
    ASSERT_TRUE(PollUntil([&] { return out->Text().find(reply) != std::string::npos; })) << id;
  }
  in->Close();
  EXPECT_EQ(Wait(), 0);
  std::vector<std::string> lines = out->Lines();
  std::set<std::string> answered;
  for (const std::string& line : lines) {
    if (line.find("notifications/progress") != std::string::npos) {
      size_t at = line.find("\"progressToken\":") + 16;
      std::string token = line.substr(at, line.find(',', at) - at);
      EXPECT_EQ(answered.count(token), 0u) << "a notification after the reply of " << token;
    } else if (size_t at = line.find(R"("id":)"); at != std::string::npos) {
      answered.insert(line.substr(at + 5, line.find(',', at) - at - 5));
    }
  }
  EXPECT_EQ(answered.size(), kRequests + 1u);
}

TEST_P(RelayTest, ANotificationQueuedBeforeItsCallWasCancelledIsDropped) {
  Start();
  Initialize();
  out->Hold();
  Send(Request("1", "echo"));  // taken by the writer, held in its write
  WaitHolding();
  Send(Request("2", "notify-block"));  // its notification waits for the writer
  WaitStarted(3);
  Send(Cancel("2"));
  WaitCancelled(1);
  out->Release();
  in->Close();
  EXPECT_EQ(Wait(), 0);
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], Result("1"));
}

TEST_P(RelayTest, AFullWriterQueueSkipsNotificationsWithoutWaiting) {
  Start();
  Initialize();
  out->Hold();
  Send(Request("1", "echo"));  // taken by the writer, held in its write
  WaitHolding();
  Send(Request("2", "flood"));
  // The handler gets through all 40 while the writer stays stuck; only the
  // queue's room was taken.
  EXPECT_TRUE(WaitFor(On(handler->flood_done)));
  out->Release();
  in->Close();
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(handler->flooded, static_cast<int>(kOutSize));
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 3u + kOutSize);
  EXPECT_EQ(lines.back(), Result("2"));
}

INSTANTIATE_TEST_SUITE_P(Writers, RelayTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "WriteNow" : "PoolOnly"; });

}  // namespace
}  // namespace qm::relay
