/*
 * Pins down the framing byte for byte: which envelopes are refused and with what text, how ids
 * become keys, what reply lines look like, and how lines are cut at the limit. Expected replies
 * are written out in full or taken from encode, which serves as the yardstick for the in-place
 * encodeResult. Pointer comparisons show that a large result stays where it was. The line tests
 * run the reader over scripted chunks through a tiny buffer, so that lines span many reads.
 */
#include "relay/frame.h"

#include <gtest/gtest.h>

#include "base/json_text.h"

#include <deque>

namespace qm::relay {
namespace {

// The line a reply would put on standard output, for an envelope that fails.
std::string Rejection(std::string_view line) {
  Envelope e = parseEnvelope(line);
  // Comparing `line` rather than text() is enough, as error replies are built by encode and skip
  // nothing.
  if (auto* r = std::get_if<Reply>(&e)) return r->line;
  return "<accepted>";
}

// `id` and `message` go in as they are, so a caller writes them as JSON: a string id with its
// quotes, and quotes inside a message already escaped.
std::string Err(std::string_view id, int code, std::string_view message) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"error\":{\"code\":" + std::to_string(code) +
         ",\"message\":\"" + std::string(message) + "\"}}\n";
}

TEST(ParseEnvelope, RejectsEachMalformedShapeWithItsTextAndId) {
  struct Case {
    std::string line;
    std::string want;
  };
  // Several rows fix precedence. A lone "[" is called a batch, as the first byte decides before
  // any JSON check. An upper-case "ID" is answered under null, since its value is never taken as
  // the id. With both "JSONRPC" and "Method" wrong, the later one is named. The \xC5\xBF in
  // "param" is the long s, which folds to "s".
  const Case cases[] = {
      {"[1,2]", Err("null", -32600, "JSON-RPC batching is not supported: send one message at a time")},
      {"[", Err("null", -32600, "JSON-RPC batching is not supported: send one message at a time")},
      {"{", Err("null", -32700, "parse JSON-RPC message: not valid JSON")},
      {"{\"a\":1} x", Err("null", -32700, "parse JSON-RPC message: not valid JSON")},
      {"42", Err("null", -32600, "a JSON-RPC message is an object")},
      {"\"x\"", Err("null", -32600, "a JSON-RPC message is an object")},
      {R"({"jsonrpc":"2.0","ID":1,"method":"x"})", Err("null", -32600, "member names are lower case: id")},
      {R"({"jsonrpc":"2.0","id":5,"id":6,"method":"x"})", Err("6", -32600, "member id appears twice")},
      {R"({"JSONRPC":"2.0","Method":"x","id":1})", Err("1", -32600, "member names are lower case: method")},
      {"{\"jsonrpc\":\"2.0\",\"param\xC5\xBF\":{},\"id\":2,\"method\":\"x\"}",
       Err("2", -32600, "member names are lower case: params")},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":null})",
       Err("1", -32600, "params is an object or an array")},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":3})", Err("1", -32600, "params is an object or an array")},
      {R"({"jsonrpc":"2.0","id":null,"method":"x"})", Err("null", -32600, "id must be a string or a number")},
      {R"({"jsonrpc":"2.0","id":true,"method":"x"})", Err("null", -32600, "id must be a string or a number")},
      {R"({"jsonrpc":"2.0","id":1})", Err("1", -32600, "a request names a method")},
      {R"({"jsonrpc":"2.0","id":"a","method":""})", Err("\"a\"", -32600, "a request names a method")},
      {R"({"jsonrpc":"2.0 ","id":1,"method":"x"})", Err("1", -32600, "jsonrpc must be \\\"2.0\\\"")},
      {R"({"jsonrpc":"2\u002e0","id":1,"method":"x"})", Err("1", -32600, "jsonrpc must be \\\"2.0\\\"")},
      {R"({"id":1,"method":"x"})", Err("1", -32600, "jsonrpc must be \\\"2.0\\\"")},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", Err("1", -32600, "method is a string")},
      {R"({"jsonrpc":"2.0","id":1,"result":{},"error":{}})",
       Err("1", -32600, "a response carries result or error, not both")},
      {R"({"jsonrpc":"2.0","id":[1],"result":{},"error":{}})",
       Err("null", -32600, "a response carries result or error, not both")},
  };
  // The input is printed on a mismatch, as the rows share this one line.
  for (const Case& c : cases) EXPECT_EQ(Rejection(c.line), c.want) << c.line;
}

TEST(ParseEnvelope, SortsAcceptedMessagesAndKeepsRawBytes) {
  // The line starts with a no-break space (\xC2\xA0) and ends with a tab, both of which the parser
  // trims; the unknown member "extra" must not be refused.
  Envelope e = parseEnvelope("\xC2\xA0 {\"jsonrpc\":\"2.0\", \"id\" : \"a\\u0062\" ,\"method\":\"tools/call\","
                             "\"params\": {\"x\": [1, 2]},\"extra\":true}\t");
  auto* m = std::get_if<Message>(&e);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->kind, Kind::kindRequest);
  // The escape survives, because the id has to go back to the client as it was written.
  EXPECT_EQ(m->id, "\"a\\u0062\"");
  EXPECT_EQ(m->method, "tools/call");
  EXPECT_EQ(m->params, "{\"x\": [1, 2]}");
  EXPECT_EQ(m->raw.front(), '{');
  EXPECT_EQ(m->raw.back(), '}');

  e = parseEnvelope(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(std::holds_alternative<Message>(e));
  EXPECT_EQ(std::get<Message>(e).kind, Kind::kindNotification);

  // Were the null method not treated as absent, this would fail with "method is a string".
  e = parseEnvelope(R"({"jsonrpc":"2.0","method":null,"result":{}})");
  ASSERT_TRUE(std::holds_alternative<Message>(e));
  EXPECT_EQ(std::get<Message>(e).kind, Kind::kindResponse);
  EXPECT_EQ(std::get<Message>(e).id, "");

  // Members that match no envelope name in any case are ignored, and numbers
  // of any size are valid ids.
  e = parseEnvelope(R"({"jsonrpc":"2.0","identity":1,"id":123456789012345678901234567890e999,"method":"x"})");
  // The exponent is far beyond a double, so this passes just because ids stay text.
  ASSERT_TRUE(std::holds_alternative<Message>(e));
  EXPECT_EQ(std::get<Message>(e).id, "123456789012345678901234567890e999");
}

TEST(IdKey, ResolvesStringEscapesButKeepsNumbersAsWritten) {
  // Both spellings decode to ab, so a request and a later mention of its id meet under one key.
  EXPECT_EQ(idKey("\"a\\u0062\""), idKey("\"ab\""));
  EXPECT_EQ(idKey("\"ab\""), "s:ab");
  // Equal in value but not in spelling: number keys are never normalised.
  EXPECT_NE(idKey("1"), idKey("1.0"));
  EXPECT_NE(idKey("1"), idKey("1e0"));
  EXPECT_NE(idKey("\"7\""), idKey("7"));
  EXPECT_EQ(idKey(" 7 "), "n:7");
  EXPECT_EQ(idKey("null"), "");
  EXPECT_EQ(idKey("true"), "");
  EXPECT_EQ(idKey("{}"), "");
  EXPECT_EQ(idKey("\"unterminated"), "");
  // A digit first, yet not JSON, since a leading zero is not allowed; the first-byte check alone
  // would let it through.
  EXPECT_EQ(idKey("01"), "");
}

TEST(ValidID, AcceptsOnlyStringsAndNumbers) {
  for (const char* ok : {"1", "-1", "1.5e3", "\"x\"", " 2 "}) EXPECT_TRUE(validID(ok)) << ok;
  // "-" and the unterminated string pass the first-byte check and are refused by the JSON check;
  // the others fail earlier.
  for (const char* bad : {"", "null", "true", "false", "{}", "[]", "-", "+1", "\"x"}) {
    EXPECT_FALSE(validID(bad)) << bad;
  }
}

TEST(Replies, EncodeCompactsRawMembersAndEscapesOnlyInBuiltTexts) {
  // White space between tokens goes, while the space and <&> inside the string stay, since encode
  // doesn't escape what it is handed.
  Result<Reply> r = encode(WireReply{" 1 ", "{ \"a\" : [ 1 , \"x y<&>\" ] }", ""});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->line, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":[1,\"x y<&>\"]}}\n");
  EXPECT_FALSE(encode(WireReply{"1", "{bad", ""}).ok());
  EXPECT_EQ(encode(WireReply{"", "{}", ""})->line, "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n");

  EXPECT_EQ(errorReply("\"q\"", -32603, "a<b>&c").line,
            "{\"jsonrpc\":\"2.0\",\"id\":\"q\",\"error\":{\"code\":-32603,\"message\":\"a\\u003cb\\u003e\\u0026c\"}}\n");
  EXPECT_EQ(toolErrorReply("3", "No <way>\n").line,
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"content\":[{\"text\":\"No \\u003cway\\u003e\\n\","
            "\"type\":\"text\"}],\"isError\":true}}\n");
  EXPECT_EQ(mustResult("9").line, "{\"jsonrpc\":\"2.0\",\"id\":9,\"result\":{}}\n");
}

// The line built inside the app's reply must be the one encode writes,
// wherever the result stands, whatever white space and escapes it holds.
TEST(Replies, EncodeResultInPlaceWritesTheSameLineAsEncode) {
  // The rows cover both paths. In the first, the result stands at byte 33 and the head takes 22 +
  // 1 + 10 = 33, a fit with nothing to spare. In the third, the result stands at byte 50 but the
  // head needs 52, so encode takes over; the same happens where the result comes first, at byte
  // 10.
  struct Case {
    std::string body;
    std::string result;  // as it stands in the body
    std::string id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"a":"x y"}})", R"({"a":"x y"})", "7"},
      {"{ \"jsonrpc\" : \"2.0\" , \"id\" : 7 ,\n \"result\" : { \"a\" : [ 1 , \" \\\" } \" ] } }",
       "{ \"a\" : [ 1 , \" \\\" } \" ] }", "7"},
      {R"({"jsonrpc":"2.0","id":"a-much-longer-id","result":{"b":[true,null]}})", R"({"b":[true,null]})",
       "\"id-from-the-client\""},
      {R"({"jsonrpc":"2.0","id":1,"result":"short"})", R"("short")",
       "\"a client id longer than what stands before the result\""},
      {R"({"result":{"c":1},"jsonrpc":"2.0","id":1})", R"({"c":1})", "1"},
      {R"({"jsonrpc":"2.0","id":1,"result":  "\u0041\\\"  "  })", R"("\u0041\\\"  ")", " 1 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    size_t at = c.body.find(c.result);
    ASSERT_NE(at, std::string::npos);
    Result<Reply> want = encode(WireReply{c.id, c.result, ""});
    ASSERT_TRUE(want.ok());

    std::string body = c.body;
    // The view must point into the local `body`, not c.body; otherwise the result would lie
    // outside and the in-place path would go untested.
    std::string_view result(body.data() + at, c.result.size());
    Result<Reply> got = encodeResult(std::move(body), c.id, result);
    ASSERT_TRUE(got.ok());
    // Compares text(), since an in-place line may still hold old bytes before its head.
    EXPECT_EQ(got->text(), want->text());
    // A result its caller knows to be compact is taken as it stands.
    std::string compacted;
    ASSERT_TRUE(json::AppendCompact(compacted, c.result));
    // Rows with white space between tokens are left out, as the flag would be a false promise for
    // them.
    if (compacted == c.result) {
      body = c.body;
      // std::move is just a cast here and the parameter is a reference, so body.data() still sees
      // the full string while the arguments are evaluated.
      got = encodeResult(std::move(body), c.id, std::string_view(body.data() + at, c.result.size()), true);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->text(), want->text());
    }
  }
}

TEST(Replies, EncodeResultReusesTheReplysMemory) {
  std::string body = R"({"jsonrpc":"2.0","id":7,"result":{"text":")" + std::string(1 << 20, 'x') + "\"}}";
  // The finished line is one newline longer than the reply. Spare capacity keeps that append from
  // reallocating, which would spoil the pointer check.
  body.reserve(body.size() + 16);
  const char* memory = body.data();
  const size_t size = body.size();
  // The final 1 leaves out the brace that closes the app's envelope.
  std::string_view result(body.data() + body.find("{\"text"), body.size() - body.find("{\"text") - 1);
  Result<Reply> r = encodeResult(std::move(body), "7", result);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->line.data(), memory);
  // The app's reply was already compact and its head as long as ours: the
  // line is the reply where it was.
  EXPECT_EQ(r->skip, 0u);
  // The old closing brace is replaced by ours, so the newline is the sole growth.
  EXPECT_EQ(r->text().size(), size + 1);
  EXPECT_EQ(r->text().substr(r->text().size() - 5), "x\"}}\n");

  // More room before the result than the head takes: the head moves, the
  // result stays where the app's reply had it.
  body = R"({"jsonrpc": "2.0", "id": "a-much-longer-id", "result": {"text":")" + std::string(1 << 20, 'x') + "\"}}";
  body.reserve(body.size() + 16);
  // Taken after reserve, which may move the string.
  const char* at = body.data() + body.find("{\"text");
  result = std::string_view(at, body.size() - body.find("{\"text") - 1);
  r = encodeResult(std::move(body), "7", result);
  ASSERT_TRUE(r.ok());
  // The result starts at byte 55 and the head takes 33, so 22 old bytes are skipped.
  EXPECT_GT(r->skip, 0u);
  EXPECT_EQ(r->text().data() + std::string_view(R"({"jsonrpc":"2.0","id":7,"result":)").size(), at);
  EXPECT_EQ(r->text().substr(0, 40), R"({"jsonrpc":"2.0","id":7,"result":{"text")");
}

TEST(Replies, FallBackToTheFixedInternalErrorLine) {
  std::string want =
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32603,\"message\":\"internal error\"}}\n";
  EXPECT_EQ(want.size(), 79u);
  // The code and message passed in are lost along with the bad id: the fixed line replaces the
  // whole reply.
  EXPECT_EQ(errorReply("not json", -1, "x").line, want);
  // Gets there in two steps, through errorReply with a null id, and must still match byte for
  // byte.
  EXPECT_EQ(toolErrorReply("{", "x").line, want);
  EXPECT_EQ(mustResult("[").line, want);
}

// Feeds fixed chunks, then reports the end of input.
class ChunkReader : public AsyncReader {
 public:
  explicit ChunkReader(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Serves at most one chunk per call, so the tests decide where reads break. What doesn't fit in
  // `n` stays at the front for the next call, and after the last chunk every call reports the end.
  Task<Result<size_t>> Read(char* buf, size_t n) override {
    if (chunks_.empty()) co_return errEOF;
    std::string& c = chunks_.front();
    size_t k = std::min(n, c.size());
    std::copy_n(c.data(), k, buf);
    c.erase(0, k);
    // A used-up chunk is dropped at once, so the following read moves on instead of returning zero
    // bytes.
    if (c.empty()) chunks_.pop_front();
    co_return k;
  }

 private:
  std::deque<std::string> chunks_;
};

// Lines cut from fixed chunks through a 16-byte buffer, each read run to its
// end on a loop of the test's own.
class Lines {
 public:
  // lines_ keeps a pointer to in_, so in_ must be declared before it.
  explicit Lines(std::deque<std::string> chunks) : in_(std::move(chunks)), lines_(&in_, 16) {}
  // The reader lives on between calls, so bytes buffered past one line serve the next.
  qm::Error Read(std::string* line, size_t limit) { return loop_.Run(lines_.readLine(line, limit)); }

 private:
  Loop loop_;
  ChunkReader in_;
  LineReader lines_;
};

TEST(ReadLine, EnforcesTheLimitExactlyAndRecovers) {
  const size_t limit = 100;
  std::string exact(limit, 'a');
  std::string over(limit + 1, 'b');
  std::string huge(5000, 'c');
  // The second chunk arrives as six reads of 16 bytes and one of 11, which holds the end of the
  // overlong line and all of "next". Dropping the former must leave the latter in the buffer.
  Lines lines({exact + "\n", over + "\n" + "next\n", huge, "\r\nlast"});
  std::string line;
  EXPECT_FALSE(lines.Read(&line, limit));
  EXPECT_EQ(line, exact);
  EXPECT_TRUE(lines.Read(&line, limit).Is(errLineTooLong));
  EXPECT_FALSE(lines.Read(&line, limit));
  EXPECT_EQ(line, "next");
  EXPECT_TRUE(lines.Read(&line, limit).Is(errLineTooLong));
  qm::Error err = lines.Read(&line, limit);
  EXPECT_TRUE(err.Is(errEOF));
  // A last line without a newline comes back together with the end of input, not in place of it.
  EXPECT_EQ(line, "last");
  EXPECT_TRUE(lines.Read(&line, limit).Is(errEOF));
}

TEST(ReadLine, AnOverlongLastLineIsReportedThenTheEnd) {
  Lines lines({std::string(101, 'x')});
  std::string line;
  // The 101 bytes still fit the allowance for a newline, so the excess shows when the input ends
  // without one.
  EXPECT_TRUE(lines.Read(&line, 100).Is(errLineTooLong));
  EXPECT_TRUE(lines.Read(&line, 100).Is(errEOF));
  // A carriage return counts as content.
  Lines cr({std::string(100, 'x') + "\r\n"});
  // 100 bytes, the carriage return and the newline make 102, one more than the limit and its
  // newline allow.
  EXPECT_TRUE(cr.Read(&line, 100).Is(errLineTooLong));
}

}  // namespace
}  // namespace qm::relay
