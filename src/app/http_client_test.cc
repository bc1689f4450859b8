#include "app/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "app/upstream.h"
#include "base/stream.h"
#include "testapp/test_app.h"
#include "testing/foreign_listener.h"

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using testapp::Fault;
using testapp::TestApp;

using Sent = Result<std::shared_ptr<HTTPResponse>>;

std::string URL(int port, std::string_view path = "/mcp/full") {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

HTTPRequest Post(int port, std::string body) {
  HTTPRequest r;
  r.method = "POST";
  r.url = URL(port);
  r.body = std::move(body);
  return r;
}

// An "initialize" with request id `id` that the app answers 200.
HTTPRequest Initialize(const TestApp& app, int id) {
  HTTPRequest r = Post(app.port(), R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                                       R"(,"method":"initialize","params":{}})");
  r.headers = {{"Authorization", "Bearer " + app.key()}};
  return r;
}

std::vector<std::string> HeaderNames(const testapp::Request& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  return names;
}

// The whole body through ReadTo, or the error that ended it.
Task<Result<std::string>> ReadAll(std::shared_ptr<HTTPResponse> resp) {
  std::string out;
  std::function<Error(std::string_view)> keep = [&out](std::string_view piece) {
    out.append(piece);
    return Error();
  };
  Error err = co_await resp->ReadTo(keep);
  if (err) co_return err;
  co_return out;
}

// The whole body through Read with a buffer of `size` bytes, or the first
// error other than the end of the body.
Task<Result<std::string>> ReadAllByRead(std::shared_ptr<HTTPResponse> resp, size_t size) {
  std::string body;
  std::string buf(size, '\0');
  for (;;) {
    Result<size_t> n = co_await resp->Read(buf.data(), buf.size());
    if (!n.ok()) {
      if (n.error().Is(errEOF)) co_return body;
      co_return n.error();
    }
    EXPECT_LE(*n, size);
    EXPECT_GT(*n, 0u);  // a read returns something or an error, never nothing
    body.append(buf.data(), std::min(*n, size));
  }
}

// Until `app` has received `n` requests.
Task<void> UntilReceived(const TestApp& app, size_t n) {
  while (app.Requests().size() < n) co_await Sleep(1ms);
}

// Cancels `ctx` once `app` has received a request: the exchange is then
// waiting for the app, not connecting.
Task<void> CancelOnceReceived(const TestApp& app, Context ctx) {
  co_await UntilReceived(app, 1);
  ctx.Cancel();
}

Task<void> CancelAfter(Duration d, Context ctx) {
  co_await Sleep(d);
  ctx.Cancel();
}

Task<void> CloseAfter(Duration d, std::shared_ptr<HTTPResponse> resp) {
  co_await Sleep(d);
  resp->Close();
}

// Closes `resp` after `d` unless it is gone by then: a read that nothing
// else would end fails the test instead of holding it.
Task<void> Watchdog(Duration d, std::weak_ptr<HTTPResponse> resp) {
  co_await Sleep(d);
  if (std::shared_ptr<HTTPResponse> r = resp.lock()) r->Close();
}

// Sends `req` as a task of its own and keeps the outcome.
Task<void> SendInto(const HTTPClient& client, Context ctx, HTTPRequest req, std::optional<Sent>* out) {
  Sent got = co_await client.Send(ctx, std::move(req));
  out->emplace(std::move(got));
}

// Sends under a time limit: a listener that takes the request and never
// answers cannot hold the test up.
Task<Sent> SendWithin(const HTTPClient& c, HTTPRequest r, Duration limit) {
  Context ctx = Context::Background().WithTimeout(limit);
  Sent got = co_await c.Send(ctx, std::move(r));
  co_return got;
}

Task<void> UntilSet(const std::optional<Sent>* s) {
  while (!s->has_value()) co_await Sleep(1ms);
}

class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(app.Start()); }

  Sent Send(const HTTPClient& c, HTTPRequest r, Context ctx = Context::Background()) {
    return loop.Run(c.Send(ctx, std::move(r)));
  }
  Sent Send(HTTPRequest r) { return Send(client, std::move(r)); }
  Result<std::string> Drain(const std::shared_ptr<HTTPResponse>& resp) { return loop.Run(ReadAll(resp)); }

  // A connection that was never made (nothing listens) is told apart from
  // one that the app dropped after the request.
  void ExpectConnectionsTold(const HTTPClient& c) {
    Sent refused = Send(c, Post(testapp::UnusedPort(), "{}"));
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(NeverConnected(refused.error())) << refused.error().Text();
    app.Misbehave(Fault::CloseAfterRequest());
    Sent dropped = Send(c, Post(app.port(), "{}"));
    ASSERT_FALSE(dropped.ok());
    EXPECT_FALSE(NeverConnected(dropped.error())) << dropped.error().Text();
  }

  // The loop outlives the client and every response a test holds.
  Loop loop;
  TestApp app;
  HTTPClient client;
};

TEST_F(HTTPClientTest, RefusesEveryHostButLoopbackIPv4BeforeConnecting) {
  std::string port = std::to_string(app.port());
  const std::string urls[] = {
      "http://localhost:" + port + "/",       "http://127.0.0.2:" + port + "/",
      "http://[::1]:" + port + "/",           "http://2130706433:" + port + "/",
      "http://0x7f.0.0.1:" + port + "/",      "http://127.0.0.1@localhost:" + port + "/",
      "http://127.0.0.1.example:" + port + "/", "http://127.0.0.1:" + port + "@example.org/",
  };
  for (const std::string& url : urls) {
    HTTPRequest r;
    r.method = "GET";
    r.url = url;
    Sent got = Send(r);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_TRUE(got.error().Is(errNonLoopback)) << url << ": " << got.error().Text();
    EXPECT_TRUE(NeverConnected(got.error())) << url;
    EXPECT_EQ(got.error().Text(), "refusing a non-loopback address");
  }
  EXPECT_EQ(app.Connections(), 0);
}

TEST_F(HTTPClientTest, AFailedConnectIsADialErrorAndAFailureAfterConnectingIsNot) {
  ExpectConnectionsTold(client);

  app.Misbehave(Fault::CloseMidReply());
  Sent cut = Send(Post(app.port(), "{}"));
  ASSERT_TRUE(cut.ok()) << cut.error().Text();
  Result<std::string> body = Drain(*cut);
  ASSERT_FALSE(body.ok());
  EXPECT_FALSE(NeverConnected(body.error()));
}

// macOS 12's system libcurl (7.77) lacks the protocol names: the options
// planned for it must still work, and whether a connection was made must
// still be told right.
TEST_F(HTTPClientTest, OptionsForAnOlderLibcurlGiveTheSameOutcomes) {
  HTTPClient old(HTTPClientOptions{.libcurlVersion = 0x074d00});
  Sent ok = Send(old, Post(app.port(), "{}"));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  Sent now = Send(Post(app.port(), "{}"));
  ASSERT_TRUE(now.ok()) << now.error().Text();
  EXPECT_EQ((*ok)->status(), (*now)->status());
  Result<std::string> old_body = Drain(*ok), now_body = Drain(*now);
  ASSERT_TRUE(old_body.ok() && now_body.ok());
  EXPECT_EQ(*old_body, *now_body);

  ExpectConnectionsTold(old);

  testapp::BlockedListener blocked;
  HTTPClient slow(HTTPClientOptions{.connectTimeout = 200ms, .libcurlVersion = 0x074d00});
  Sent timed_out = Send(slow, Post(blocked.port(), "{}"));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(NeverConnected(timed_out.error())) << timed_out.error().Text();
}

TEST(HTTPClient, TheConnectTimeLimitIsADialError) {
  testapp::BlockedListener blocked;
  Loop loop;
  HTTPClient client(HTTPClientOptions{200ms});
  Sent got = loop.Run(client.Send(Context::Background(), Post(blocked.port(), "{}")));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(NeverConnected(got.error())) << got.error().Text();
  EXPECT_FALSE(got.error().Is(errDeadlineExceeded));
}

// Cancelling must end the exchange at once. Were the cancellation only
// noticed at the connect limit or by the stalled peer, the errors below
// would not be the context's. Cancelled from another thread, the loop
// sleeps in poll when it comes.
TEST(HTTPClient, CancellingEndsAConnectAttemptAtOnce) {
  testapp::BlockedListener blocked;
  Loop loop;
  HTTPClient client;  // 5 s to connect
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  Sent got = loop.Run(client.Send(ctx, Post(blocked.port(), "{}")));
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(errCanceled)) << got.error().Text();
  EXPECT_TRUE(NeverConnected(got.error()));
}

// An exchange whose context ends while the app is slow ends with the
// context's error, whether it waits for the head of the reply or for its
// body, and whether the end comes from another thread or from a task on
// the loop. Were it not removed at once, the head would arrive after a
// minute and the body never: the errors would be no cancellation.
TEST_F(HTTPClientTest, CancellingEndsAnExchangeWhileTheAppIsSlow) {
  for (bool fromThread : {true, false}) {
    SCOPED_TRACE(fromThread ? "cancelled from another thread" : "cancelled by a task on the loop");

    // Waiting for the head.
    app.ClearFaults();
    app.ClearRequests();
    app.Misbehave(Fault::Slow(60s));
    Context ctx = Context::Background().WithCancel();
    std::thread canceller;
    if (fromThread) {
      canceller = std::thread([this, ctx] {
        auto give_up = std::chrono::steady_clock::now() + 30s;
        while (app.Requests().empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        ctx.Cancel();
      });
    } else {
      loop.Spawn(CancelOnceReceived(app, ctx));
    }
    Sent head = Send(client, Post(app.port(), "{}"), ctx);
    if (canceller.joinable()) canceller.join();
    ASSERT_EQ(app.Requests().size(), 1u);  // it reached the app before it was cancelled
    ASSERT_FALSE(head.ok());
    EXPECT_TRUE(head.error().Is(errCanceled)) << head.error().Text();
    EXPECT_FALSE(NeverConnected(head.error())) << head.error().Text();

    // Waiting for the body, after the head came.
    app.ClearFaults();
    app.Misbehave(Fault::Stall(200, "{\"partial\":"));
    Context body_ctx = Context::Background().WithCancel();
    Sent stalled = Send(client, Post(app.port(), "{}"), body_ctx);
    ASSERT_TRUE(stalled.ok()) << stalled.error().Text();
    if (fromThread) {
      canceller = std::thread([body_ctx] {
        std::this_thread::sleep_for(100ms);
        body_ctx.Cancel();
      });
    } else {
      loop.Spawn(CancelAfter(100ms, body_ctx));
    }
    loop.Spawn(Watchdog(30s, *stalled));
    // Read hands out what came before the stall, then waits.
    Result<std::string> body = loop.Run(ReadAllByRead(*stalled, 4096));
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(body.ok());
    EXPECT_TRUE(body.error().Is(errCanceled)) << body.error().Text();
    EXPECT_FALSE(NeverConnected(body.error()));
    // A later read says the same, and does not wait.
    char byte;
    Result<size_t> again = loop.Run((*stalled)->Read(&byte, 1));
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().Is(errCanceled)) << again.error().Text();
  }
}

TEST_F(HTTPClientTest, CancellingOrClosingEndsABodyThatIsStillStreaming) {
  app.Misbehave(Fault::Endless().Times(0));
  Context ctx = Context::Background().WithCancel();
  Sent got = Send(client, Post(app.port(), "{}"), ctx);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  size_t seen = 0;
  std::function<Error(std::string_view)> sink = [&](std::string_view piece) {
    seen += piece.size();
    if (seen > 100000) ctx.Cancel();  // from inside: the next wait must notice
    return Error();
  };
  Error err = loop.Run((*got)->ReadTo(sink));
  EXPECT_TRUE(err.Is(errCanceled)) << err.Text();
  EXPECT_FALSE(NeverConnected(err));

  // Closed by another task while a Read waits for bytes that never come.
  app.ClearFaults();
  app.Misbehave(Fault::Stall(200, "{\"partial\":"));
  Sent stalled = Send(Post(app.port(), "{}"));
  ASSERT_TRUE(stalled.ok()) << stalled.error().Text();
  loop.Spawn(CloseAfter(100ms, *stalled));
  Result<std::string> body = Drain(*stalled);
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().Is(errBodyClosed)) << body.error().Text();
}

// While one exchange waits for a slow app, the loop goes on with others: a
// quick exchange sent meanwhile is answered before the slow one is. Were a
// wait to hold the loop, the slow exchange would end first.
TEST_F(HTTPClientTest, ASlowExchangeHoldsUpNoOtherOnTheLoop) {
  const std::string slowCall = R"({"jsonrpc":"2.0","id":1,"method":"slow/thing"})";
  app.Misbehave(Fault::Slow(60s).For("slow/thing"));
  Context ctx = Context::Background().WithCancel();
  std::optional<Sent> slow;
  loop.Spawn(SendInto(client, ctx, Post(app.port(), slowCall), &slow));
  loop.Run(UntilReceived(app, 1));  // the slow one waits for its answer now
  Sent quick = Send(Initialize(app, 2));
  ASSERT_TRUE(quick.ok()) << quick.error().Text();
  EXPECT_EQ((*quick)->status(), 200);
  Result<std::string> body = Drain(*quick);
  ASSERT_TRUE(body.ok()) << body.error().Text();
  EXPECT_NE(body->find("\"id\":2"), std::string::npos) << *body;
  EXPECT_FALSE(slow.has_value());
  // It ends when its caller stops.
  ctx.Cancel();
  loop.Run(UntilSet(&slow));
  ASSERT_FALSE((*slow).ok());
  EXPECT_TRUE((*slow).error().Is(errCanceled)) << (*slow).error().Text();
}

TEST_F(HTTPClientTest, SendsOnlyTheHeadersAskedForWhateverTheBodySize) {
  for (size_t size : {size_t{2}, size_t{3} << 20}) {  // the large one would draw "Expect: 100-continue"
    app.ClearRequests();
    HTTPRequest r = Post(app.port(), std::string(size, 'b'));
    r.headers = {{"Authorization", "Bearer k"}, {"X-Empty", ""}};
    Sent got = Send(r);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    std::vector<testapp::Request> seen = app.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body.size(), size);
    EXPECT_EQ(seen[0].Header("X-Empty"), "");
    EXPECT_EQ(seen[0].Header("Connection"), "close");
    std::vector<std::string> want = {"Host", "Authorization", "X-Empty", "Content-Length", "Connection"};
    std::vector<std::string> names = HeaderNames(seen[0]);
    std::sort(want.begin(), want.end());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, want) << "size " << size;
  }
}

// Easy handles of plain POSTs are kept for the next one: whatever ran
// before, each request goes out exactly as asked.
TEST_F(HTTPClientTest, KeptHandlesCarryNothingIntoTheNextExchange) {
  struct Step {
    std::string method;
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> want;  // header names the app sees, sorted
  } steps[] = {
      {"POST", "one", {{"Authorization", "Bearer k"}, {"X-First", "1"}},
       {"Authorization", "Connection", "Content-Length", "Host", "X-First"}},
      {"POST", "two", {{"X-Second", "2"}}, {"Connection", "Content-Length", "Host", "X-Second"}},
      {"HEAD", std::nullopt, {}, {"Connection", "Host"}},
      {"PUT", "three", {{"X-Third", "3"}}, {"Connection", "Content-Length", "Host", "X-Third"}},
      {"POST", "four", {}, {"Connection", "Content-Length", "Host"}},
      {"GET", std::nullopt, {}, {"Connection", "Host"}},
      {"POST", "", {}, {"Connection", "Content-Length", "Host"}},
      {"POST", "six", {}, {"Connection", "Content-Length", "Host"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.method + " " + step.body.value_or("(none)"));
    app.ClearRequests();
    HTTPRequest r;
    r.method = step.method;
    r.url = URL(app.port());
    r.body = step.body;
    r.headers = step.headers;
    Sent got = Send(r);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_TRUE(Drain(*got).ok());  // read to its end: its handles may be kept
    std::vector<testapp::Request> seen = app.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, step.method);
    EXPECT_EQ(seen[0].body, step.body.value_or(""));
    std::vector<std::string> names = HeaderNames(seen[0]);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, step.want);
  }
  // A kept handle still tells a connection that was never made.
  ExpectConnectionsTold(client);
}

TEST_F(HTTPClientTest, RefusesHeaderValuesThatWouldSplitTheRequest) {
  HTTPRequest r = Post(app.port(), "{}");
  r.headers = {{"Mcp-Session-Id", "abc\r\nX-Injected: 1"}};
  Sent got = Send(r);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(app.Connections(), 0);
}

TEST(RequestProblem, TakesTokensForNamesAndRefusesBreaksInValues) {
  struct Case {
    std::string method, name, value;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"POST", "Mcp-Session-Id", "abc-123", true},
      {"POST", "X-A!#$%&'*+.^_`|~9", "any text, even \"quoted\" (and) {braced}", true},
      {"POST", "", "v", false},
      {"POST", "Bad Name", "v", false},
      {"POST", "Bad:Name", "v", false},
      {"POST", "Bad\"Name", "v", false},
      {"POST", "Bad\\Name", "v", false},
      {"POST", "Bad{Name", "v", false},
      {"POST", "Bad\x7fName", "v", false},
      {"POST", "Bad\xc3\xa9", "v", false},
      {"POST", "Name", "line\rbreak", false},
      {"POST", "Name", "line\nbreak", false},
      {"POST", "Name", std::string("nul\0byte", 8), false},
      {"PO ST", "Name", "v", false},
      {"", "Name", "v", false},
  };
  for (const Case& c : cases) {
    HTTPRequest r;
    r.method = c.method;
    r.url = "http://127.0.0.1:8080/mcp";
    r.headers = {{c.name, c.value}};
    EXPECT_EQ(RequestProblem(r).ok(), c.ok) << c.method << " / " << c.name;
  }
}

// A body of numbered pieces. Paced, it has nothing at hand before each
// piece until Allow lets one more through, as a file read ahead on the pool
// would; otherwise every piece is there at once.
class Pieces : public BodyStream {
 public:
  Pieces(int count, bool paced) : count_(count), paced_(paced) {}

  Result<size_t> Take(char* buf, size_t n) override {
    if (broken_) return broken_;
    if (next_ == count_) return size_t{0};
    if (paced_ && next_ >= allowed_) return errNotYet;
    std::string piece = "piece " + std::to_string(next_++) + ";";
    size_t c = std::min(n, piece.size());
    std::memcpy(buf, piece.data(), c);
    sent_.append(piece, 0, c);
    return c;
  }
  // One more piece may go; tells the exchange, as the stream's contract
  // asks, on the loop.
  void Allow() {
    ++allowed_;
    wake();
  }
  void Break(Error err) { broken_ = std::move(err); }
  bool AllAllowed() const { return allowed_ >= count_; }
  const std::string& sent() const { return sent_; }

 private:
  const int count_;
  const bool paced_;
  int next_ = 0;
  int allowed_ = 0;
  Error broken_;
  std::string sent_;
};

Task<void> Pace(std::shared_ptr<Pieces> p) {
  while (!p->AllAllowed()) {
    co_await Sleep(1ms);
    p->Allow();
  }
}

// One more piece, and a turn of the loop for whatever that wakes.
Task<void> AllowOneLate(std::shared_ptr<Pieces> p) {
  p->Allow();
  co_await Sleep(1ms);
}

TEST_F(HTTPClientTest, StreamsARequestBodyChunkedFromItsSource) {
  for (bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "pieces one at a time" : "pieces at hand");
    app.ClearRequests();
    auto source = std::make_shared<Pieces>(50, paced);
    HTTPRequest r;
    r.method = "POST";
    r.url = URL(app.port(), "/upload");
    r.source = source;
    if (paced) loop.Spawn(Pace(source));
    Sent got = Send(r);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ((*got)->status(), 404);  // no such route, but the body arrived
    std::vector<testapp::Request> seen = app.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(seen[0].body, source->sent());
    EXPECT_NE(source->sent().find("piece 49;"), std::string::npos);
  }

  // A failing source ends the exchange with its own error.
  const Error broken = Sentinel("source broke");
  auto source = std::make_shared<Pieces>(50, false);
  source->Break(broken);
  HTTPRequest r;
  r.method = "POST";
  r.url = URL(app.port(), "/upload");
  r.source = source;
  Sent got = Send(r);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(broken)) << got.error().Text();
  EXPECT_FALSE(NeverConnected(got.error()));
}

// A body stream may have more to give after its exchange ended (its file
// read ahead finishes on its own): telling the exchange that is gone must
// touch nothing of it.
TEST_F(HTTPClientTest, ABodyStreamThatWakesAfterItsExchangeEndedIsHarmless) {
  auto source = std::make_shared<Pieces>(3, true);
  HTTPRequest r;
  r.method = "POST";
  r.url = URL(app.port(), "/upload");
  r.source = source;
  Context ctx = Context::Background().WithCancel();
  loop.Spawn(CancelAfter(50ms, ctx));
  Sent got = Send(client, r, ctx);  // waits for a piece that never comes
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(errCanceled)) << got.error().Text();
  loop.Run(AllowOneLate(source));
  // The client goes on working.
  Sent next = Send(Initialize(app, 1));
  ASSERT_TRUE(next.ok()) << next.error().Text();
  EXPECT_EQ((*next)->status(), 200);
}

TEST_F(HTTPClientTest, IgnoresProxySettingsInTheEnvironment) {
  TestApp proxy;
  ASSERT_FALSE(proxy.Start());
  std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) setenv(v, via.c_str(), 1);
  setenv("NO_PROXY", "", 1);
  Sent got = Send(Post(app.port(), "{}"));
  for (const char* v : vars) unsetenv(v);
  unsetenv("NO_PROXY");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(app.Requests().size(), 1u);
  EXPECT_EQ(proxy.Connections(), 0);
}

TEST_F(HTTPClientTest, HandsBackRedirectsAndCompressedBodiesAsTheyCame) {
  TestApp elsewhere;
  ASSERT_FALSE(elsewhere.Start());
  app.Misbehave(Fault::Redirect(URL(elsewhere.port())));
  Sent got = Send(Post(app.port(), "{}"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ((*got)->status(), 302);
  EXPECT_EQ((*got)->Header("location"), URL(elsewhere.port()));
  EXPECT_EQ(elsewhere.Connections(), 0);

  const std::string gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\xae\x05\x00\x43\xbf\xa6\xa3\x02\x00\x00\x00",
                            22);
  Fault f = Fault::Reply(200, gzipped);
  f.headers = {{"Content-Encoding", "gzip"}};
  app.Misbehave(f);
  got = Send(Post(app.port(), "{}"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  Result<std::string> body = Drain(*got);
  ASSERT_TRUE(body.ok()) << body.error().Text();
  EXPECT_EQ(*body, gzipped);
  EXPECT_FALSE(app.Requests().back().Header("Accept-Encoding"));
}

TEST_F(HTTPClientTest, ReadsABodyInPiecesThroughRead) {
  app.Misbehave(Fault::Big(300000));
  Sent got = Send(Post(app.port(), "{}"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  Result<std::string> body = loop.Run(ReadAllByRead(*got, 1000));
  ASSERT_TRUE(body.ok()) << body.error().Text();
  EXPECT_EQ(body->size(), 300000u);
  EXPECT_EQ(body->substr(0, 12), "{\"jsonrpc\":\"");
  EXPECT_EQ(body->substr(body->size() - 5), "\"}]}}");
}

// The port of the other end of a connected socket.
int PeerPort(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  return ntohs(peer.sin_port);
}

// The check of who listens runs on the connection made, before anything
// is sent: a check that refuses leaves the app without a byte, and the
// failure is one of dialing.
TEST_F(HTTPClientTest, APeerCheckThatRefusesSendsNothing) {
  const Error notOurs = Sentinel("not ours");
  std::vector<int> checked;  // the port each check saw at the other end
  HTTPClientOptions refusing;
  refusing.checkPeer = [&](int fd) {
    checked.push_back(PeerPort(fd));
    return notOurs;
  };
  HTTPClient guarded(refusing);
  Sent got = Send(guarded, Post(app.port(), "{\"secret\":1}"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(notOurs)) << got.error().Text();
  EXPECT_TRUE(NeverConnected(got.error()));
  EXPECT_EQ(checked, std::vector<int>{app.port()});
  EXPECT_TRUE(app.Requests().empty());

  // The same check letting it through: the request goes out as asked.
  HTTPClientOptions accepting;
  accepting.checkPeer = [&](int fd) {
    checked.push_back(PeerPort(fd));
    return Error();
  };
  HTTPClient trusting(accepting);
  got = Send(trusting, Post(app.port(), "{\"secret\":1}"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(checked, (std::vector<int>{app.port(), app.port()}));
  ASSERT_EQ(app.Requests().size(), 1u);
  EXPECT_EQ(app.Requests()[0].body, "{\"secret\":1}");
}

// The key goes only to a listener of the user the program runs as: one of
// another user is connected to, found out, and closed on before the first
// byte of the request. Nothing was sent, so the exchange is one that could
// not be made, and the same client still reaches the user's own app.
TEST_F(HTTPClientTest, AListenerOfAnotherUserReceivesNoByte) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a listener as another user";
  testing::ForeignListener foreign;
  Error started = foreign.Start();
  ASSERT_FALSE(started) << started.Text();

  HTTPRequest req = Post(foreign.port(), R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  req.headers = {{"Authorization", "Bearer " + app.key()}};
  auto shared = std::make_shared<HTTPClient>();
  Sent got = loop.Run(SendWithin(*shared, req, 10s));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(NeverConnected(got.error())) << got.error().Text();
  EXPECT_TRUE(got.error().Is(errForeignListener)) << got.error().Text();

  // The exchange with the app's endpoint says the same: not sent.
  Upstream up(shared, 10s, 5s);
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  Snapshot there{app.key(), foreign.port(), "full"};
  Exchange ex = loop.Run(up.Do(Context::Background(), "POST", "", "", there, &ping));
  EXPECT_EQ(ex.stage, Stage::unsent);
  EXPECT_TRUE(ex.err.Is(errForeignListener)) << ex.err.Text();
  EXPECT_FALSE(ex.connected);

  Result<testing::ForeignListener::Received> received = foreign.Stop();
  ASSERT_TRUE(received.ok()) << received.error().Text();
  EXPECT_EQ(received->connections, 2);  // both were connected to, then closed on
  EXPECT_EQ(received->bytes, "");

  Sent own = Send(*shared, Initialize(app, 3));
  ASSERT_TRUE(own.ok()) << own.error().Text();
  EXPECT_EQ((*own)->status(), 200);
  EXPECT_EQ(app.Requests().size(), 1u);
}

}  // namespace
}  // namespace qm::app
