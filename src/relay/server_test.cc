// The relay driven through its standard streams with a fake request handler.
#include "relay/server.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/hand_over.h"
#include "base/testing/fake_streams.h"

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

// A notification about request `id`, numbered `n`.
std::string Notice(const std::string& id, int n) {
  return R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)" + id +
         R"(,"progress":)" + std::to_string(n) + "}}\n";
}

// Answers by method: "initialize" marks the session ready, "block" waits
// until its call is cancelled or the test releases it, "big" answers with a
// 200000-byte line, anything else echoes its params. Before that, "notify"
// sends three notifications about its call, "flood" tries 40 and counts
// those queued, "notify-block" sends one and blocks, and "spam" leaves a
// task sending up to 64 while the reply goes out.
class FakeHandler : public Handler {
 public:
  ~FakeHandler() override {
    // A spammer can hold the last reference to the server, and so end up
    // destroying this handler itself: it cannot wait for its own end.
    for (std::thread& t : spammers) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
  }
  std::optional<Reply> handle(Server& s, const std::shared_ptr<Call>& c) override {
    if (HandOver::DueAt()) {
      std::lock_guard<std::mutex> lock(mu);
      kept.push_back(c->msg.id);
    }
    started.Add(1);
    const std::string& m = c->msg.method;
    if (m == "initialize") {
      std::lock_guard<std::mutex> lock(s.mu);
      s.initialized = true;
    }
    if (m == "notify" || m == "notify-block") {
      for (int n = 1; n <= (m == "notify" ? 3 : 1); ++n) s.notifyFor(c, Notice(c->msg.id, n));
    }
    if (m == "flood") {
      for (int n = 1; n <= 40; ++n) flooded += s.notifyFor(c, Notice(c->msg.id, n)) ? 1 : 0;
      flood_done.Fire();
    }
    if (m == "spam") {
      std::lock_guard<std::mutex> lock(mu);
      spammers.emplace_back([server = s.shared_from_this(), c] {
        for (int n = 1; n <= 64 && server->notifyFor(c, Notice(c->msg.id, n)); ++n) {
        }
      });
    }
    if (m == "block" || m == "notify-block") {
      Select({On(release), On(c->ctx.done())});
      if (c->ctx.Done()) {
        cancelled.Add(1);
        return std::nullopt;
      }
    }
    if (m == "big") {
      std::string text = "\"" + std::string(200000 - 36 - c->msg.id.size(), 'x') + "\"";
      return encode(WireReply{c->msg.id, text, ""}).value();
    }
    return encode(WireReply{c->msg.id, c->msg.params.empty() ? "{}" : c->msg.params, ""}).value();
  }
  void forwardQuiet(Server&, const std::shared_ptr<Call>& c) override {
    std::lock_guard<std::mutex> lock(mu);
    quiet.push_back(c->msg.method);
  }
  bool closeTransfers() override { return transfer_running; }
  bool connected() const override { return !refuse; }
  Reply notConnected(std::string_view id) override { return errorReply(id, -32001, "not connected: no key"); }

  Signal release;
  std::atomic<int> flooded{0};
  Signal flood_done;
  std::vector<std::thread> spammers;  // guarded by mu
  WaitCounter started;
  WaitCounter cancelled;
  std::mutex mu;
  std::vector<std::string> quiet;
  std::vector<std::string> kept;  // ids of the calls the reading thread ran itself
  std::atomic<bool> transfer_running{false};
  bool refuse = false;  // set before the run starts
};

// Every case runs twice: with all replies through the writer, and with
// workers writing their own small replies when standard output allows.
class RelayTest : public ::testing::TestWithParam<bool> {
 protected:
  void Start(Options o = Options()) {
    out->AllowWriteNow(GetParam());
    o.In = in;
    o.Out = out;
    o.Log = err;
    o.handler = handler;
    if (o.ShutdownDeadline == Duration::zero()) o.ShutdownDeadline = 2s;
    o.onServer = [this](Server& s) { server = &s; };
    runner = std::thread([this, o] {
      status = relay::Run(signal_ctx, o);
      ended.Fire();
    });
  }

  // The exit status, or -1 when the relay did not end in time.
  int Wait(Duration limit = 10s) {
    Timer t(limit);
    if (Select({On(ended), On(t.signal())}) != 0) return -1;
    runner.join();
    return status;
  }

  void TearDown() override {
    handler->release.Fire();
    in->Close();
    signal_ctx.Cancel();
    if (runner.joinable()) runner.join();
  }

  void Send(const std::string& line) { in->Feed(line + "\n"); }
  void Initialize() {
    Send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})");
    ASSERT_TRUE(out->WaitForLines(1));
  }
  void WaitStarted(int64_t n) {
    Timer t(5s);
    Select({{&handler->started, [&] { return handler->started.Value() >= n; }}, On(t.signal())});
    ASSERT_GE(handler->started.Value(), n);
  }

  std::shared_ptr<FeedReader> in = std::make_shared<FeedReader>();
  std::shared_ptr<RecordingWriter> out = std::make_shared<RecordingWriter>();
  std::shared_ptr<RecordingWriter> err = std::make_shared<RecordingWriter>();
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  Context signal_ctx = Context::Background().WithCancel();
  Server* server = nullptr;
  std::thread runner;
  int status = -1;
  Signal ended;
};

std::string Error(const std::string& id, int code, const std::string& message) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":{\"code\":" + std::to_string(code) +
         ",\"message\":\"" + message + "\"}}";
}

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
      R"({"jsonrpc":"2.0","id":1,"result":{}})",
      Error("2", -32002, "Send initialize first."),
      Error("null", -32600, "JSON-RPC batching is not supported: send one message at a time"),
      Error("\"z\"", -32600, "params is an object or an array"),
      R"({"jsonrpc":"2.0","id":3,"result":{}})",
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
  std::vector<std::string> want = {Error("null", -32600, "The message is larger than 8 MiB."),
                                   R"({"jsonrpc":"2.0","id":4,"result":{}})"};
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
  // Replies come in the order the workers finish.
  std::sort(lines.begin() + 1, lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":0,"result":{}})",
                                             R"({"jsonrpc":"2.0","id":1,"result":{}})",
                                             R"({"jsonrpc":"2.0","id":2,"result":{"a":[1,2]}})"}));
  std::sort(handler->quiet.begin(), handler->quiet.end());
  EXPECT_EQ(handler->quiet, (std::vector<std::string>{"", "notifications/initialized"}));
}

TEST_P(RelayTest, AFullQueueRefusesAtOnceAndDuplicateIdsAreRefusedWhileRunning) {
  Start();
  Initialize();
  for (int i = 1; i <= kFourWorkers; ++i) Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"block"})");
  WaitStarted(1 + kFourWorkers);
  for (int i = 0; i < kQueueOf32; ++i) {
    Send(R"({"jsonrpc":"2.0","id":"q)" + std::to_string(i) + R"(","method":"block"})");
  }
  Send(R"({"jsonrpc":"2.0","method":"notifications/progress"})");
  Send(R"({"jsonrpc":"2.0","id":"over","method":"block"})");
  Send(R"({"jsonrpc":"2.0","id":1.0,"method":"block"})");  // another key than 1
  Send(R"({"jsonrpc":"2.0","id":1,"method":"block"})");
  ASSERT_TRUE(out->WaitForLines(4));
  std::vector<std::string> lines = out->Lines();
  EXPECT_EQ(lines[1],
            Error("\"over\"", -32000, "The connection is busy: too many requests are waiting. Try again."));
  EXPECT_EQ(lines[2], Error("1.0", -32000, "The connection is busy: too many requests are waiting. Try again."));
  EXPECT_EQ(lines[3], Error("1", -32600, "a request with this id is still running"));
  handler->release.Fire();
  in->Close();
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(out->Lines().size(), size_t{4 + kFourWorkers + kQueueOf32});
  EXPECT_NE(err->Text().find("quorbit-mcp: queue full: dropped a notification\n"), std::string::npos) << err->Text();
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
  Send(R"({"jsonrpc":"2.0","id":7,"method":"block"})");
  WaitStarted(2);
  // Unknown ids, missing or odd params change nothing.
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":8}})");
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})");
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":[7]})");
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"user"}})");
  Timer t(5s);
  Select({{&handler->cancelled, [&] { return handler->cancelled.Value() == 1; }}, On(t.signal())});
  EXPECT_EQ(handler->cancelled.Value(), 1);
  Send(R"({"jsonrpc":"2.0","id":9,"method":"echo"})");
  in->Close();
  EXPECT_EQ(Wait(), 0);
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":9,"result":{}})");
  EXPECT_TRUE(handler->quiet.empty());  // cancellations are not forwarded
}

// The reader runs a call itself when no other call is queued or running
// and no more input is in hand; held up, it passes the reading on, so lines
// behind it are read and answered, and cancellations acted on, meanwhile.
TEST_P(RelayTest, TheReaderRunsALoneCallItselfAndPassesTheReadingOnWhenHeldUp) {
  Start();
  Initialize();
  Send(R"({"jsonrpc":"2.0","id":1,"method":"echo"})");
  ASSERT_TRUE(out->WaitForLines(2));
  Send(R"({"jsonrpc":"2.0","id":2,"method":"block"})");
  WaitStarted(3);
  Send(R"({"jsonrpc":"2.0","id":3,"method":"echo"})");
  ASSERT_TRUE(out->WaitForLines(3));
  EXPECT_EQ(out->Lines()[2], R"({"jsonrpc":"2.0","id":3,"result":{}})");
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
  Timer t(5s);
  Select({{&handler->cancelled, [&] { return handler->cancelled.Value() == 1; }}, On(t.signal())});
  EXPECT_EQ(handler->cancelled.Value(), 1);
  // Two lines read at once: the first goes to a worker.
  in->Feed(R"({"jsonrpc":"2.0","id":4,"method":"echo"})"
           "\n"
           R"({"jsonrpc":"2.0","id":5,"method":"echo"})"
           "\n");
  ASSERT_TRUE(out->WaitForLines(5));
  in->Close();
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(out->Lines().size(), 5u);
  std::lock_guard<std::mutex> lock(handler->mu);
  std::set<std::string> kept(handler->kept.begin(), handler->kept.end());
  for (const char* id : {"0", "1", "2"}) EXPECT_EQ(kept.count(id), 1u) << id;
  for (const char* id : {"3", "4"}) EXPECT_EQ(kept.count(id), 0u) << id;
}

TEST_P(RelayTest, InitializeCannotBeCancelled) {
  Start();
  Send(R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{}})");
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"i"}})");
  in->Close();
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(out->Lines().size(), 1u);
}

TEST_P(RelayTest, AReplyCancelledWhileWaitingForTheWriterIsDropped) {
  Start();
  Initialize();
  out->Hold();
  Send(R"({"jsonrpc":"2.0","id":1,"method":"echo"})");  // taken by the writer, held in its write
  for (int i = 0; i < 500 && !out->Holding(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(out->Holding());
  Send(R"({"jsonrpc":"2.0","id":2,"method":"echo"})");  // waits on the writer's queue
  WaitStarted(3);
  std::this_thread::sleep_for(20ms);
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
  Send(R"({"jsonrpc":"2.0","id":3,"method":"echo"})");
  WaitStarted(4);
  std::this_thread::sleep_for(20ms);
  out->Release();
  in->Close();
  EXPECT_EQ(Wait(), 0);
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":3,"result":{}})");
}

TEST_P(RelayTest, LongRepliesAreWrittenInPiecesOf64KiB) {
  Start();
  Initialize();
  Send(R"({"jsonrpc":"2.0","id":1,"method":"big"})");
  in->Close();
  EXPECT_EQ(Wait(), 0);
  std::vector<size_t> sizes = out->WriteSizes();
  ASSERT_EQ(sizes.size(), 5u);
  EXPECT_EQ(std::vector<size_t>(sizes.begin() + 1, sizes.end()),
            (std::vector<size_t>{65536, 65536, 65536, 3392}));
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
  out->Release();
}

TEST_P(RelayTest, ASignalEndsTheRunWithStatus0) {
  Start();
  Initialize();
  Send(R"({"jsonrpc":"2.0","id":1,"method":"block"})");
  WaitStarted(2);
  signal_ctx.Cancel();
  EXPECT_EQ(Wait(), 0);
  EXPECT_NE(err->Text().find("quorbit-mcp: shutdown: signal\n"), std::string::npos);
  EXPECT_EQ(handler->cancelled.Value(), 1);  // the run's cancellation reached the call
}

TEST_P(RelayTest, EndOfInputWaitsForRunningWorkThenFlushes) {
  Start();
  Initialize();
  for (int i = 1; i <= 3; ++i) Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"block"})");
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
  Send(R"({"jsonrpc":"2.0","id":1,"method":"block"})");
  WaitStarted(2);
  TimePoint closed = Clock::now();
  in->Close();
  EXPECT_EQ(Wait(), 1);
  // The running request is given the whole deadline, and no more.
  Duration took = Clock::now() - closed;
  EXPECT_GE(took, o.ShutdownDeadline);
  EXPECT_LE(took, o.ShutdownDeadline + kMargin);
  EXPECT_NE(err->Text().find("quorbit-mcp: shutdown: requests still running at the deadline\n"),
            std::string::npos);
}

TEST_P(RelayTest, ATransferRunningNearTheDeadlineEndsTheDrainEarly) {
  Options o;
  o.ShutdownDeadline = 500ms;
  Start(o);
  Initialize();
  handler->transfer_running = true;
  Send(R"({"jsonrpc":"2.0","id":1,"method":"block"})");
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
  Send(R"({"jsonrpc":"2.0","id":"n","method":"notify"})");
  in->Close();
  EXPECT_EQ(Wait(), 0);
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 5u);
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(lines[n] + "\n", Notice("\"n\"", n));
  EXPECT_EQ(lines[4], R"({"jsonrpc":"2.0","id":"n","result":{}})");
}

TEST_P(RelayTest, NoNotificationIsWrittenAfterItsRequestsReply) {
  Start();
  Initialize();
  constexpr int kRequests = 100;
  for (int i = 1; i <= kRequests; ++i) {
    std::string id = std::to_string(i);
    Send(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"spam"})");
    // One request at a time: its reply, then the next.
    std::string reply = R"("id":)" + id + R"(,"result")";
    for (int w = 0; w < 500 && out->Text().find(reply) == std::string::npos; ++w) {
      out->WaitForLines(out->Lines().size() + 1, 0.01);
    }
    ASSERT_NE(out->Text().find(reply), std::string::npos);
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
  Send(R"({"jsonrpc":"2.0","id":1,"method":"echo"})");  // taken by the writer, held in its write
  for (int i = 0; i < 500 && !out->Holding(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(out->Holding());
  Send(R"({"jsonrpc":"2.0","id":2,"method":"notify-block"})");  // its notification waits for the writer
  WaitStarted(3);
  Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
  Timer t(5s);
  Select({{&handler->cancelled, [&] { return handler->cancelled.Value() == 1; }}, On(t.signal())});
  ASSERT_EQ(handler->cancelled.Value(), 1);
  out->Release();
  in->Close();
  EXPECT_EQ(Wait(), 0);
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":1,"result":{}})");
}

TEST_P(RelayTest, AFullWriterQueueSkipsNotificationsWithoutWaiting) {
  Start();
  Initialize();
  out->Hold();
  Send(R"({"jsonrpc":"2.0","id":1,"method":"echo"})");  // taken by the writer, held in its write
  for (int i = 0; i < 500 && !out->Holding(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(out->Holding());
  Send(R"({"jsonrpc":"2.0","id":2,"method":"flood"})");
  // The handler gets through all 40 while the writer stays stuck; only the
  // queue's room was taken.
  Timer t(5s);
  Select({On(handler->flood_done), On(t.signal())});
  EXPECT_TRUE(handler->flood_done.Fired());
  out->Release();
  in->Close();
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(handler->flooded, static_cast<int>(kOutSize));
  std::vector<std::string> lines = out->Lines();
  ASSERT_EQ(lines.size(), 3u + kOutSize);
  EXPECT_EQ(lines.back(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

INSTANTIATE_TEST_SUITE_P(Writers, RelayTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "WriteNow" : "WriterOnly"; });

}  // namespace
}  // namespace qm::relay
