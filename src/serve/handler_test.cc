// Requests from standard input to the test app and back, through the whole
// relay with the real request handler.
#include "serve/handler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/session.h"
#include "base/testing/fake_streams.h"
#include "serve/serve.h"
#include "testapp/test_app.h"
#include "testing/private_tmp.h"

namespace qm::serve {
namespace {

using namespace std::chrono_literals;
using app::chooseVersion;
using testapp::Fault;
using testapp::TestApp;

// The endpoint names the test app's current port (or any port set).
class AppEndpoint : public endpoint::Endpoint {
 public:
  explicit AppEndpoint(std::function<int()> port) : port_(std::move(port)) {}
  Result<int> Read(const Context&) override {
    reads++;
    return port_();
  }
  std::atomic<int> reads{0};

 private:
  std::function<int()> port_;
};

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(app.Start()); }

  void Start(std::string tier = "full") {
    Options o;
    o.Key = app.key();
    o.Tier = tier;
    o.In = in;
    o.Out = out;
    o.Log = err;
    o.Endpoint = endpoint;
    o.ShutdownDeadline = 3s;
    o.RefreshAfter = refresh_after;
    o.afterAdmit = after_admit;
    runner = std::thread([this, o] {
      Loop loop;
      int got = loop.Run(Serve(signal_ctx, o));
      std::lock_guard<std::mutex> lock(mu);
      status = got;
      ended = true;
      ended_cv.notify_all();
    });
  }
  int Finish() {
    in->Close();
    {
      std::unique_lock<std::mutex> lock(mu);
      if (!ended_cv.wait_for(lock, 10s, [this] { return ended; })) return -1;
    }
    runner.join();
    return status;
  }
  void TearDown() override {
    in->Close();
    signal_ctx.Cancel();
    if (runner.joinable()) runner.join();
  }
  std::string Request(const std::string& line) {
    size_t before = out->Lines().size();
    in->Feed(line + "\n");
    if (!out->WaitForLines(before + 1, 15)) return "<no reply>";
    return out->Lines()[before];
  }
  void Initialize(const std::string& version = "2025-06-18") {
    std::string r = Request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":")" +
                            version + R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    ASSERT_NE(r.find("\"result\""), std::string::npos) << r;
  }
  std::vector<testapp::Request> Sent(const std::string& rpc_method) {
    std::vector<testapp::Request> hits;
    for (auto& r : app.Requests()) {
      if (r.rpcMethod == rpc_method) hits.push_back(r);
    }
    return hits;
  }

  // The full tier without a files folder makes a temporary one, which the
  // program never removes: it goes here, not into /tmp.
  testing::PrivateTmp tmp{/*set_env=*/true};
  TestApp app;
  Duration refresh_after = 1ms;  // re-read the port for every request: restarts show at once
  std::function<void(const relay::Call&)> after_admit;
  std::shared_ptr<AppEndpoint> endpoint = std::make_shared<AppEndpoint>([this] { return app.port(); });
  std::shared_ptr<testing::FeedReader> in = std::make_shared<testing::FeedReader>();
  std::shared_ptr<testing::RecordingWriter> out = std::make_shared<testing::RecordingWriter>();
  std::shared_ptr<testing::RecordingWriter> err = std::make_shared<testing::RecordingWriter>();
  Context signal_ctx = Context::Background().WithCancel();
  std::thread runner;
  std::mutex mu;
  std::condition_variable ended_cv;
  bool ended = false;
  int status = -1;
};

constexpr char kCall[] =
    R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})";

TEST_F(HandlerTest, RelaysASessionEndToEndAndEndsItAtShutdown) {
  Start();
  EXPECT_EQ(Request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"),
            R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-11-25",)"
            R"("serverInfo":{"name":"quorbit-test-app","version":"1.0.0"}}})");
  in->Feed(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  EXPECT_EQ(Request(kCall),
            R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"type":"text","text":"hi"}],"isError":false}})");
  EXPECT_EQ(Finish(), 0);

  std::vector<testapp::Request> calls = Sent("tools/call");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(app.Sessions().size(), 0u);  // deleted at shutdown
  std::vector<testapp::Request> all = app.Requests();
  EXPECT_EQ(all.back().method, "DELETE");
  EXPECT_EQ(calls[0].path, "/mcp/full");
  EXPECT_EQ(calls[0].body, kCall);
  EXPECT_EQ(calls[0].Header("Authorization"), "Bearer " + app.key());
  EXPECT_EQ(calls[0].Header("MCP-Protocol-Version"), "2025-06-18");  // what the app answered
  EXPECT_EQ(calls[0].Header("Mcp-Session-Id"), all.back().Header("Mcp-Session-Id"));
  EXPECT_EQ(Sent("initialize")[0].Header("Mcp-Session-Id"), std::nullopt);
  EXPECT_EQ(Sent("notifications/initialized").size(), 1u);
  EXPECT_EQ(out->Text().find(app.key()), std::string::npos);
  EXPECT_EQ(err->Text().find(app.key()), std::string::npos);
  EXPECT_EQ(tmp.TempFolders(), 1);  // the full tier's folder, made under this test's TMPDIR
}

TEST_F(HandlerTest, TellsTheClientASupportedVersion) {
  EXPECT_EQ(chooseVersion("2025-06-18", "2024-11-05"), "2025-06-18");
  EXPECT_EQ(chooseVersion("2099-01-01", "2024-11-05"), "2025-11-25");
  EXPECT_EQ(chooseVersion("2025-08-01", "2024-11-05"), "2025-06-18");
  EXPECT_EQ(chooseVersion("2020-01-01", "2024-11-05"), "2024-11-05");
  EXPECT_EQ(chooseVersion("", "2025-06-18"), "2025-06-18");
}

TEST_F(HandlerTest, AnAppThatIsNotRunningIsTriedTwiceThenUnreachable) {
  int dead_port = testapp::UnusedPort();
  endpoint = std::make_shared<AppEndpoint>([dead_port] { return dead_port; });
  Start();
  EXPECT_EQ(Request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"Quorbit can't be reached: open Quorbit"}})");
  EXPECT_EQ(endpoint->reads.load(), 2);  // the first read, and one re-read after the refused connection
}

TEST_F(HandlerTest, AnswersEveryStatusWithItsOwnText) {
  Start();
  Initialize();
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  const std::string restError = R"({"object":"error","status":0,"code":"x","message":"bad thing for )" + app.key() +
                                "\"}";
  struct Case {
    Fault fault;
    std::string request;
    std::string want;
  };
  auto rpcErr = [](const std::string& id, int code, const std::string& m) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":{\"code\":" + std::to_string(code) +
           ",\"message\":\"" + m + "\"}}";
  };
  auto tool = [](const std::string& id, const std::string& text) {
    return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{\"content\":[{\"text\":\"" + text +
           "\",\"type\":\"text\"}],\"isError\":true}}";
  };
  const std::string forbidden =
      "This connection's key does not allow that. Change its access in Quorbit \xE2\x96\xB8 Settings \xE2\x96\xB8 "
      "AI apps.";
  const std::string unconfirmedCall =
      "Quorbit did not confirm the outcome of this call. It may or may not have been applied: check before retrying.";
  char first[8];
  std::snprintf(first, sizeof first, "\\u%04x", static_cast<unsigned char>(app.key()[0]));
  const std::string escapedKey = first + app.key().substr(1);
  Case cases[] = {
      {Fault::Reply(401, ""), ping,
       rpcErr("7", -32001, "Quorbit no longer accepts this key: reconnect in Quorbit and give the app the new key")},
      {Fault::Reply(403, ""), ping, rpcErr("7", -32001, forbidden)},
      {Fault::Reply(403, ""), kCall, tool("5", forbidden)},
      {Fault::Reply(400, R"({"jsonrpc":"2.0","id":7,"error":{"code":-32099,"message":"no )" + app.key() + "\"}}"),
       ping, rpcErr("7", -32099, "no [redacted]")},
      {Fault::Reply(400, restError), ping, rpcErr("7", -32600, "bad thing for [redacted]")},
      {Fault::Reply(400, ""), ping, rpcErr("7", -32600, "Quorbit refused the request (HTTP 400).")},
      {Fault::Reply(408, R"({"jsonrpc":"2.0","id":7,"error":{"code":-32099,"message":"no"}})"), ping,
       rpcErr("7", -32600, "Quorbit refused the request (HTTP 408).")},
      {Fault::Reply(429, ""), kCall,
       tool("5", "Quorbit is busy with other calls from this connection. Try again in a moment.")},
      {Fault::Reply(202, ""), ping, rpcErr("7", -32603, "Quorbit did not answer this request.")},
      {Fault::Reply(202, ""), kCall, tool("5", unconfirmedCall)},
      {Fault::Reply(503, restError), kCall, tool("5", "Quorbit failed to handle this (HTTP 503): bad thing for [redacted]")},
      {Fault::Reply(500, "oops", "text/plain"), ping, rpcErr("7", -32603, "Quorbit failed to handle this (HTTP 500).")},
      {Fault::EventStream(), ping, rpcErr("7", -32603, "Quorbit did not answer this request.")},
      {Fault::WrongID(), ping, rpcErr("7", -32603, "Quorbit did not answer this request.")},
      {Fault::KeyInReply(false), kCall, tool("5", "Quorbit's reply contained this connection's key and was withheld.")},
      {Fault::KeyInReply(true), ping,
       rpcErr("7", -32603, "Quorbit's reply contained this connection's key and was withheld.")},
      {Fault::Reply(200, R"({"jsonrpc":"2.0","id":7,"result":{}} x)"), ping,
       rpcErr("7", -32603, "Quorbit did not answer this request.")},
      // The key, one letter escaped, then text that is no JSON: the first
      // hit counts, so the reply is withheld rather than unreadable.
      {Fault::Reply(200, R"({"jsonrpc":"2.0","id":5,"result":{"t":")" + escapedKey + R"("}} x)"), kCall, tool("5", "Quorbit's reply contained this connection's key and was withheld.")},
      {Fault::Reply(200, R"({"jsonrpc":"2.0","id":"7","result":{}})"), ping,
       rpcErr("7", -32603, "Quorbit did not answer this request.")},
      {Fault::CloseAfterRequest(), kCall, tool("5", unconfirmedCall)},
  };
  for (Case& c : cases) {
    app.Misbehave(std::move(c.fault));
    EXPECT_EQ(Request(c.request), c.want) << c.want;
    app.ClearFaults();
  }
  EXPECT_EQ(Finish(), 0);
  std::string log = err->Text();
  EXPECT_EQ(log.find(app.key()), std::string::npos);
  EXPECT_EQ(out->Text().find(app.key()), std::string::npos);
  for (const char* line : {"ping: unexpected HTTP 202", "tools/call: HTTP 503", "ping: unreadable reply",
                           "ping: reply is not this request's", "tools/call: no reply from Quorbit",
                           "tools/call: the reply contained the connection's key and was withheld"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(HandlerTest, ARestartedAppGetsARenewedSessionAndToolCallsAreToldOnce) {
  Start();
  Initialize();
  ASSERT_FALSE(app.Restart());
  // A tool call in that moment is not run: the client hears of the expiry.
  std::string notice = Request(kCall);
  EXPECT_NE(notice.find("The Quorbit session expired and a new one was started."), std::string::npos) << notice;
  EXPECT_EQ(Sent("tools/call").size(), 0u);
  // The next tool call runs in the renewed session.
  EXPECT_NE(Request(kCall).find("\"text\":\"hi\""), std::string::npos);
  ASSERT_EQ(Sent("tools/call").size(), 1u);
  std::vector<std::string> sessions = app.Sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(Sent("tools/call")[0].Header("Mcp-Session-Id"), sessions[0]);
  // Other requests are resent in the renewed session without a notice.
  app.ForgetSessions();
  EXPECT_EQ(Request(R"({"jsonrpc":"2.0","id":8,"method":"ping"})"), R"({"jsonrpc":"2.0","id":8,"result":{}})");
  EXPECT_NE(err->Text().find("quorbit-mcp: session renewed\n"), std::string::npos);
  std::vector<testapp::Request> renewals = Sent("initialize");
  ASSERT_EQ(renewals.size(), 3u);
  EXPECT_NE(renewals[1].body.find("\"id\":\"quorbit-mcp-renew-1\""), std::string::npos);
  EXPECT_NE(renewals[1].body.find("\"clientInfo\""), std::string::npos);  // the client's params replayed
}

// A client that sends its next tool call the moment it reads the notice is
// not told again: the cut-off is taken before the notice goes out.
TEST_F(HandlerTest, TheExpiryNoticeIsGivenOnceToAClientThatCallsAtOnce) {
  Start();
  Initialize();
  auto call = [](int id) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})";
  };
  int second_notices = 0;
  for (int round = 0; round < 300; ++round) {
    app.ForgetSessions();
    std::string notice = Request(call(2 * round + 1));
    ASSERT_NE(notice.find("The Quorbit session expired"), std::string::npos) << "round " << round << ": " << notice;
    std::string next = Request(call(2 * round + 2));
    if (next.find("The Quorbit session expired") != std::string::npos) {
      ++second_notices;
    } else {
      ASSERT_NE(next.find("\"text\":\"hi\""), std::string::npos) << "round " << round << ": " << next;
    }
  }
  EXPECT_EQ(second_notices, 0);
}

TEST_F(HandlerTest, ASecond404AfterRenewalIsNoAnswer) {
  Start();
  Initialize();
  app.ForgetSessions();
  app.Misbehave(Fault::Reply(404, "").For("ping").Times(2));
  EXPECT_EQ(Request(R"({"jsonrpc":"2.0","id":9,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"Quorbit did not answer this request."}})");
}

TEST_F(HandlerTest, ACuratedTierNeedsASessionId) {
  Start("small");
  app.Misbehave(Fault::Reply(200, R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18"}})")
                    .For("initialize"));
  EXPECT_EQ(Request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})"),
            R"({"jsonrpc":"2.0","id":0,"error":{"code":-32603,"message":"Quorbit did not answer this request."}})");
  EXPECT_EQ(Request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"Send initialize first."}})");
  EXPECT_EQ(Finish(), 0);
  EXPECT_NE(err->Text().find("quorbit-mcp: initialize: no session id on a curated tier\n"), std::string::npos);
}

// Every later request carries the version in a header: one that cannot be
// a header value (a line break, NUL, another control character but the
// tab, DEL) makes the reply unusable, and its session is deleted.
TEST_F(HandlerTest, AProtocolVersionNoHeaderCanCarryIsNotAdopted) {
  Start("small");
  const char* versions[] = {"2025-06-18\\r\\nX-Injected: 1", "2025-06-18\\u0000", "2025\\u001b06-18",
                            "2025-06-18\\u007f"};
  int id = 0;
  for (const char* version : versions) {
    ++id;
    testapp::Fault f = Fault::Reply(200, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                             R"(,"result":{"protocolVersion":")" + version + "\"}}")
                           .For("initialize");
    f.headers = {{"Mcp-Session-Id", "s-" + std::to_string(id)}};
    app.Misbehave(std::move(f));
    EXPECT_EQ(Request(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"initialize","params":{}})"),
              R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                  R"(,"error":{"code":-32603,"message":"Quorbit did not answer this request."}})")
        << version;
  }
  EXPECT_EQ(Request(R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})"),
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32002,"message":"Send initialize first."}})");
  EXPECT_EQ(Finish(), 0);
  std::string log = err->Text();
  size_t lines = 0;
  for (size_t at = 0; (at = log.find("initialize: result has a protocolVersion no header can carry\n", at)) !=
                      std::string::npos;
       ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, std::size(versions)) << log;
  std::vector<std::string> deleted;
  for (const testapp::Request& r : app.Requests()) {
    if (r.method == "DELETE") deleted.push_back(r.Header("Mcp-Session-Id").value_or(""));
  }
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"s-1", "s-2", "s-3", "s-4"}));
}

// Blanks and tabs inside a header value travel as they are: such a version
// is adopted, sent with every later request unchanged, and taken again by
// a renewal.
TEST_F(HandlerTest, AProtocolVersionWithBlanksInsideIsAdoptedAndRenewed) {
  TestApp::Options ao;
  ao.protocolVersion = "2025 06\t18 draft";
  TestApp spaced(ao);
  ASSERT_FALSE(spaced.Start());
  endpoint = std::make_shared<AppEndpoint>([&spaced] { return spaced.port(); });
  Start("small");
  Initialize();
  EXPECT_EQ(Request(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  spaced.ForgetSessions();
  EXPECT_EQ(Request(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  EXPECT_EQ(Finish(), 0);
  EXPECT_NE(err->Text().find("quorbit-mcp: session renewed\n"), std::string::npos) << err->Text();
  std::vector<std::string> versions;
  for (const testapp::Request& r : spaced.Requests()) {
    if (r.rpcMethod != "initialize") versions.push_back(r.Header("MCP-Protocol-Version").value_or("<none>"));
  }
  // Two pings, the first once more after the renewal, the renewal's
  // notification and the deletion at shutdown.
  EXPECT_EQ(versions, std::vector<std::string>(5, ao.protocolVersion));
}

// A call whose context ends before it is sent (the run is cancelled under
// it) was never sent: nothing in the log says Quorbit did not reply.
TEST_F(HandlerTest, ACallNeverSentIsNotLoggedAsUnanswered) {
  refresh_after = 60s;  // the port from the cache, so the call goes on to the exchange
  after_admit = [](const relay::Call& c) {
    if (c.msg.method == "tools/call") c.cancel();
  };
  Start();
  Initialize();
  in->Feed(std::string(kCall) + "\n");
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(Sent("tools/call").size(), 0u);
  EXPECT_EQ(err->Text().find("no reply from Quorbit"), std::string::npos) << err->Text();
}

// A session left undeleted says why: the app moved, or where it is could
// not be found out. Both the clean-up of a replaced session and the
// shutdown's deletion of the current one.
TEST_F(HandlerTest, ASessionLeftToExpireSaysWhy) {
  struct Case {
    const char* name;
    std::function<Result<int>()> endpoint;
    std::string why;
  };
  int elsewhere = testapp::UnusedPort();
  const Case cases[] = {
      {"moved", [elsewhere]() -> Result<int> { return elsewhere; }, "has moved"},
      {"unreadable", []() -> Result<int> { return Error::New("the endpoint file is gone"); }, "can't be reached"},
  };
  for (const Case& c : cases) {
    TestApp own;
    ASSERT_FALSE(own.Start());
    std::atomic<bool> switched{false};
    class Switch : public endpoint::Endpoint {
     public:
      Switch(TestApp& a, std::atomic<bool>& s, std::function<Result<int>()> later) : a_(a), s_(s), later_(later) {}
      Result<int> Read(const Context&) override { return s_.load() ? later_() : a_.port(); }

     private:
      TestApp& a_;
      std::atomic<bool>& s_;
      std::function<Result<int>()> later_;
    };
    auto in2 = std::make_shared<testing::FeedReader>();
    auto out2 = std::make_shared<testing::RecordingWriter>();
    auto err2 = std::make_shared<testing::RecordingWriter>();
    Options o;
    o.Key = own.key();
    o.Tier = "small";
    o.In = in2;
    o.Out = out2;
    o.Log = err2;
    o.Endpoint = std::make_shared<Switch>(own, switched, c.endpoint);
    o.RefreshAfter = 60s;
    std::thread run([&] {
      Loop loop;
      EXPECT_EQ(loop.Run(Serve(Context::Background(), o)), 0) << c.name;
    });
    struct Stop {
      std::thread& run;
      testing::FeedReader& in;
      ~Stop() {
        in.Close();
        if (run.joinable()) run.join();
      }
    } stop{run, *in2};
    in2->Feed(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n");
    ASSERT_TRUE(out2->WaitForLines(1)) << c.name;
    switched = true;
    // A second initialize replaces the session (the port still from the
    // cache); the first one goes to the clean-up.
    in2->Feed(R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})" "\n");
    in2->Close();
    run.join();
    std::string log = err2->Text();
    EXPECT_NE(log.find("quorbit-mcp: session cleanup: its Quorbit " + c.why + "; left to expire\n"), std::string::npos)
        << c.name << "\n" << log;
    EXPECT_NE(log.find("quorbit-mcp: shutdown: the session's Quorbit " + c.why + "; left to expire\n"),
              std::string::npos)
        << c.name << "\n" << log;
    for (const testapp::Request& r : own.Requests()) EXPECT_NE(r.method, "DELETE") << c.name;
  }
}

// Counts the calls admitted on the relay's loop, for the test thread.
class Admitted {
 public:
  void Add(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    value_ += n;
    cv_.notify_all();
  }
  int Value() {
    std::lock_guard<std::mutex> lock(mu_);
    return value_;
  }
  // Blocks until at least `n` were admitted, or `bound` passed.
  void WaitFor(int n, Duration bound) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, bound, [&] { return value_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int value_ = 0;
};

// Once the shutdown has begun, no queued call is taken: the calls waiting
// behind four that hang are dropped unsent, told in one line, and the
// session is deleted whenever the shutdown has the time, whether the port
// in hand is fresh or old enough to be read again.
TEST_F(HandlerTest, QueuedCallsAreDroppedAtShutdownAndTheSessionIsDeleted) {
  enum class Event { signal, brokenOutput, inputEndsPastTheDeadline };
  struct Case {
    Event event;
    bool stale;
    int status;
    bool deleted;
  };
  const Case cases[] = {
      {Event::signal, false, 0, true},
      {Event::signal, true, 0, true},
      {Event::brokenOutput, false, 1, true},
      {Event::brokenOutput, true, 1, true},
      {Event::inputEndsPastTheDeadline, false, 1, false},
      {Event::inputEndsPastTheDeadline, true, 1, false},
  };
  constexpr int kQueued = 20;
  for (const Case& c : cases) {
    std::string row = "event " + std::to_string(static_cast<int>(c.event)) + (c.stale ? ", stale" : ", fresh");
    app.ClearRequests();
    app.Misbehave(Fault::Slow(30s).For("tools/call").Times(0));
    auto in2 = std::make_shared<testing::FeedReader>();
    auto out2 = std::make_shared<testing::RecordingWriter>();
    auto err2 = std::make_shared<testing::RecordingWriter>();
    Admitted admitted;
    Context signal = Context::Background().WithCancel();
    Options o;
    o.Key = app.key();
    o.Tier = "small";
    o.In = in2;
    o.Out = out2;
    o.Log = err2;
    o.Endpoint = endpoint;
    o.RefreshAfter = c.stale ? 1ms : 60s;
    o.ShutdownDeadline = c.event == Event::inputEndsPastTheDeadline ? 1s : 5s;
    o.afterAdmit = [&admitted](const relay::Call& call) {
      if (call.msg.method == "tools/call") admitted.Add(1);
    };
    int status = -1;
    std::thread run([&] {
      Loop loop;
      status = loop.Run(Serve(signal, o));
    });
    // The reader of a relay that ended on a signal or a broken output is
    // still waiting for input: its input ends with the row.
    struct Stop {
      std::thread& run;
      const Context& signal;
      testing::FeedReader& in;
      ~Stop() {
        signal.Cancel();
        in.Close();
        if (run.joinable()) run.join();
      }
    } stop{run, signal, *in2};

    in2->Feed(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{}})" "\n");
    ASSERT_TRUE(out2->WaitForLines(1)) << row;
    for (int i = 1; i <= relay::kWorkers + kQueued; ++i) {
      in2->Feed(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})" "\n");
    }
    admitted.WaitFor(relay::kWorkers, 30s);
    ASSERT_EQ(admitted.Value(), relay::kWorkers) << row;
    // Every call is queued once the reader asks for more input.
    ASSERT_TRUE(in2->WaitUntilDrained(30)) << row;
    switch (c.event) {
      case Event::signal:
        signal.Cancel();
        break;
      case Event::brokenOutput:
        out2->Fail();
        in2->Feed("[]\n");  // answered by the intake: the write that fails
        break;
      case Event::inputEndsPastTheDeadline:
        in2->Close();
        break;
    }
    run.join();
    app.ClearFaults();

    EXPECT_EQ(status, c.status) << row;
    EXPECT_EQ(admitted.Value(), relay::kWorkers) << row;  // nothing taken from the queue after
    std::string log = err2->Text();
    EXPECT_NE(log.find("quorbit-mcp: shutdown: " + std::to_string(kQueued) + " queued messages were dropped unsent\n"),
              std::string::npos)
        << row << "\n" << log;
    size_t unanswered = 0;
    for (size_t at = 0; (at = log.find("no reply from Quorbit", at)) != std::string::npos; ++at) ++unanswered;
    EXPECT_LE(unanswered, static_cast<size_t>(relay::kWorkers)) << row << "\n" << log;
    if (c.deleted) {
      EXPECT_EQ(log.find("left to expire"), std::string::npos) << row << "\n" << log;
    }
    EXPECT_EQ(log.find("did not answer in time"), std::string::npos) << row << "\n" << log;
    size_t deletes = 0;
    for (const testapp::Request& r : app.Requests()) deletes += r.method == "DELETE";
    EXPECT_EQ(deletes, c.deleted ? 1u : 0u) << row << "\n" << log;
  }
}

TEST_F(HandlerTest, TheFullTierAdoptsASessionWithoutId) {
  TestApp::Options o;
  o.sessionsOnFull = false;
  TestApp plain(o);
  ASSERT_FALSE(plain.Start());
  endpoint = std::make_shared<AppEndpoint>([&plain] { return plain.port(); });
  Start();
  Initialize();
  EXPECT_EQ(Request(R"({"jsonrpc":"2.0","id":3,"method":"ping"})"), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(plain.Requests().back().Header("Mcp-Session-Id"), std::nullopt);
}

TEST_F(HandlerTest, CancellingARunningRequestEndsItsExchangeWithoutAReply) {
  Start();
  Initialize();
  app.Misbehave(Fault::Slow(30s).For("tools/call").Times(0));
  for (int i = 1; i <= 5; ++i) {
    in->Feed(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})" "\n");
  }
  for (int i = 0; i < 1000 && Sent("tools/call").size() < 4; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(Sent("tools/call").size(), 4u);
  // The fifth, still queued, is cancelled first, so that no worker freed by
  // the later cancellations can take it to the app.
  for (int i : {5, 1, 2, 3, 4}) {
    in->Feed(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(i) +
             "}}\n");
  }
  EXPECT_EQ(Finish(), 0);
  // Status 0: every exchange ended when its request was cancelled, long
  // before the app's 30 s answer.
  EXPECT_EQ(out->Lines().size(), 1u);  // only the initialize reply
  // Four ran at once; the fifth waited in the queue and never reached the
  // app. Counted once every worker has ended, so a late fifth shows too.
  std::vector<testapp::Request> calls = Sent("tools/call");
  EXPECT_EQ(calls.size(), 4u);
  for (const testapp::Request& r : calls) EXPECT_NE(r.rpcID, "5");
}

}  // namespace
}  // namespace qm::serve
