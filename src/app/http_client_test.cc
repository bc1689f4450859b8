#include "app/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "base/hand_over.h"
#include "testapp/test_app.h"

namespace qm::app {
namespace {

using testapp::Fault;
using testapp::TestApp;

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

std::vector<std::string> HeaderNames(const testapp::Request& r) {
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  return names;
}

// Reads the whole body, or the error that ended it.
Result<std::string> Drain(HTTPResponse& resp) {
  std::string out;
  Error err = resp.ReadTo([&out](std::string_view piece) {
    out.append(piece);
    return Error();
  });
  if (err) return err;
  return out;
}

// A connection that was never made (nothing listens) is told apart from
// one that the app dropped after the request.
void ExpectConnectionsTold(const HTTPClient& client, TestApp& app) {
  Result<std::shared_ptr<HTTPResponse>> refused = client.Send(Context::Background(), Post(testapp::UnusedPort(), "{}"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(NeverConnected(refused.error())) << refused.error().Text();
  app.Misbehave(Fault::CloseAfterRequest());
  Result<std::shared_ptr<HTTPResponse>> dropped = client.Send(Context::Background(), Post(app.port(), "{}"));
  ASSERT_FALSE(dropped.ok());
  EXPECT_FALSE(NeverConnected(dropped.error())) << dropped.error().Text();
}

class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(app.Start()); }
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
    Result<std::shared_ptr<HTTPResponse>> got = client.Send(Context::Background(), r);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_TRUE(got.error().Is(errNonLoopback)) << url << ": " << got.error().Text();
    EXPECT_TRUE(NeverConnected(got.error())) << url;
    EXPECT_EQ(got.error().Text(), "refusing a non-loopback address");
  }
  EXPECT_EQ(app.Connections(), 0);
}

TEST_F(HTTPClientTest, AFailedConnectIsADialErrorAndAFailureAfterConnectingIsNot) {
  ExpectConnectionsTold(client, app);

  app.Misbehave(Fault::CloseMidReply());
  Result<std::shared_ptr<HTTPResponse>> cut = client.Send(Context::Background(), Post(app.port(), "{}"));
  ASSERT_TRUE(cut.ok()) << cut.error().Text();
  Result<std::string> body = Drain(**cut);
  ASSERT_FALSE(body.ok());
  EXPECT_FALSE(NeverConnected(body.error()));
}

// macOS 12's system libcurl (7.77) lacks the pre-request callback and the
// protocol names: the options planned for it must still work, and whether
// a connection was made must still be told right.
TEST_F(HTTPClientTest, OptionsForAnOlderLibcurlGiveTheSameOutcomes) {
  HTTPClient old(HTTPClientOptions{.libcurlVersion = 0x074d00});
  Result<std::shared_ptr<HTTPResponse>> ok = old.Send(Context::Background(), Post(app.port(), "{}"));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  Result<std::shared_ptr<HTTPResponse>> now = client.Send(Context::Background(), Post(app.port(), "{}"));
  ASSERT_TRUE(now.ok()) << now.error().Text();
  EXPECT_EQ((*ok)->status(), (*now)->status());
  Result<std::string> old_body = Drain(**ok), now_body = Drain(**now);
  ASSERT_TRUE(old_body.ok() && now_body.ok());
  EXPECT_EQ(*old_body, *now_body);

  ExpectConnectionsTold(old, app);

  testapp::BlockedListener blocked;
  HTTPClient slow(HTTPClientOptions{.connectTimeout = std::chrono::milliseconds(200), .libcurlVersion = 0x074d00});
  Result<std::shared_ptr<HTTPResponse>> timed_out = slow.Send(Context::Background(), Post(blocked.port(), "{}"));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_TRUE(NeverConnected(timed_out.error())) << timed_out.error().Text();
}

TEST(HTTPClient, TheConnectTimeLimitIsADialError) {
  testapp::BlockedListener blocked;
  HTTPClient client(HTTPClientOptions{std::chrono::milliseconds(200)});
  Result<std::shared_ptr<HTTPResponse>> got = client.Send(Context::Background(), Post(blocked.port(), "{}"));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(NeverConnected(got.error())) << got.error().Text();
  EXPECT_FALSE(got.error().Is(errDeadlineExceeded));
}

// Cancelling must end the exchange at once. Were the cancellation only
// noticed at the connect limit or by the stalled peer, the errors below
// would not be the context's.
TEST(HTTPClient, CancellingEndsAConnectAttemptAtOnce) {
  testapp::BlockedListener blocked;
  HTTPClient client;  // 5 s to connect
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  Result<std::shared_ptr<HTTPResponse>> got = client.Send(ctx, Post(blocked.port(), "{}"));
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(errCanceled)) << got.error().Text();
  EXPECT_TRUE(NeverConnected(got.error()));
}

TEST_F(HTTPClientTest, CancellingOrClosingEndsABodyThatIsStillStreaming) {
  app.Misbehave(Fault::Endless().Times(0));
  Context ctx = Context::Background().WithCancel();
  Result<std::shared_ptr<HTTPResponse>> got = client.Send(ctx, Post(app.port(), "{}"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  size_t seen = 0;
  Error err = (*got)->ReadTo([&](std::string_view piece) {
    seen += piece.size();
    if (seen > 100000) ctx.Cancel();  // from inside: the next wait must notice
    return Error();
  });
  EXPECT_TRUE(err.Is(errCanceled)) << err.Text();
  EXPECT_FALSE(NeverConnected(err));

  // Close from another thread while a Read waits for bytes that never come.
  app.ClearFaults();
  app.Misbehave(Fault::Stall(200, "{\"partial\":"));
  Result<std::shared_ptr<HTTPResponse>> stalled = client.Send(Context::Background(), Post(app.port(), "{}"));
  ASSERT_TRUE(stalled.ok()) << stalled.error().Text();
  std::shared_ptr<HTTPResponse> resp = *stalled;
  std::thread closer([resp] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    resp->Close();
  });
  Result<std::string> body = Drain(*resp);
  closer.join();
  ASSERT_FALSE(body.ok());
  EXPECT_TRUE(body.error().Is(errBodyClosed)) << body.error().Text();
}

// A thread's hand-over duty runs while it waits for a slow app, not only
// once the exchange is over; a quick exchange never runs it.
TEST_F(HTTPClientTest, AHandOverDutyRunsWhileTheAppIsSlow) {
  for (bool slow : {false, true}) {
    app.ClearFaults();
    if (slow) app.Misbehave(Fault::Slow(std::chrono::milliseconds(300)));
    std::optional<bool> answered_at_duty;
    std::shared_ptr<HTTPResponse> resp;
    {
      HandOver duty(std::chrono::milliseconds(slow ? 20 : 2000), [&] {
        answered_at_duty = resp != nullptr;
        return true;
      });
      Result<std::shared_ptr<HTTPResponse>> got = client.Send(Context::Background(), Post(app.port(), "{}"));
      ASSERT_TRUE(got.ok()) << got.error().Text();
      resp = *got;
      ASSERT_TRUE(Drain(*resp).ok());
      EXPECT_EQ(duty.Done(), slow);
    }
    if (slow) {
      ASSERT_TRUE(answered_at_duty.has_value());
      EXPECT_FALSE(*answered_at_duty);
    }
  }
}

TEST_F(HTTPClientTest, SendsOnlyTheHeadersAskedForWhateverTheBodySize) {
  for (size_t size : {size_t{2}, size_t{3} << 20}) {  // the large one would draw "Expect: 100-continue"
    app.ClearRequests();
    HTTPRequest r = Post(app.port(), std::string(size, 'b'));
    r.headers = {{"Authorization", "Bearer k"}, {"X-Empty", ""}};
    Result<std::shared_ptr<HTTPResponse>> got = client.Send(Context::Background(), r);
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
    Result<std::shared_ptr<HTTPResponse>> got = client.Send(Context::Background(), r);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_TRUE(Drain(**got).ok());  // read to its end: its handles may be kept
    std::vector<testapp::Request> seen = app.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, step.method);
    EXPECT_EQ(seen[0].body, step.body.value_or(""));
    std::vector<std::string> names = HeaderNames(seen[0]);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, step.want);
  }
  // A kept handle still tells a connection that was never made.
  ExpectConnectionsTold(client, app);
}

TEST_F(HTTPClientTest, RefusesHeaderValuesThatWouldSplitTheRequest) {
  HTTPRequest r = Post(app.port(), "{}");
  r.headers = {{"Mcp-Session-Id", "abc\r\nX-Injected: 1"}};
  Result<std::shared_ptr<HTTPResponse>> got = client.Send(Context::Background(), r);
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

TEST_F(HTTPClientTest, StreamsARequestBodyChunkedFromItsSource) {
  std::string sent;
  int calls = 0;
  HTTPRequest r;
  r.method = "POST";
  r.url = URL(app.port(), "/upload");
  r.source = [&](char* buf, size_t n) -> Result<size_t> {
    if (calls == 50) return size_t{0};
    std::string piece = "piece " + std::to_string(calls++) + ";";
    size_t c = std::min(n, piece.size());
    std::memcpy(buf, piece.data(), c);
    sent.append(piece, 0, c);
    return c;
  };
  Result<std::shared_ptr<HTTPResponse>> got = client.Send(Context::Background(), r);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ((*got)->status(), 404);  // no such route, but the body arrived
  std::vector<testapp::Request> seen = app.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(seen[0].body, sent);

  // A failing source ends the exchange with its own error.
  const Error broken = Sentinel("source broke");
  r.source = [&](char*, size_t) -> Result<size_t> { return broken; };
  got = client.Send(Context::Background(), r);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(broken)) << got.error().Text();
  EXPECT_FALSE(NeverConnected(got.error()));
}

TEST_F(HTTPClientTest, IgnoresProxySettingsInTheEnvironment) {
  TestApp proxy;
  ASSERT_FALSE(proxy.Start());
  std::string via = "http://127.0.0.1:" + std::to_string(proxy.port());
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) setenv(v, via.c_str(), 1);
  setenv("NO_PROXY", "", 1);
  Result<std::shared_ptr<HTTPResponse>> got = client.Send(Context::Background(), Post(app.port(), "{}"));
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
  Result<std::shared_ptr<HTTPResponse>> got = client.Send(Context::Background(), Post(app.port(), "{}"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ((*got)->status(), 302);
  EXPECT_EQ((*got)->Header("location"), URL(elsewhere.port()));
  EXPECT_EQ(elsewhere.Connections(), 0);

  const std::string gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\xae\x05\x00\x43\xbf\xa6\xa3\x02\x00\x00\x00",
                            22);
  Fault f = Fault::Reply(200, gzipped);
  f.headers = {{"Content-Encoding", "gzip"}};
  app.Misbehave(f);
  got = client.Send(Context::Background(), Post(app.port(), "{}"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  Result<std::string> body = Drain(**got);
  ASSERT_TRUE(body.ok()) << body.error().Text();
  EXPECT_EQ(*body, gzipped);
  EXPECT_FALSE(app.Requests().back().Header("Accept-Encoding"));
}

TEST_F(HTTPClientTest, ReadsABodyInPiecesThroughRead) {
  app.Misbehave(Fault::Big(300000));
  Result<std::shared_ptr<HTTPResponse>> got = client.Send(Context::Background(), Post(app.port(), "{}"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  std::string body;
  char buf[1000];
  for (;;) {
    Result<size_t> n = (*got)->Read(buf, sizeof buf);
    if (!n.ok()) {
      EXPECT_TRUE(n.error().Is(errEOF)) << n.error().Text();
      break;
    }
    ASSERT_LE(*n, sizeof buf);
    body.append(buf, *n);
  }
  EXPECT_EQ(body.size(), 300000u);
  EXPECT_EQ(body.substr(0, 12), "{\"jsonrpc\":\"");
  EXPECT_EQ(body.substr(body.size() - 5), "\"}]}}");
}

}  // namespace
}  // namespace qm::app
