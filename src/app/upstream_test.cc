/*
 * Checks the exchange with the app end to end, then the readers of its answers on their own. The
 * fixture starts a test app and sends through a real HTTP client; a test arms a fault on the app,
 * runs an exchange and compares stage, status, body and error with what the fault should give. The
 * plain tests after it feed tables of texts to the parsers, the header check and the redaction,
 * with no app running. Tests that need short time limits build their own Upstream, because the
 * fixture's limits are far longer than a test should wait.
 */
#include "app/upstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "app/http_client.h"
#include "testapp/test_app.h"

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using testapp::Fault;
using testapp::TestApp;

const std::string kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
const std::string kPing = R"({"jsonrpc":"2.0","id":"p","method":"ping"})";

// The limits on reply bodies, stated here rather than read from the code.
constexpr size_t k128MiB = size_t{128} << 20;  // the largest 200 body
constexpr size_t k64KiB = size_t{64} << 10;    // what is kept of any other body

class UpstreamTest : public ::testing::Test {
 protected:
  // Start reports failure as an error, so false means it is running. A fatal failure here keeps
  // the test body from running against an app that is not there.
  void SetUp() override { ASSERT_FALSE(app.Start()); }
  Snapshot Snap(std::string tier = "small") const { return Snapshot{app.key(), app.port(), std::move(tier)}; }
  // Do takes the body by pointer and needs it until the exchange ends. A temporary string passed
  // to Post lives long enough, since Post returns a finished Exchange.
  Exchange Post(const std::string& body, std::string_view sid = "", std::string_view version = "") const {
    return up.Do(Context::Background(), "POST", sid, version, Snap(), &body);
  }

  TestApp app;
  Upstream up{newHTTPClient(), 120s, 5s};
};

TEST_F(UpstreamTest, SpeaksToTheAppInASession) {
  Exchange init = Post(kInit);
  ASSERT_EQ(init.stage, Stage::answered);
  EXPECT_EQ(init.status, 200);
  EXPECT_TRUE(init.isJSON);
  EXPECT_FALSE(init.err) << init.err.Text();
  ASSERT_FALSE(init.sessionID.empty());
  std::optional<RPCBody> rpc = parseRPC(init.body);
  ASSERT_TRUE(rpc);
  EXPECT_NE(rpc->Result.find("\"protocolVersion\":\"2025-06-18\""), std::string::npos);

  Exchange echo = Post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi"}}})",
                       init.sessionID, "2025-06-18");
  EXPECT_EQ(echo.status, 200);
  EXPECT_NE(echo.body.find("\"text\":\"hi\""), std::string::npos) << echo.body;
  EXPECT_EQ(echo.sessionID, "");  // only initialize is answered with a session id

  // A notification has no id and gets no JSON-RPC reply. The 202 also takes Do through its branch
  // for answers other than 200, where an empty body is no error.
  Exchange note = Post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", init.sessionID, "2025-06-18");
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");

  app.ForgetSessions();
  EXPECT_EQ(Post(kPing, init.sessionID, "2025-06-18").status, 404);

  // The key travels in the snapshot, not in the Upstream, so the same client can send a wrong one.
  // The body is an initialize, which needs no session, so the refusal can only be about the key.
  Snapshot wrongKey = Snap();
  wrongKey.key = "not-the-key";
  EXPECT_EQ(up.Do(Context::Background(), "POST", "", "", wrongKey, &kInit).status, 401);
}

TEST_F(UpstreamTest, SetsTheHeadersOfEachExchangeAndNoOthers) {
  Post(kInit);
  up.Do(Context::Background(), "DELETE", "sess-1", "2025-06-18", Snap("full"), nullptr);
  std::vector<testapp::Request> seen = app.Requests();
  // Fatal, because the checks below index both entries.
  ASSERT_EQ(seen.size(), 2u);

  const testapp::Request& init = seen[0];
  EXPECT_EQ(init.method, "POST");
  EXPECT_EQ(init.target, "/mcp/small");
  EXPECT_EQ(init.body, kInit);
  EXPECT_EQ(init.Header("Authorization"), "Bearer " + app.key());
  EXPECT_EQ(init.Header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(init.Header("Content-Type"), "application/json");
  // Post passes an empty id and version here. The test is for a missing header, as one sent with
  // an empty value would be a different request.
  EXPECT_FALSE(init.Header("Mcp-Session-Id"));
  EXPECT_FALSE(init.Header("MCP-Protocol-Version"));

  const testapp::Request& del = seen[1];
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_EQ(del.target, "/mcp/full");
  EXPECT_EQ(del.body, "");
  EXPECT_FALSE(del.Header("Content-Type"));
  EXPECT_EQ(del.Header("Mcp-Session-Id"), "sess-1");
  EXPECT_EQ(del.Header("MCP-Protocol-Version"), "2025-06-18");

  // Beyond these only what any HTTP client adds: the host, the length and
  // the end of the connection.
  const std::vector<std::string> allowed = {"authorization", "accept",     "content-type",  "mcp-session-id",
                                            "mcp-protocol-version", "host", "content-length", "connection"};
  // Header names are case-insensitive, so each is lowered before it is looked up in the lower-case
  // list.
  for (const testapp::Request& r : seen) {
    for (const auto& [name, value] : r.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), lower), allowed.end()) << name << ": " << value;
    }
  }
}

TEST_F(UpstreamTest, UnsentOnlyWhenNoConnectionWasMadeAndTheCallerStillWaits) {
  Snapshot nobody = Snap();
  // A refused connection while the context is still live is the one failure of Send that counts as
  // unsent.
  nobody.port = testapp::UnusedPort();
  EXPECT_EQ(up.Do(Context::Background(), "POST", "", "", nobody, &kPing).stage, Stage::unsent);

  Snapshot unbuildable = Snap();
  // Port 0 is outside 1 to 65535, so Do returns before it builds a request.
  unbuildable.port = 0;
  EXPECT_EQ(up.Do(Context::Background(), "POST", "", "", unbuildable, &kPing).stage, Stage::unsent);
  // Headers the client refuses to send: nothing went out, also when the
  // caller has stopped waiting.
  Context gone = Context::Background().WithCancel();
  gone.Cancel();
  // Both contexts must give the same stage: Do looks for a problem in the request before it calls
  // Send, so a cancelled context cannot turn the result into unanswered.
  for (const Context& ctx : {Context::Background(), gone}) {
    EXPECT_EQ(up.Do(ctx, "POST", "", "2025-06-18\r\nX-Injected: 1", Snap(), &kPing).stage, Stage::unsent);
    // The explicit length keeps the NUL and the "t"; built from the bare literal, the string would
    // end after "s".
    EXPECT_EQ(up.Do(ctx, "POST", std::string("s\0t", 3), "2025-06-18", Snap(), &kPing).stage, Stage::unsent);
    EXPECT_EQ(up.Do(ctx, "DELETE", "s\nt", "2025-06-18", Snap(), nullptr).stage, Stage::unsent);
  }

  // Cancelled while the connection is still being made: the app has not
  // seen the message, but the caller has stopped waiting.
  testapp::BlockedListener blocked;
  Snapshot hanging = Snap();
  hanging.port = blocked.port();
  Context ctx = Context::Background().WithCancel();
  // The thread holds its own copy of the context, and cancelling the copy ends the exchange
  // waiting on the original. The 100 ms let the connection attempt begin first.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  Exchange cancelled = up.Do(ctx, "POST", "", "", hanging, &kPing);
  canceller.join();
  // The stage alone cannot tell whether the app may have acted. It is unanswered because the
  // context has ended, while connected stays false because no connection was made.
  EXPECT_EQ(cancelled.stage, Stage::unanswered);
  EXPECT_FALSE(cancelled.connected);

  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  Exchange late = up.Do(ended, "POST", "", "", Snap(), &kPing);
  EXPECT_EQ(late.stage, Stage::unanswered);
  EXPECT_FALSE(late.connected);  // nothing was sent: the app cannot have seen it
  // This covers the refused headers above as well: none of those calls opened a connection to the
  // app.
  EXPECT_EQ(app.Connections(), 0);

  // Here the request did reach the app before the connection closed, so connected is true, and the
  // status keeps its initial 0 because no status line came.
  app.Misbehave(Fault::CloseAfterRequest());
  Exchange dropped = Post(kPing);
  EXPECT_EQ(dropped.stage, Stage::unanswered);
  EXPECT_EQ(dropped.status, 0);
  EXPECT_TRUE(dropped.connected);
}

TEST_F(UpstreamTest, TheExchangeDeadlineEndsASlowAnswerAndAStalledBody) {
  Upstream quick{newHTTPClient(), 200ms, 5s};
  app.Misbehave(Fault::Slow(10s));
  Exchange slow = quick.Do(Context::Background(), "POST", "", "", Snap(), &kInit);
  EXPECT_EQ(slow.stage, Stage::unanswered);
  EXPECT_EQ(slow.body, "");

  // The head arrives and only the body hangs, so the stage is already answered when the 200 ms run
  // out. The partial JSON is dropped: a 200 body is handed over whole or not at all.
  app.Misbehave(Fault::Stall(200, R"({"jsonrpc":"2.0",)"));
  Exchange stalled = quick.Do(Context::Background(), "POST", "", "", Snap(), &kInit);
  ASSERT_EQ(stalled.stage, Stage::answered);
  EXPECT_EQ(stalled.status, 200);
  EXPECT_TRUE(stalled.err.Is(errDeadlineExceeded)) << stalled.err.Text();
  EXPECT_EQ(stalled.body, "");
}

// Guards the boundary: a piece is refused only when it is larger than the room left, so one that
// fills the cap exactly still fits.
TEST_F(UpstreamTest, A200BodyOfExactly128MiBIsAccepted) {
  app.Misbehave(Fault::Big(k128MiB));
  Exchange atCap = Post(kPing);
  EXPECT_FALSE(atCap.err) << atCap.err.Text();
  EXPECT_EQ(atCap.body.size(), k128MiB);
}

TEST_F(UpstreamTest, A200BodyOneByteOver128MiBOrCutShortGivesNoBody) {
  app.Misbehave(Fault::Big(k128MiB + 1));
  Exchange over = Post(kPing);
  EXPECT_EQ(over.status, 200);
  EXPECT_TRUE(over.err.Is(errReplyTooLarge));
  EXPECT_EQ(over.err.Text(), "reply too large");
  EXPECT_EQ(over.body, "");

  app.Misbehave(Fault::CloseMidReply());
  Exchange cut = Post(kPing);
  EXPECT_EQ(cut.stage, Stage::answered);
  EXPECT_TRUE(cut.err);
  EXPECT_EQ(cut.body, "");
}

TEST_F(UpstreamTest, AnErrorBodyIsCutAt64KiBAndGivenUpWhenItStalls) {
  // 100000 bytes exceed the 65536 kept. Stopping at the cap is not a failure, so the error is
  // cleared and the cut body is returned.
  app.Misbehave(Fault::Big(100000, 500, "text/html"));
  Exchange big = Post(kPing);
  EXPECT_EQ(big.status, 500);
  EXPECT_FALSE(big.isJSON);
  EXPECT_FALSE(big.err) << big.err.Text();
  EXPECT_EQ(big.body.size(), k64KiB);
  EXPECT_EQ(big.body.substr(0, 10), "{\"jsonrpc\"");

  // Unlike a 200 reply, an error reply keeps the bytes read before the connection broke, together
  // with the error.
  app.Misbehave(Fault::CloseMidReply(500));
  Exchange cut = Post(kPing);
  EXPECT_EQ(cut.status, 500);
  EXPECT_TRUE(cut.err);
  EXPECT_EQ(cut.body, std::string(100, ' '));  // what came before the failure

  // Only the error body limit is short; the exchange itself has 120 s. The stall therefore gets
  // its own error instead of the exchange's deadline, and the partial body is dropped.
  Upstream impatient{newHTTPClient(), 120s, 200ms};
  app.Misbehave(Fault::Stall(404, R"({"object":)"));
  Exchange stalled = impatient.Do(Context::Background(), "POST", "", "", Snap(), &kPing);
  EXPECT_EQ(stalled.status, 404);
  EXPECT_TRUE(stalled.err.Is(errErrorBodyStalled));
  EXPECT_EQ(stalled.err.Text(), "error body stalled");
  EXPECT_EQ(stalled.body, "");

  // The caller's cancellation wins over the body wait. The cancellation
  // comes once the request has reached the app; when it still overtakes
  // the reply's head the exchange ends unanswered, and the case is tried
  // again.
  bool waitedForTheBody = false;
  for (int attempt = 0; attempt < 20 && !waitedForTheBody; ++attempt) {
    // The canceller waits for a recorded request, so those of earlier exchanges must go first or
    // it would cancel at once.
    app.ClearRequests();
    app.Misbehave(Fault::Stall(503));
    Context ctx = Context::Background().WithCancel();
    std::atomic<bool> reached{false};
    std::thread canceller([&, ctx] {
      auto give_up = std::chrono::steady_clock::now() + 30s;
      while (app.Requests().empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
      // Tells a request that arrived from a wait that gave up after 30 s, which would make the
      // attempt meaningless.
      reached = !app.Requests().empty();
      ctx.Cancel();
    });
    Exchange cancelled = up.Do(ctx, "POST", "", "", Snap(), &kPing);
    // Joined before the fatal check below, since leaving the scope with a joinable thread would
    // terminate the program.
    canceller.join();
    ASSERT_TRUE(reached);
    if (cancelled.stage != Stage::answered) continue;
    waitedForTheBody = true;
    EXPECT_EQ(cancelled.status, 503);
    // The body wait is derived from the exchange's context, so both have ended by now. Do must ask
    // the exchange first, or this would read as a stalled body.
    EXPECT_TRUE(cancelled.err.Is(errCanceled)) << cancelled.err.Text();
    EXPECT_EQ(cancelled.body, "");
  }
  // Without this the test would pass without checking anything if the cancellation overtook the
  // head in all 20 attempts.
  EXPECT_TRUE(waitedForTheBody);
}

TEST_F(UpstreamTest, RepliesComeBackAsTheyAre) {
  // The redirect points at a second app, so following it would show up there as a connection.
  TestApp elsewhere;
  ASSERT_FALSE(elsewhere.Start());
  app.Misbehave(Fault::Redirect("http://127.0.0.1:" + std::to_string(elsewhere.port()) + "/mcp/small"));
  Exchange moved = Post(kPing);
  EXPECT_EQ(moved.stage, Stage::answered);
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(elsewhere.Connections(), 0);

  Exchange init = Post(kInit);
  app.Misbehave(Fault::EventStream());
  Exchange events = Post(kPing, init.sessionID, "2025-06-18");
  EXPECT_EQ(events.status, 200);
  EXPECT_FALSE(events.isJSON);
  // "event: message" is 14 characters, the line end 1 and "data: " 6, which makes 21.
  EXPECT_EQ(events.body.substr(0, 21), "event: message\ndata: ");

  struct Case {
    std::string contentType;  // empty: no header
    bool isJSON;
  };
  for (const Case& c : {Case{"application/json; charset=utf-8", true}, Case{"APPLICATION/JSON", true},
                        Case{"", false}, Case{"text/event-stream", false}}) {
    app.Misbehave(Fault::Reply(200, "{}", c.contentType));
    EXPECT_EQ(Post(kPing).isJSON, c.isJSON) << c.contentType;
  }
}

TEST(IsJSONType, ParsesTheMediaType) {
  struct Case {
    std::optional<std::string_view> value;
    bool want;
  };
  // A broken parameter voids the whole value even when the media type is right. "a=1; A=2" fails
  // because names are compared in lower case, "application/ json" because the subtype is empty at
  // the blank, and the last case because a comma stands where only a semicolon may follow.
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON;Charset=\"UTF-8\"", true},
      {" application/json ; charset=utf-8 ; q=1", true},
      {"application/json;", true},
      {std::nullopt, false},
      {"", false},
      {"application/json-seq", false},
      {"application/problem+json", false},
      {"text/json", false},
      {"text/event-stream", false},
      {"application/ json", false},
      {"application", false},
      {"application/json; charset", false},
      {"application/json; charset=", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json; a=1; A=2", false},
      {"application/json, text/plain", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isJSONType(c.value), c.want) << (c.value ? *c.value : "<none>");
}

TEST(ParseRPC, AcceptsOnlyRepliesWithExactlyOneOfResultAndError) {
  struct Case {
    std::string body;
    bool reply;
  };
  // A null member counts as absent, so a result beside a null error is a reply and a lone null
  // result is not. The value 0 is present, and a missing id is not refused here. The version must
  // match exactly, so a trailing blank or the number 2.0 fails.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"result":{}})", true},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":null})", true},
      {R"({"jsonrpc":"2.0","id":1,"result":null,"error":{"code":-1,"message":"m"}})", true},
      {R"({"jsonrpc":"2.0","result":0})", true},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{"code":1,"message":"m"}})", false},
      {R"({"jsonrpc":"2.0","id":1})", false},
      {R"({"jsonrpc":"2.0","id":1,"result":null})", false},
      {R"({"jsonrpc":"2.0 ","id":1,"result":{}})", false},
      {R"({"jsonrpc":2.0,"id":1,"result":{}})", false},
      {R"({"id":1,"result":{}})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600}})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"message":"m"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":null,"message":"m"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"m"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":"1","message":"m"}})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"message":7}})", false},
      {R"({"jsonrpc":"2.0","id":1,"error":"boom"})", false},
      {R"([{"jsonrpc":"2.0","id":1,"result":{}}])", false},
      {R"({"jsonrpc":"2.0","id":1,"result":{})", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parseRPC(c.body).has_value(), c.reply) << c.body;
}

TEST(ParseRPC, KeepsRawMembersAndDecodesTheError) {
  // The raw members are views into the text parsed. A literal outlives them; a temporary
  // std::string here would leave them dangling for the checks below.
  std::optional<RPCBody> r = parseRPC(R"({"jsonrpc":"2.0","id": "a\u0062" ,"result":{"x": [1, 2]},"error":null})");
  ASSERT_TRUE(r);
  // The id stays raw: the escape is not decoded, and only the blanks around the value are gone.
  EXPECT_EQ(r->ID, R"("a\u0062")");
  EXPECT_EQ(r->Result, R"({"x": [1, 2]})");
  EXPECT_EQ(r->Error, "");

  r = parseRPC(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"no \"such\" method","data":{}}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, -32601);
  EXPECT_EQ(r->message, "no \"such\" method");
  EXPECT_EQ(r->Result, "");
}

TEST(RestMessage, FindsTheMessageOfAnErrorObject) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
  };
  // Member order does not matter. A null message leaves the text empty and is refused for that,
  // while a number is a type mismatch.
  const Case cases[] = {
      {R"({"object":"error","status":500,"code":"internal","message":"disk full"})", "disk full"},
      {R"({"message":"disk full","object":"error"})", "disk full"},
      {R"({"object":"error","message":""})", std::nullopt},
      {R"({"object":"error"})", std::nullopt},
      {R"({"object":"file","message":"disk full"})", std::nullopt},
      {R"({"object":"error","message":5})", std::nullopt},
      {R"({"object":"error","message":null})", std::nullopt},
      {"<html>oops</html>", std::nullopt},
      {R"(["error"])", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(restMessage(c.body), c.want) << c.body;
}

TEST(HeaderCarries, RefusesOnlyWhatAHeaderValueCannotHold) {
  struct Case {
    std::string value;
    // Bytes from 0x80 pass without being valid UTF-8, as 0xFF shows. The NUL case needs its
    // explicit length, or the value would be just "a".
    bool carried;
  } cases[] = {
      {"2025-06-18", true},  {"2025 06 18", true}, {"2025-06\t18", true}, {"caf\xC3\xA9 \xFF", true},
      {"~!", true},          {"a\rb", false},     {"a\nb", false},      {std::string("a\0b", 3), false},
      {"\x01", false},      {"\x1b[0m", false},  {"\x1f", false},      {"a\x7F", false},
  };
  for (const Case& c : cases) EXPECT_EQ(headerCarries(c.value), c.carried) << c.value;
}

TEST(Redact, CleansAppTexts) {
  const std::string ell = "\xE2\x80\xA6";
  struct Case {
    std::string text, key, want;
  };
  // Each control character becomes one blank, so CR and tab leave two, while the two bytes C2 85
  // are one character and leave one. The literals are split after "\x7F" and "\x85" because the
  // hex escape would otherwise take in the letter that follows. Exactly 400 characters pass uncut.
  const Case cases[] = {
      {"key sk-1 and again sk-1.", "sk-1", "key [redacted] and again [redacted]."},
      {"no key here", "", "no key here"},
      {"line one\nline two\r\tend", "k", "line one line two  end"},
      {"a\x7F" "b\xC2\x85" "c", "k", "a b c"},  // DEL and the C1 next-line character
      {" \t\n ", "k", ""},
      {"\xE2\x80\x83 padded \xE2\x80\x83", "k", "padded"},
      {std::string(400, 'x'), "k", std::string(400, 'x')},
      {std::string(401, 'x'), "k", std::string(400, 'x') + ell},
      {[] {
         std::string s;
         // The limit counts characters, not bytes: these are 401 characters in 802 bytes, and a
         // limit of 400 bytes would cut after 200 of them.
         for (int i = 0; i < 401; ++i) s += "\xC3\xA9";
         return s;
       }(),
       "k",
       [&] {
         std::string s;
         for (int i = 0; i < 400; ++i) s += "\xC3\xA9";
         return s + ell;
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(redact(c.text, c.key), c.want) << c.text;
}

// No key is left, however the mark and the text around it spell it again;
// a key that the mark itself holds is replaced by a mark it cannot reach.
TEST(Redact, LeavesNoKeyBehindItsOwnMark) {
  const std::string ell = "\xE2\x80\xA6";
  // In the first case the key is found at offset 3, giving "ed][redacted]x", whose end spells
  // "ed]x" again; the second round replaces that and leaves "ed][redact[redacted]". The mark
  // contains "act", "redacted" and itself, so those keys go straight to the ellipsis.
  struct Case {
    std::string text, key, want;
  } cases[] = {
      // "ed]" before the key and "x" after it spell it again around the mark.
      {"ed]ed]xx", "ed]x", "ed][redact[redacted]"},
      {"a]]]", "]]", "a[redacted[redacted]"},
      {"act now, react", "act", ell + " now, re" + ell},
      {"my redacted key", "redacted", "my " + ell + " key"},
      {"[redacted]", "[redacted]", ell},
  };
  for (const Case& c : cases) {
    std::string got = redact(c.text, c.key);
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(got.find(c.key), std::string::npos) << c.text;
    // Redacting twice must change nothing, so a text that passes through redact again on its way
    // stays the same.
    EXPECT_EQ(redact(got, c.key), got) << c.text;
  }
}

}  // namespace
}  // namespace qm::app
