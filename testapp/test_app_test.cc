#include "testapp/test_app.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>

#include "app/http_client.h"
#include "base/loop.h"
#include "base/json_text.h"
#include "testapp/pattern.h"

namespace qm::testapp {
namespace {

struct Reply {
  // Stays 0 when no reply came, which no expected HTTP status can match.
  int status = 0;
  std::optional<std::string> session;
  std::string body;
};

// What a test's body stream hands out, piece by piece, never waiting.
using Source = std::function<Result<size_t>(char* buf, size_t n)>;

// A request body taken from a Source.
class SourceStream : public app::BodyStream {
 public:
  explicit SourceStream(Source s) : s_(std::move(s)) {}
  Result<size_t> Take(char* buf, size_t n) override { return s_(buf, n); }

 private:
  Source s_;
};

// The reply's body, appended to `out`; the error that ended it, if any.
Task<Error> ReadAll(std::shared_ptr<app::HTTPResponse> resp, std::string* out) {
  // An empty Error tells ReadTo to go on. The function object lives in this coroutine's frame, so
  // it outlasts the wait on ReadTo; `out` belongs to the caller and must do so too.
  std::function<Error(std::string_view)> keep = [out](std::string_view p) {
    out->append(p);
    return Error();
  };
  Error err = co_await resp->ReadTo(keep);
  co_return err;
}

// Turns a failed exchange into a default Reply with status 0 and ignores an error while reading
// the body. Tests that need the error itself go through RestTask.
Task<Reply> CallTask(app::HTTPRequest r) {
  app::HTTPClient client;
  Result<std::shared_ptr<app::HTTPResponse>> got = co_await client.Send(Context::Background(), std::move(r));
  if (!got.ok()) co_return Reply{};
  Reply out;
  out.status = (*got)->status();
  out.session = (*got)->Header("Mcp-Session-Id");
  (void)co_await ReadAll(*got, &out.body);
  co_return out;
}

// One exchange with the app, with the headers the relay would send, run on
// a loop of its own.
Reply Call(const TestApp& app, std::string method, std::string tier, std::optional<std::string> body,
           std::string session = "", std::string key = "") {
  app::HTTPRequest r;
  r.method = std::move(method);
  r.url = "http://127.0.0.1:" + std::to_string(app.port()) + "/mcp/" + tier;
  // An empty `key` stands for the app's own key, so this helper can send a wrong key but not a
  // blank one.
  r.headers = {{"Authorization", "Bearer " + (key.empty() ? app.key() : key)}};
  if (!session.empty()) r.headers.emplace_back("Mcp-Session-Id", session);
  if (body) r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  // Run hands back the finished reply, so the exchange is over, and its loop gone, before the test
  // takes its next step.
  Loop loop;
  return loop.Run(CallTask(std::move(r)));
}

const std::string kInit = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
const std::string kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";

TEST(TestApp, KeepsSessionsAndChecksTheKey) {
  TestApp app;
  ASSERT_FALSE(app.Start());
  // A wrong key, an unknown tier and a wrong method are each refused with their own status. These
  // three requests also take up places 0 to 2 in the list checked at the end.
  EXPECT_EQ(Call(app, "POST", "small", kInit, "", "wrong").status, 401);
  EXPECT_EQ(Call(app, "POST", "tiny", kInit).status, 404);
  EXPECT_EQ(Call(app, "GET", "small", std::nullopt).status, 405);

  Reply init = Call(app, "POST", "small", kInit);
  ASSERT_EQ(init.status, 200);
  // An ASSERT, because the lines below dereference the optional.
  ASSERT_TRUE(init.session);
  EXPECT_EQ(app.Sessions(), std::vector<std::string>{*init.session});
  EXPECT_EQ(Call(app, "POST", "small", kPing).status, 400);  // no session named
  EXPECT_EQ(Call(app, "POST", "small", kPing, "unknown").status, 404);
  Reply ping = Call(app, "POST", "small", kPing, *init.session);
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"jsonrpc":"2.0","id":2,"result":{}})");
  // A notification has no id, so there is nothing to answer and 202 is expected instead of a
  // result.
  EXPECT_EQ(
      Call(app, "POST", "small", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", *init.session).status,
      202);
  EXPECT_EQ(Call(app, "DELETE", "small", std::nullopt, *init.session).status, 200);
  // The ping that worked before the DELETE now gets the same 404 as a session that never existed.
  EXPECT_EQ(Call(app, "POST", "small", kPing, *init.session).status, 404);

  // Refused requests are recorded as well, in the order sent: three refusals (0 to 2), initialize
  // (3), ping without a session (4), with an unknown one (5), with the right one (6), the
  // notification (7), DELETE (8) and the last ping (9). Adding a call above shifts these indexes.
  std::vector<Request> seen = app.Requests();
  ASSERT_EQ(seen.size(), 10u);
  EXPECT_EQ(seen[3].rpcMethod, "initialize");
  EXPECT_EQ(seen[3].rpcID, "1");
  EXPECT_EQ(seen[8].method, "DELETE");
  // Sent as "Mcp-Session-Id" and looked up in lower case, so the lookup has to ignore case.
  EXPECT_EQ(seen[8].Header("mcp-session-id"), *init.session);
}

TEST(TestApp, ARestartMovesToAnotherPortAndForgetsSessions) {
  TestApp app;
  ASSERT_FALSE(app.Start());
  int before = app.port();
  Reply init = Call(app, "POST", "large", kInit);
  ASSERT_TRUE(init.session);
  ASSERT_FALSE(app.Restart());
  EXPECT_NE(app.port(), before);
  // Call reads app.port() anew each time, so this ping reaches the restarted app. The 404
  // therefore means that the session is gone, not that the old address was used.
  EXPECT_EQ(Call(app, "POST", "large", kPing, *init.session).status, 404);

  ASSERT_FALSE(app.Restart(true));
  EXPECT_EQ(Call(app, "POST", "large", kInit).status, 200);
}

TEST(TestApp, FaultsApplyToTheRequestsTheyMatch) {
  TestApp app;
  ASSERT_FALSE(app.Start());
  // The initialize that follows neither gets the 503 nor uses up one of the two turns: the next
  // two pings fail and the third succeeds.
  app.Misbehave(Fault::Reply(503, "busy", "text/plain").For("ping").Times(2));
  Reply init = Call(app, "POST", "small", kInit);
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(Call(app, "POST", "small", kPing, *init.session).status, 503);
  EXPECT_EQ(Call(app, "POST", "small", kPing, *init.session).status, 503);
  EXPECT_EQ(Call(app, "POST", "small", kPing, *init.session).status, 200);

  app.Misbehave(Fault::KeyInReply(true));
  Reply escaped = Call(app, "POST", "small", kPing, *init.session);
  EXPECT_EQ(escaped.body.find(app.key()), std::string::npos);
  EXPECT_NE(escaped.body.find("\\u0074\\u0065\\u0073\\u0074"), std::string::npos);  // "test"

  // The ping carries id 2, so a reply with the string id "someone-else" matches no request that
  // was sent.
  app.Misbehave(Fault::WrongID());
  EXPECT_NE(Call(app, "POST", "small", kPing, *init.session).body.find("\"id\":\"someone-else\""), std::string::npos);
}

// One exchange with the REST file API. A streamed body (`source`) is sent
// chunked, as the relay sends uploads.
struct Got {
  int status = 0;
  Headers headers;
  std::string body;
  Error err;  // the exchange failed (no reply, or the body broke off)
  // Ignores case and returns a copy of the first match. The name is copied into a std::string
  // because strcasecmp needs a terminating NUL, which a string_view does not promise.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return std::nullopt;
  }
};

// Unlike CallTask, this keeps the error. Status, headers and the part of the body that arrived
// stay filled in when the body breaks off, so `err` can be set next to a status of 200.
Task<Got> RestTask(app::HTTPRequest r, std::optional<Duration> timeout) {
  app::HTTPClient client;
  // A deadline is set on the loop that times it.
  Context ctx = timeout ? Context::Background().WithTimeout(*timeout) : Context::Background();
  Got out;
  Result<std::shared_ptr<app::HTTPResponse>> got = co_await client.Send(ctx, std::move(r));
  if (!got.ok()) {
    out.err = got.error();
    co_return out;
  }
  out.status = (*got)->status();
  out.headers = (*got)->headers();
  out.err = co_await ReadAll(*got, &out.body);
  co_return out;
}

// `target` goes into the URL as it stands, so callers percent-encode it themselves and may add a
// query. Without a `source` the request has no body; without a `timeout` it has no deadline.
Got Rest(const TestApp& app, std::string method, std::string target, Headers extra = {}, bool withKey = true,
         Source source = nullptr, std::optional<Duration> timeout = std::nullopt) {
  app::HTTPRequest r;
  r.method = std::move(method);
  r.url = "http://127.0.0.1:" + std::to_string(app.port()) + target;
  if (withKey) r.headers.emplace_back("Authorization", "Bearer " + app.key());
  for (auto& h : extra) r.headers.push_back(std::move(h));
  if (source) r.source = std::make_shared<SourceStream>(std::move(source));
  Loop loop;
  return loop.Run(RestTask(std::move(r), timeout));
}

// The status of one exchange on a loop of its own; 0 when it failed.
Task<int> StatusTask(app::HTTPRequest r) {
  app::HTTPClient client;
  Result<std::shared_ptr<app::HTTPResponse>> got = co_await client.Send(Context::Background(), std::move(r));
  co_return got.ok() ? (*got)->status() : 0;
}

// Takes the request by value, so a caller can send it, add a header and send it again.
int StatusOf(app::HTTPRequest r) {
  Loop loop;
  return loop.Run(StatusTask(std::move(r)));
}

// Hands out `body` in pieces of `step` bytes.
Source Pieces(std::string body, size_t step) {
  // Position and text sit behind shared pointers, so copies of the returned function go on from
  // the same place. A Source thus serves one request only; a second would find it at its end.
  auto at = std::make_shared<size_t>(0);
  auto text = std::make_shared<std::string>(std::move(body));
  return [=](char* buf, size_t n) -> Result<size_t> {
    // The remainder bounds `k`, so the position never passes the end and the subtraction cannot
    // wrap. With 12 bytes and a step of 5 the calls return 5, 5, 2 and then 0, which marks the
    // end.
    size_t k = std::min({n, step, text->size() - *at});
    std::memcpy(buf, text->data() + *at, k);
    *at += k;
    return k;
  };
}

// UploadHeaders announces this boundary and UploadBody writes it by default. The two must agree,
// or the app finds no part in the body.
const std::string kBoundary = "quorbit-mcp-7d0b5b1e-2f6a-4c3e-9a8b-1c2d3e4f5a6b";

// An upload body laid out byte for byte as the relay writes it.
std::string UploadBody(std::string_view filename, std::string_view content, const std::string& boundary = kBoundary) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::string(filename) +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) + "\r\n--" + boundary + "--\r\n";
}

// Content-Type must stay first: the table of malformed uploads replaces it by index.
Headers UploadHeaders(std::string key) {
  return {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}, {"Idempotency-Key", std::move(key)}};
}

StoredFile Named(std::string name, std::string bytes) {
  StoredFile f;
  f.name = std::move(name);
  f.bytes = std::move(bytes);
  return f;
}

// The placeholder makes a missing member fail a comparison with a readable message.
std::string Decoded(const std::string& json, std::string_view member) {
  return json::StringMember(json, member).value_or("<absent>");
}

TEST(TestAppFiles, LooksUpServesAndTakesFilesThatThenRoundTrip) {
  TestApp app;
  ASSERT_FALSE(app.Start());
  // The length of 9 is given because the literal holds a NUL, at which a plain C string would end.
  // The boundary text and the 0xff byte check that a download returns raw bytes, neither parsed
  // nor re-encoded.
  std::string binary = std::string("%PDF\0\r\n--", 9) + kBoundary + "\xff";
  app.AddFile("space one", "doc-1",
              StoredFile{"Report", "pdf", "application/pdf", "attachment; filename=\"Report.pdf\"", binary, 0});
  // A file with no fields set shows the defaults: empty properties, application/octet-stream as
  // its type and no Content-Disposition.
  app.AddFile("s", "bare", StoredFile{});
  StoredFile big;
  // 3,145,733 bytes, five more than 3 MiB, so the content does not end on a round block. No bytes
  // are stored here; the download is compared with the pattern's hash.
  big.generatedSize = (3u << 20) + 5;
  app.AddFile("s", "big", big);

  Got lookup = Rest(app, "GET", "/v2/spaces/space%20one/objects/doc-1");
  EXPECT_EQ(lookup.status, 200);
  EXPECT_EQ(lookup.body, R"({"object":"object","id":"doc-1","properties":{"name":"Report","file_ext":"pdf"}})");
  EXPECT_EQ(Rest(app, "GET", "/v2/spaces/s/objects/bare").body, R"({"object":"object","id":"bare","properties":{}})");

  // The query plays no part in finding the file, but the recorded target keeps it, along with the
  // %20.
  Got content = Rest(app, "GET", "/v2/spaces/space%20one/files/doc-1/content?width=300");
  EXPECT_EQ(content.status, 200);
  EXPECT_EQ(content.body, binary);
  EXPECT_EQ(content.Header("Content-Type"), "application/pdf");
  EXPECT_EQ(content.Header("Content-Disposition"), "attachment; filename=\"Report.pdf\"");
  EXPECT_EQ(app.Requests().back().target, "/v2/spaces/space%20one/files/doc-1/content?width=300");
  Got bare = Rest(app, "GET", "/v2/spaces/s/files/bare/content");
  EXPECT_EQ(bare.Header("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(bare.Header("Content-Disposition"));

  Got generated = Rest(app, "GET", "/v2/spaces/s/files/big/content");
  EXPECT_EQ(generated.body.size(), big.generatedSize);
  EXPECT_EQ(ContentHash::Of(generated.body), PatternHash(big.generatedSize));

  // An unknown id, an id that exists only in another space, and a path with no such route all give
  // the same error shape.
  for (std::string target : {"/v2/spaces/s/objects/nope", "/v2/spaces/other/files/doc-1/content", "/v2/spaces/s/x"}) {
    Got missing = Rest(app, "GET", target);
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_EQ(Decoded(missing.body, "object"), "error") << target;
    EXPECT_EQ(Decoded(missing.body, "code"), "not_found") << target;
  }

  // The relay's upload: chunked, the file name escaped, the content holding
  // a cut-short delimiter, and pieces so small that every delimiter is split.
  std::string data = "line\r\n--" + kBoundary.substr(0, 20) + std::string(1, '\0') + "end";
  Got receipt = Rest(app, "POST", "/v2/spaces/space%20one/files", UploadHeaders("key-1"), true,
                     Pieces(UploadBody("my %22notes%22.tar.gz", data), 5));
  ASSERT_EQ(receipt.status, 201) << receipt.body;
  EXPECT_EQ(receipt.body, R"({"object":"file","id":"file-1","name":"my %22notes%22.tar.gz","size":)" +
                              std::to_string(data.size()) + "}");
  std::vector<Upload> ups = app.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].space, "space one");
  EXPECT_EQ(ups[0].filename, "my %22notes%22.tar.gz");
  EXPECT_EQ(ups[0].partContentType, "application/octet-stream");
  EXPECT_EQ(ups[0].bytes, data);
  EXPECT_EQ(ups[0].size, data.size());
  EXPECT_EQ(ups[0].hash, ContentHash::Of(data));
  EXPECT_EQ(ups[0].idempotencyKey, "key-1");
  EXPECT_FALSE(ups[0].dryRun);
  EXPECT_TRUE(ups[0].complete);
  EXPECT_EQ(ups[0].fileID, "file-1");
  EXPECT_EQ(app.Requests().back().Header("Transfer-Encoding"), "chunked");

  // The stored name is split at its last dot, so "my %22notes%22.tar.gz" gives the extension "gz"
  // and leaves ".tar" in the name.
  EXPECT_EQ(Rest(app, "GET", "/v2/spaces/space%20one/objects/file-1").body,
            R"({"object":"object","id":"file-1","properties":{"name":"my %22notes%22.tar","file_ext":"gz"}})");
  EXPECT_EQ(Rest(app, "GET", "/v2/spaces/space%20one/files/file-1/content").body, data);
}

// The relay's upload stream around `size` bytes of generated content, made
// as it is read; the byte at `flipAt` (if any) is changed.
Source GeneratedUpload(std::string filename, uint64_t size, uint64_t flipAt = UINT64_MAX) {
  // Builds an upload with empty content and cuts it just before the closing delimiter. The CRLF in
  // front of that delimiter goes to the tail, since it is not part of the file.
  std::string empty = UploadBody(filename, "");
  size_t headSize = empty.size() - ("\r\n--" + kBoundary + "--\r\n").size();
  auto head = std::make_shared<std::string>(empty.substr(0, headSize));
  auto tail = std::make_shared<std::string>(empty.substr(headSize));
  auto at = std::make_shared<uint64_t>(0);
  // One read may span head, content and tail, so the loop fills the buffer run by run. With a
  // 100-byte head, 10 content bytes and the 56-byte tail, a read of 200 copies 100, generates 10,
  // copies 56 and returns 166; the next read returns 0.
  return [=](char* buf, size_t n) -> Result<size_t> {
    uint64_t total = head->size() + size + tail->size();
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, total - *at));
    for (size_t i = 0; i < k;) {
      uint64_t pos = *at + i;
      size_t step;
      if (pos < head->size()) {
        step = std::min<size_t>(k - i, head->size() - pos);
        std::memcpy(buf + i, head->data() + pos, step);
      } else if (pos < head->size() + size) {
        step = static_cast<size_t>(std::min<uint64_t>(k - i, head->size() + size - pos));
        // The pattern depends on the offset within the content, not within the stream, so the
        // bytes are the same however the reads are cut.
        FillPattern(pos - head->size(), buf + i, step);
        // `flipAt` is also a content offset. If this run starts at content byte 1000 and is 500
        // long, a flip at 1200 changes byte 200 of the run. The default of UINT64_MAX lies beyond
        // every run, so nothing is changed.
        if (flipAt >= pos - head->size() && flipAt < pos - head->size() + step)
          buf[i + flipAt - (pos - head->size())] ^= 1;
      } else {
        size_t t = static_cast<size_t>(pos - head->size() - size);
        step = std::min(k - i, tail->size() - t);
        std::memcpy(buf + i, tail->data() + t, step);
      }
      i += step;
    }
    *at += k;
    return k;
  };
}

// Above the 16 MiB that an upload record keeps: the record holds the size
// and hash only, and generated content still downloads again.
TEST(TestAppFiles, ALargeUploadIsHashedNotKept) {
  TestApp app;
  ASSERT_FALSE(app.Start());
  // 16,777,219 bytes, three past the limit.
  const uint64_t size = (16u << 20) + 3;
  ASSERT_EQ(Rest(app, "POST", "/v2/spaces/s/files", UploadHeaders("a"), true, GeneratedUpload("gen.bin", size)).status,
            201);
  // The changed byte is number 16,777,217 counting from 0, which lies beyond the first 16 MiB. A
  // hash over only that first stretch would come out the same for both uploads.
  ASSERT_EQ(
      Rest(app, "POST", "/v2/spaces/s/files", UploadHeaders("b"), true, GeneratedUpload("other.bin", size, size - 2))
          .status,
      201);
  std::vector<Upload> ups = app.Uploads();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].size, size);
  EXPECT_EQ(ups[0].hash, PatternHash(size));
  EXPECT_TRUE(ups[0].bytes.empty());
  EXPECT_EQ(ups[1].size, size);
  EXPECT_NE(ups[1].hash, ups[0].hash);

  // No bytes were kept, so this body has to be generated again. The second upload differs from the
  // pattern by one bit and cannot be rebuilt that way.
  Got again = Rest(app, "GET", "/v2/spaces/s/files/" + ups[0].fileID + "/content");
  EXPECT_EQ(again.body.size(), size);
  EXPECT_EQ(ContentHash::Of(again.body), PatternHash(size));
  Got lost = Rest(app, "GET", "/v2/spaces/s/files/" + ups[1].fileID + "/content");
  EXPECT_EQ(lost.status, 410);  // never a body that differs from what was sent
  EXPECT_EQ(Decoded(lost.body, "object"), "error");
}

TEST(TestAppFiles, ReplaysAKeyStoresNothingOnADryRunAndAsksForTheKey) {
  TestApp app;
  ASSERT_FALSE(app.Start());
  Got first =
      Rest(app, "POST", "/v2/spaces/s/files", UploadHeaders("same"), true, Pieces(UploadBody("a.txt", "one"), 64));
  // The same key with another name and other content: the reply must repeat the first receipt, not
  // describe the new body.
  Got second =
      Rest(app, "POST", "/v2/spaces/s/files", UploadHeaders("same"), true, Pieces(UploadBody("b.txt", "two!"), 64));
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(second.status, 201);
  EXPECT_EQ(second.body, first.body);
  // A dry run answers 200 instead of 201 and reports the 5 bytes of "three" without a file id.
  Got dry = Rest(app, "POST", "/v2/spaces/s/files?dry_run=true", UploadHeaders("dry"), true,
                 Pieces(UploadBody("c.txt", "three"), 64));
  EXPECT_EQ(dry.status, 200);
  EXPECT_EQ(dry.body, R"({"dry_run":true,"name":"c.txt","size":5})");

  std::vector<Upload> ups = app.Uploads();
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_EQ(ups[0].fileID, "file-1");
  EXPECT_EQ(ups[1].fileID, "");  // received, not stored
  EXPECT_EQ(ups[1].bytes, "two!");
  EXPECT_TRUE(ups[2].dryRun);
  EXPECT_EQ(ups[2].fileID, "");
  // After file-1 the next id would be file-2; its absence shows that neither the replay nor the
  // dry run stored a file.
  EXPECT_EQ(Rest(app, "GET", "/v2/spaces/s/objects/file-2").status, 404);

  // The same body with Content-Length instead of chunks.
  app::HTTPRequest r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(app.port()) + "/v2/spaces/s/files";
  r.headers = {{"Authorization", "Bearer " + app.key()},
               {"Content-Type", "multipart/form-data; boundary=" + kBoundary}};
  r.body = UploadBody("d.txt", "four");
  // StatusOf works on a copy, so `r` still has its body for the second try, where the added key is
  // the only difference.
  EXPECT_EQ(StatusOf(r), 400);
  r.headers.emplace_back("Idempotency-Key", "new");
  EXPECT_EQ(StatusOf(r), 201);
  EXPECT_EQ(app.Uploads().back().bytes, "four");
}

TEST(TestAppFiles, RefusesRequestsWithoutTheKeyOrAWellFormedUpload) {
  TestApp app;
  ASSERT_FALSE(app.Start());
  // The file exists and the upload is well formed, so the expected 401 can only come from the
  // missing key.
  app.AddFile("s", "f", Named("f", "x"));
  for (auto [method, target] :
       {std::pair{"GET", "/v2/spaces/s/objects/f"}, std::pair{"GET", "/v2/spaces/s/files/f/content"},
        std::pair{"POST", "/v2/spaces/s/files"}}) {
    Got got = Rest(app, method, target, UploadHeaders("k"), false, Pieces(UploadBody("a", "b"), 100));
    EXPECT_EQ(got.status, 401) << target;
    EXPECT_EQ(Decoded(got.body, "code"), "unauthorized") << target;
  }

  std::string d = "--" + kBoundary;
  // An empty `contentType` keeps the header from UploadHeaders. `issuePath` is the path expected
  // in the first entry of the reply's issues.
  struct Case {
    std::string name, contentType, body, issuePath;
  } cases[] = {
      {"not multipart", "application/octet-stream", UploadBody("a", "b"), "Content-Type"},
      {"no closing boundary", "", d + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nabc",
       "body"},
      {"another boundary", "", UploadBody("a", "b", "something-else"), "body"},
      {"no file part", "", d + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n" + d + "--\r\n",
       "file"},
      {"a file part without filename", "",
       d + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nhi\r\n" + d + "--\r\n", "body"},
      {"two file parts", "",
       d + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n1\r\n" + d +
           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b\"\r\n\r\n2\r\n" + d + "--\r\n",
       "body"},
  };
  for (const Case& c : cases) {
    // Each case has its own key, so no answer can be a replay of an earlier case.
    Headers h = UploadHeaders("k-" + c.name);
    if (!c.contentType.empty()) h[0].second = c.contentType;
    // Pieces of 7 bytes split the delimiters and part headers, so each fault has to be found
    // across reads.
    Got got = Rest(app, "POST", "/v2/spaces/s/files", h, true, Pieces(c.body, 7));
    EXPECT_EQ(got.status, 400) << c.name;
    EXPECT_EQ(Decoded(got.body, "object"), "error") << c.name;
    EXPECT_NE(got.body.find("\"issues\":[{\"path\":\"" + c.issuePath + "\""), std::string::npos)
        << c.name << ": " << got.body;
  }
  for (const Upload& u : app.Uploads()) EXPECT_EQ(u.fileID, "") << u.filename;
  EXPECT_EQ(app.Uploads().size(), 2u);  // those whose file part began: no closing boundary, two file parts
}

TEST(TestAppFiles, FaultsMatchThePathAndHoldOrDropTheConnection) {
  TestApp app;
  ASSERT_FALSE(app.Start());
  app.AddFile("s", "f", Named("f", "whole file"));

  // The whole upload is read and stored, then no answer comes.
  app.Misbehave(Fault::CloseAfterRequest().ForPath("/v2/spaces/s/files").ForHTTP("POST"));
  Got dropped =
      Rest(app, "POST", "/v2/spaces/s/files", UploadHeaders("k1"), true, Pieces(UploadBody("a.txt", "abc"), 3));
  // The client sees only a failed exchange, although the app holds the complete upload. This is
  // the case in which a sender cannot tell whether its file arrived.
  EXPECT_TRUE(dropped.err) << dropped.status;
  ASSERT_EQ(app.Uploads().size(), 1u);
  EXPECT_TRUE(app.Uploads()[0].complete);
  EXPECT_EQ(app.Uploads()[0].bytes, "abc");

  // A stall on the content leaves the lookup alone.
  app.Misbehave(Fault::Stall(200, "whole").ForPath("/v2/spaces/s/files/f/content"));
  EXPECT_EQ(Rest(app, "GET", "/v2/spaces/s/objects/f").status, 200);
  auto t0 = std::chrono::steady_clock::now();
  // The fault sends the status and "whole", then goes silent. The 300 ms deadline ends the wait,
  // and what arrived before it is still in the result.
  Got stalled = Rest(app, "GET", "/v2/spaces/s/files/f/content", {}, true, nullptr,
                     std::chrono::milliseconds(300));
  EXPECT_EQ(stalled.status, 200);
  EXPECT_EQ(stalled.body, "whole");
  EXPECT_TRUE(stalled.err.Is(errDeadlineExceeded)) << stalled.err.Text();
  // Shows that the connection was held open until the deadline; one that closed at once would have
  // ended sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

  // Reading stops after the head: a large body can no longer be sent.
  app.Misbehave(Fault::StopReading().ForPath("/v2/spaces/s/files"));
  // Shared with the Source, so the count can still be read once Rest has returned and its request
  // is gone.
  auto sent = std::make_shared<std::atomic<uint64_t>>(0);
  Source big = GeneratedUpload("big.bin", 64u << 20);
  Source counted = [=](char* buf, size_t n) {
    Result<size_t> got = big(buf, n);
    if (got.ok()) *sent += *got;
    return got;
  };
  Got held = Rest(app, "POST", "/v2/spaces/s/files", UploadHeaders("k2"), true, counted,
                  std::chrono::milliseconds(500));
  EXPECT_TRUE(held.err.Is(errDeadlineExceeded)) << held.err.Text();
  // With nobody reading, the client can hand over only what the connection's buffers take, and
  // then it waits. A full send would count more than 64 MiB, since head and tail are counted too.
  EXPECT_LT(sent->load(), 64u << 20);
  // Still the one record from the dropped upload: no file part was read this time.
  EXPECT_EQ(app.Uploads().size(), 1u);
  EXPECT_EQ(app.Requests().back().body, "");

  // A held connection (the client's side went away) and later ones both end
  // with Stop.
  app.Misbehave(Fault::StopReading());
  app::HTTPRequest r;
  r.method = "GET";
  r.url = "http://127.0.0.1:" + std::to_string(app.port()) + "/v2/spaces/s/objects/f";
  // Taken before the thread starts; otherwise the new connection might already be counted and the
  // loop below would wait for a change that never comes.
  int before = app.Connections();
  // Starts as true, so the final check passes only if the waiter really came back with status 0.
  // Even a 401 for the missing key would count as an answer.
  std::atomic<bool> answered{true};
  // The request must be pending while this thread calls Stop, so it runs on a thread of its own.
  // That thread uses `r` and `answered` by reference and must be joined before they go out of
  // scope.
  std::thread waiter([&] { answered = StatusOf(r) != 0; });
  // Polls for at most about 10 seconds (2000 times 5 ms), so a request that never arrives fails
  // the test instead of hanging it.
  for (int i = 0; i < 2000 && app.Connections() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // EXPECT, not ASSERT: returning here would destroy a thread that is still joinable, which ends
  // the whole process.
  EXPECT_GT(app.Connections(), before) << "the request never reached the app";
  // Must come before the join, because the waiting request has no deadline and only Stop lets it
  // finish.
  app.Stop();
  waiter.join();
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace qm::testapp
