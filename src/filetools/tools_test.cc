// The file tools' definitions, listing merge, claims and argument checks.
#include "filetools/tools.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/http_client.h"
#include "base/json_text.h"
#include "base/testing/co_assert.h"
#include "base/testing/fake_streams.h"
#include "filetools/upload.h"
#include "testapp/test_app.h"
#include "testing/func_endpoint.h"

namespace qm::filetools {
namespace {

using namespace std::chrono_literals;

// A folder that is only ever asked for its path and kind here.
class NamedFolder : public Folder {
 public:
  NamedFolder(std::string path, bool temp) : path_(std::move(path)), temp_(temp) {}
  bool Located() const override { return true; }
  // Opening and saving both fail, so a test that reached the folder's disk work by mistake would
  // get an error and not a false success.
  Result<UploadSource> OpenUpload(const std::string&) const override { return Error::New("unused"); }
  std::string Path() const override { return path_; }
  Result<std::unique_ptr<SavePart>> StartSave() const override { return Error::New("unused"); }
  bool Temporary() const override { return temp_; }

 private:
  std::string path_;
  bool temp_;
};

// Builds tools with no HTTP client, which is enough for listings, claims and calls that are turned
// away early. Tests that send a request build their own tools with a real client and an endpoint
// of their choice.
class LocalToolsTest : public ::testing::Test {
 protected:
  LocalToolsTest() {
    settings.Key = "k-123";
    settings.Tier = "full";
    // Called after the key and tier are set, so the remaining settings are filled in around them.
    settings.defaults();
    relay::Options o;
    o.Log = err;
    o.defaults();
    auto log = std::make_shared<relay::Logger>(err);
    server = std::make_shared<relay::Server>(o, log);
    conn = std::make_shared<app::Connection>(*log, settings);
    // The folder is "/f" and not temporary; expectations that compare whole merged listings build
    // their definitions from the same two values.
    tools = *LocalTools::New(*server, conn, std::make_shared<NamedFolder>("/f", false), nullptr, settings);
  }
  bool Claimed(const std::string& name) {
    // Puts the name into the JSON unescaped, so it suits only names without quotes or backslashes.
    return tools->claims(R"({"name":")" + name + R"(","arguments":{}})").claimed;
  }
  // Lists the tool names of a tools/list result in order, with "?" for a tool without a name. The
  // result must be a JSON object, since the parsed members are used unchecked.
  std::vector<std::string> Names(const std::string& result) {
    std::vector<std::string> names;
    auto members = json::Members(result);
    for (auto& [n, v] : *members) {
      if (n != "tools") continue;
      std::optional<std::vector<std::string_view>> elements = json::Elements(v);
      if (!elements) continue;
      for (std::string_view t : *elements) names.push_back(json::StringMember(t, "name").value_or("?"));
    }
    return names;
  }

  // Its initializer runs before the constructor's body, which already hands it to the relay
  // options and the logger.
  std::shared_ptr<testing::RecordingWriter> err = std::make_shared<testing::RecordingWriter>();
  app::Settings settings;
  std::shared_ptr<relay::Server> server;
  std::shared_ptr<app::Connection> conn;
  std::shared_ptr<LocalTools> tools;
};

// The & in the path shows that HTML escaping is off. Comparing the whole text also pins the member
// order and the absence of spaces.
TEST(DefinitionsTest, AreCompactSortedAndUnescaped) {
  std::vector<ToolDefinition> defs = definitions("/home/u/a&b", false);
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "download_file");
  EXPECT_EQ(defs[1].name, "upload_local_file");
  EXPECT_EQ(defs[0].raw,
            R"({"description":"Download a file's bytes into /home/u/a&b on the computer running this MCP server and )"
            R"(return its local path, filename, media_type and size. The file gets a new name there; nothing is )"
            R"(overwritten. file_id is the file object's id, as upload_file and upload_local_file return it and file )"
            R"(and image blocks reference it.","inputSchema":{"additionalProperties":false,"properties":{"file_id":)"
            R"({"description":"File object id, or an icon_image value","type":"string"},"space_id":{"description":)"
            R"("Space id, from `list_spaces`","type":"string"},"width":{"description":"Image variant width in )"
            R"(pixels; 0 or absent for the original","minimum":0,"type":"integer"}},"required":["space_id",)"
            R"("file_id"],"type":"object"},"name":"download_file"})");
  EXPECT_EQ(defs[1].raw,
            R"({"description":"Upload a file from /home/u/a&b on the computer running this MCP server into a space. )"
            R"(Only files in that directory can be uploaded, by a path relative to it: ask the user to put the file )"
            R"(there first. Returns the stored file object's id, which file blocks, image blocks and icon_image )"
            R"(values reference. For a file on the web, use upload_file with its url.","inputSchema":)"
            R"({"additionalProperties":false,"properties":{"dry_run":{"description":"Validate and report without )"
            R"(committing","type":"boolean"},"path":{"description":"The file's path relative to /home/u/a&b, e.g. )"
            R"(report.pdf","type":"string"},"space_id":{"description":"Space id, from `list_spaces`","type":)"
            R"("string"}},"required":["space_id","path"],"type":"object"},"name":"upload_local_file"})");
}

TEST(DefinitionsTest, OnlyTheDownloadToolMentionsATemporaryFolder) {
  const std::string sentence = "That directory is temporary and new for every session";
  std::vector<ToolDefinition> temp = definitions("/tmp/x", true);
  // The closing quote is part of the searched text, so the sentence must also be the last one of
  // the description.
  EXPECT_NE(temp[0].raw.find(" " + sentence + ": tell the user to move a file they want to keep.\""),
            std::string::npos);
  EXPECT_EQ(temp[1].raw.find(sentence), std::string::npos);
  EXPECT_EQ(definitions("/tmp/x", false)[0].raw.find(sentence), std::string::npos);
}

TEST_F(LocalToolsTest, BothToolsAreClaimedBeforeAnyListing) {
  EXPECT_TRUE(Claimed("download_file"));
  EXPECT_TRUE(Claimed("upload_local_file"));
  EXPECT_FALSE(Claimed("echo"));
}

// Plays one listing of three pages and then a new one, because the names the app has served are
// carried from page to page.
TEST_F(LocalToolsTest, AppendsToTheLastPageOnlyAndLetsTheAppsToolWin) {
  const std::string first = R"({"tools":[{"name":"a"}],"nextCursor":"p2"})";
  EXPECT_EQ(tools->extend("", first), first);
  const std::string middle = R"({"tools":[{"name":"download_file","x":1}],"nextCursor":"p3"})";
  // The app's own download_file appears here, on a page that is itself returned unchanged.
  EXPECT_EQ(tools->extend(R"({"cursor":"p2"})", middle), middle);
  // The app's download_file was listed on an earlier page of this listing.
  std::string last = tools->extend(R"({"cursor":"p3"})", R"({"tools":[{"name":"b"}],"nextCursor":null})");
  // Page three doesn't name download_file, yet it isn't added: the name was remembered from page
  // two. The null nextCursor marks the last page.
  EXPECT_EQ(Names(last), (std::vector<std::string>{"b", "upload_local_file"}));
  EXPECT_FALSE(Claimed("download_file"));
  EXPECT_TRUE(Claimed("upload_local_file"));

  // A later complete listing without it brings the local twin back.
  std::string again = tools->extend("{}", R"({"tools":[{"name":"b"}]})");
  // The params "{}" carry no cursor, so the remembered names are cleared first and both local
  // tools are missing from the app's list again.
  EXPECT_EQ(Names(again), (std::vector<std::string>{"b", "download_file", "upload_local_file"}));
  EXPECT_TRUE(Claimed("download_file"));
}

TEST_F(LocalToolsTest, ReencodesAMergedResultSortedCompactAndEscaped) {
  std::string merged = tools->extend(
      R"({"cursor":7})",  // an unreadable cursor counts as none
      "{ \"z\" : 1, \"tools\" : [ {\"name\":\"a\", \"description\":\"<b>&\xE2\x80\xA8\"} ], \"_meta\":{}, \"z\":2 }");
  // The definitions for "/f" hold none of the escaped characters, so they appear in the result
  // exactly as definitions returns them.
  std::string defs;
  for (const ToolDefinition& d : definitions("/f", false)) defs += "," + d.raw;
  EXPECT_EQ(merged, R"({"_meta":{},"tools":[{"name":"a","description":"\u003cb\u003e\u0026\u2028"})" + defs +
                        R"(],"z":2})");
}

TEST_F(LocalToolsTest, LeavesResultsItCannotReadUnchanged) {
  // In turn: no tools member, tools that is an object, a result that is an array, and a nextCursor
  // that is a number. Each stops extend before it changes its sets.
  for (const std::string result : {R"({"nextCursor":"x"})", R"({"tools":{}})", R"([1])",
                                   R"({"tools":[],"nextCursor":5})"}) {
    EXPECT_EQ(tools->extend("", result), result) << result;
  }
  EXPECT_TRUE(Claimed("download_file"));  // active was left alone
  // null counts as an empty list.
  EXPECT_EQ(Names(tools->extend("", R"({"tools":null})")),
            (std::vector<std::string>{"download_file", "upload_local_file"}));
  // Both names taken by the app: nothing to add, so not a byte changes.
  const std::string both = R"({"tools":[ {"name":"download_file"},{"name":"upload_local_file"}]})";
  // The space after the opening bracket would vanish in a rebuilt result, so equality shows that
  // the input itself came back.
  EXPECT_EQ(tools->extend("", both), both);
  // Although the result is unchanged, the claims are not: the app's tools have taken both names.
  EXPECT_FALSE(Claimed("download_file"));
}

TEST_F(LocalToolsTest, ClaimsByTheParamsName) {
  LocalTools::Claim twice = tools->claims(R"({"name":"x","name":"download_file"})");
  EXPECT_TRUE(twice.claimed);  // read leniently: the last name counts
  EXPECT_EQ(twice.name, "download_file");
  // The strict reading refuses a repeated name, so the claim comes without members. arguments then
  // answers such a call with an error, which keeps it from running on an ambiguous request.
  EXPECT_FALSE(twice.members.has_value());

  LocalTools::Claim plain = tools->claims(R"({"name":"upload_local_file","arguments":{"path":"a"}})");
  EXPECT_TRUE(plain.claimed);
  ASSERT_TRUE(plain.members.has_value());
  // The member value is the raw JSON text, still to be parsed by arguments.
  EXPECT_EQ(plain.members->at("arguments"), R"({"path":"a"})");

  // A number as the name and empty params both leave no name to look up, so neither is claimed.
  EXPECT_FALSE(tools->claims(R"({"name":7})").claimed);
  EXPECT_FALSE(tools->claims("").claimed);
}

// Both calls end before the gate and before any transfer starts, which is why the fixture's null
// client does no harm.
TEST_F(LocalToolsTest, TurnsCallsAwayWithoutAReplyOnceClosedOrCancelled) {
  // Makes a minimal call: the context decides whether it is cancelled, and the id is what a reply
  // would carry.
  auto call = [](Context ctx) {
    auto c = std::make_shared<relay::Call>(ctx);
    c->msg.id = "1";
    return c;
  };
  Loop loop;
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  EXPECT_FALSE(loop.Run(tools->call(call(cancelled), "download_file", MemberMap{})).has_value());
  EXPECT_TRUE(tools->dropped());
  // The call was counted before it was turned away, so zero shows that the early return gave its
  // count back.
  EXPECT_EQ(tools->running(), 0);

  // The second call has a live context, so closing alone must be what turns it away. dropped() is
  // already true from the first call and would prove nothing here.
  tools->close();
  EXPECT_FALSE(loop.Run(tools->call(call(Context::Background()), "download_file", MemberMap{})).has_value());
  EXPECT_EQ(tools->running(), 0);
}

// A body whose waker the test calls, as the body's own read ahead does
// when it has more.
class PokedBody : public app::BodyStream {
 public:
  // Never has bytes ready, so the body can't be finished and its owner would have to wait for a
  // wake.
  Result<size_t> Take(char*, size_t) override { return app::errNotYet; }
  // Calls whatever waker is set at this moment; after request has failed that must be none.
  void Poke() { wake(); }
};

// Sends to a port where nobody listens. The gate comes first because request needs a snapshot with
// the port and key; the refusal must then surface as errRefused, the error that finish and notSent
// recognize. The shared pointers are taken by value so that the coroutine holds them while it is
// suspended.
Task<void> SendToNobody(std::shared_ptr<LocalTools> tools, std::shared_ptr<app::Connection> conn,
                        std::shared_ptr<PokedBody> body) {
  Context ctx = Context::Background().WithCancel();
  Result<app::Snapshot> snap = co_await conn->gate(ctx);
  CO_ASSERT_TRUE(snap.ok());
  std::map<std::string, std::string> headers;
  Result<std::shared_ptr<app::HTTPResponse>> got =
      co_await tools->request(ctx, "POST", "/v2/spaces/s/files", body, 10, *snap, headers);
  CO_ASSERT_TRUE(!got.ok());
  EXPECT_TRUE(got.error().Is(errRefused)) << got.error().Text();
  // The exchange that took the body is gone; a body that has more now (its
  // read ahead ends later, or during the refresh after the refusal) must
  // not call into it. The address sanitizer build reports such a call.
  body->Poke();
}

TEST_F(LocalToolsTest, ABodyNeverWakesAnExchangeThatCouldNotBeMade) {
  // The endpoint keeps returning this port, so the refresh that request makes after the refusal
  // finds the same one.
  int nobody = testapp::UnusedPort();
  app::Settings s = settings;
  s.Endpoint = std::make_shared<qm::testing::FuncEndpoint>([nobody] { return nobody; });
  auto refused = std::make_shared<app::Connection>(server->log(), s);
  // Unlike the fixture's tools, these have a real HTTP client, since the test depends on an actual
  // failed connection.
  auto t = *LocalTools::New(*server, refused, std::make_shared<NamedFolder>("/f", false), app::newHTTPClient(), s);
  Loop loop;
  loop.Run(SendToNobody(t, refused, std::make_shared<PokedBody>()));
}

// How often the exchange found the body with nothing at hand; the test's
// file waits on it from the pool.
class Pauses {
 public:
  // Called from the exchange's side, while WaitFor blocks on a pool thread; the mutex guards the
  // count between the two.
  void Add() {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }
  // Blocks until at least `n` pauses were seen, or `bound` passed.
  void WaitFor(int n, Duration bound) {
    std::unique_lock<std::mutex> lock(mu_);
    // The condition is a total and not a single event, so a pause that came before the wait began
    // still counts and no wakeup can be missed.
    cv_.wait_for(lock, bound, [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// A file whose every read waits until the exchange has paused once more
// than there were reads before it: each piece of it reaches the exchange
// only through the body's waker.
class PacedFile : public ByteReader {
 public:
  // Hands the whole content to the inner reader as one chunk; the pacing comes from the waits in
  // Read alone.
  PacedFile(std::string content, std::shared_ptr<Pauses> pauses)
      : inner_({std::move(content)}), pauses_(std::move(pauses)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The first read waits for one pause, the second for two, and so on. The bound lets a read go
    // ahead after ten seconds, so a missing pause fails the test's count instead of blocking a
    // pool thread for good.
    pauses_->WaitFor(++reads_, 10s);
    return inner_.Read(buf, n);
  }

 private:
  testing::ChunkReader inner_;
  std::shared_ptr<Pauses> pauses_;
  int reads_ = 0;
};

// The upload body as the exchange sees it, counting the times it had
// nothing at hand; the body's waker wakes the exchange through it.
class CountedBody : public app::BodyStream {
 public:
  // Sits between the upload body and the exchange. The exchange sets its waker on this object and
  // the inner body's waker is pointed here, so a wake passes through both.
  CountedBody(std::shared_ptr<MultipartBody> body, std::shared_ptr<Pauses> pauses)
      : body_(std::move(body)), pauses_(std::move(pauses)) {
    body_->setWaker([this] { wake(); });
  }
  // The inner body is shared with the test and can outlive this object, so the waker that captures
  // `this` has to be removed.
  ~CountedBody() override { body_->setWaker(nullptr); }
  Result<size_t> Take(char* buf, size_t n) override {
    Result<size_t> got = body_->Take(buf, n);
    // Only "not yet" is a pause; the end of the body and real failures are passed on uncounted.
    if (!got.ok() && got.error().Is(app::errNotYet)) pauses_->Add();
    return got;
  }

 private:
  std::shared_ptr<MultipartBody> body_;
  std::shared_ptr<Pauses> pauses_;
};

// Runs one upload from gate to response and reports the HTTP status through `status`, which the
// caller must keep alive until the loop returns.
Task<void> UploadPaced(std::shared_ptr<LocalTools> tools, std::shared_ptr<app::Connection> conn,
                       std::shared_ptr<MultipartBody> body, std::shared_ptr<Pauses> pauses, int* status) {
  // Bounds a body the exchange is never woken for.
  Context ctx = Context::Background().WithTimeout(20s);
  Result<app::Snapshot> snap = co_await conn->gate(ctx);
  CO_ASSERT_TRUE(snap.ok());
  std::map<std::string, std::string> headers;
  // Taken from the body, because a multipart content type names the boundary that this body writes
  // between its parts.
  headers["Content-Type"] = body->contentType();
  headers["Idempotency-Key"] = "paced-1";
  auto counted = std::make_shared<CountedBody>(body, pauses);
  // Started before the request and stopped after it on both outcomes, ahead of the checks that may
  // leave the coroutine early.
  body->Start();
  Result<std::shared_ptr<app::HTTPResponse>> got =
      co_await tools->request(ctx, "POST", "/v2/spaces/sp/files", counted, body->length(), *snap, headers);
  body->Stop();
  // Adds the error's text to the report, since the assertion below would only say that the result
  // was not ok.
  if (!got.ok()) ADD_FAILURE() << got.error().Text();
  CO_ASSERT_TRUE(got.ok());
  *status = (*got)->status();
  (*got)->Close();
}

// The exchange asks the body for more than it has read of the file: it
// pauses, and the body's waker resumes it once the next piece is in, as
// often as that happens, until the app has the whole file.
TEST_F(LocalToolsTest, TheUploadBodyWakesItsExchangeForEveryPieceOfTheFile) {
  testapp::TestApp app;
  ASSERT_FALSE(app.Start());
  app::Settings s = settings;
  // Uses the test app's own key, so the Authorization header that request builds is one the app
  // accepts.
  s.Key = app.key();
  // Asks the app for its port at each call and captures it by reference, so the app must outlive
  // the connection; it is declared first for that.
  s.Endpoint = std::make_shared<qm::testing::FuncEndpoint>([&app] { return app.port(); });
  auto to_app = std::make_shared<app::Connection>(server->log(), s);
  auto t = *LocalTools::New(*server, to_app, std::make_shared<NamedFolder>("/f", false), app::newHTTPClient(), s);

  // Three pieces of the body's reads and a few bytes: five reads with the
  // one that finds the end.
  std::string content((size_t{3} << 19) + 5, 'x');
  // Writes 'a' and 'n' by turns at every 13th byte, a pattern that repeats after 26 bytes. 524288
  // leaves 24 when divided by 26, so two pieces of that size in the wrong order would not match
  // the original.
  for (size_t i = 0; i < content.size(); i += 13) content[i] = static_cast<char>('a' + i % 26);
  auto pauses = std::make_shared<Pauses>();
  // The reader and the declared length are given separately; both must describe the same content,
  // as the length is what the request announces.
  auto body = MultipartBody::New(std::make_unique<PacedFile>(content, pauses),
                                 static_cast<int64_t>(content.size()), "paced.bin", app.key())
                  .value();
  int status = 0;
  Loop loop;
  loop.Run(UploadPaced(t, to_app, body, pauses, &status));
  EXPECT_EQ(status, 201);
  EXPECT_TRUE(body->sent());
  // Read number five waits for the fifth pause, so fewer than five would mean that some read went
  // ahead only because its ten seconds ran out.
  EXPECT_GE(pauses->Count(), 5);
  std::vector<testapp::Upload> ups = app.Uploads();
  // Exactly one upload: the pauses must not make the request start again.
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_TRUE(ups[0].complete);
  EXPECT_EQ(ups[0].filename, "paced.bin");
  EXPECT_EQ(ups[0].size, content.size());
  // Compared inside EXPECT_TRUE, so a mismatch doesn't print two texts of about 1.5 MB.
  EXPECT_TRUE(ups[0].bytes == content);
}

// Feeds the params through members first, as claims does, so repeated names are refused there and
// reach arguments as no value. The long name in the table has 41 characters and is cut to 40 plus
// an ellipsis.
TEST(ArgumentsTest, ChecksTheParamsAndTheArgumentsObject) {
  struct Case {
    std::string params;
    std::string failure;  // empty: passes
  } cases[] = {
      {R"({"name":"download_file","arguments":{"space_id":"s","file_id":"f"},"_meta":{}})", ""},
      {R"({"name":"download_file","arguments":null})", ""},
      {R"({"name":"download_file"})", ""},
      {R"({"name":"download_file","x":1})", "download_file was called with unexpected members beside name and arguments: x"},
      {R"({"name":"download_file","zz":1,"b":2,"aaaaaaaaaabbbbbbbbbbccccccccccdddddddddde":3})",
       "download_file was called with unexpected members beside name and arguments: "
       "aaaaaaaaaabbbbbbbbbbccccccccccdddddddddd\xE2\x80\xA6, b, zz"},
      {R"({"name":"download_file","arguments":[]})", "download_file takes its arguments as one object, each name once"},
      {R"({"name":"download_file","arguments":{"a":1,"a":2}})",
       "download_file takes its arguments as one object, each name once"},
  };
  for (const Case& c : cases) {
    Result<MemberMap> got = arguments("download_file", members(c.params));
    if (c.failure.empty()) {
      EXPECT_TRUE(got.ok()) << c.params << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.ok()) << c.params;
      // finish shows a text to the user only if it finds this type in the error, so the type
      // matters as much as the words.
      ASSERT_NE(got.error().Find<ToolFailure>(), nullptr);
      EXPECT_EQ(got.error().Text(), c.failure);
    }
  }
  // This is the state claims leaves behind when only the lenient reading found a name.
  Result<MemberMap> none = arguments("upload_local_file", std::nullopt);
  EXPECT_EQ(none.error().Text(), "upload_local_file was called with params that are not one plain object");
}

TEST(ArgumentsTest, OnlyArgumentsNamesTheUnexpectedSorted) {
  MemberMap args = {{"space_id", "\"s\""}, {"zeta", "1"}, {"alpha", "2"}};
  // The allowed names keep the order of the list, while the unexpected ones are sorted: zeta comes
  // first in the input and last in the text. space_id is allowed and so isn't reported.
  EXPECT_EQ(onlyArguments("download_file", args, {"space_id", "file_id", "width"}).Text(),
            "download_file takes space_id, file_id, width; unexpected: alpha, zeta");
  // An Error without content converts to false, which is how onlyArguments reports success.
  EXPECT_FALSE(onlyArguments("download_file", {{"width", "1"}}, {"space_id", "file_id", "width"}));
}

// The raw values are JSON, so "a\\b" stands for a text with one backslash and is refused. "..a"
// passes because only the exact names "." and ".." are special. The é is escaped byte by byte as
// %C3%A9.
TEST(ArgumentsTest, SegmentsAreSingleEscapedPathSegments) {
  struct Case {
    std::string raw;
    std::string escaped;  // empty: refused
  } cases[] = {
      {R"("abc-_.~$&+:=@Z9")", "abc-_.~$&+:=@Z9"},
      {R"("a b;c,d?é")", "a%20b%3Bc%2Cd%3F%C3%A9"},
      {R"(".")", ""}, {R"("..")", ""}, {R"("")", ""}, {"7", ""}, {"null", ""},
      {R"("a/b")", ""}, {R"("a\\b")", ""}, {R"("..a")", "..a"},
  };
  for (const Case& c : cases) {
    Result<SegmentValue> got = segment({{"space_id", c.raw}}, "space_id");
    if (c.escaped.empty()) {
      EXPECT_EQ(got.error().Text(), "space_id must be an id (one path segment)") << c.raw;
    } else {
      ASSERT_TRUE(got.ok()) << c.raw;
      EXPECT_EQ(got->escaped, c.escaped);
    }
  }
  // A missing argument is refused just like a malformed one.
  EXPECT_FALSE(segment({}, "space_id").ok());
}

// The value counts and not the spelling: 300, 300.0 and 3e2 are the same number, as a JSON writer
// may produce any of them.
TEST(ArgumentsTest, WholeNumbers) {
  EXPECT_EQ(wholeNumber("300"), 300);
  EXPECT_EQ(wholeNumber("300.0"), 300);
  EXPECT_EQ(wholeNumber("3e2"), 300);
  EXPECT_EQ(wholeNumber("0"), 0);
  EXPECT_EQ(wholeNumber("2147483647"), 2147483647);
  // 2147483648 is one past the limit, and 1e400 is valid JSON but too large for a double. The
  // quoted "300" is a string and is not converted.
  for (const char* bad : {"-1", "1.5", "2147483648", "\"300\"", "null", "true", "1e400"}) {
    EXPECT_FALSE(wholeNumber(bad).has_value()) << bad;
  }
}

// The table covers both sides of the rounding: 1 s and 20 s would round to 0 and are raised to 1,
// 90 s rounds up to 2, and 600 s stays at 10.
TEST_F(LocalToolsTest, MinutesRoundTheTimeLimit) {
  struct Case {
    Duration timeout;
    int64_t minutes;
  } cases[] = {{std::chrono::seconds(20), 1}, {std::chrono::seconds(90), 2}, {std::chrono::seconds(600), 10},
               {std::chrono::seconds(1), 1}};
  for (const Case& c : cases) {
    // A copy per case, with new tools built from it, because the time limit is read once in the
    // constructor.
    app::Settings limited = settings;
    limited.TransferTimeout = c.timeout;
    auto t = *LocalTools::New(*server, conn, std::make_shared<NamedFolder>("/f", false), nullptr, limited);
    EXPECT_EQ(t->minutes(), c.minutes);
  }
}

TEST(RestFailureTest, CondensesTheAppsErrorReply) {
  const std::string key = "secret-key";
  // The angle brackets stay as they are, since this text is written without HTML escaping. The
  // object member is checked but not carried over.
  EXPECT_EQ(restFailure(R"({"object":"error","status":404,"code":"not_found","message":"no <such> file"})", 404, key),
            R"({"status":404,"code":"not_found","message":"no <such> file"})");
  // There is no object member here, which is allowed. Of the four issues, the one with only a path
  // and the null one are skipped for want of a message, and the last loses its null path but keeps
  // its message.
  EXPECT_EQ(restFailure(R"({"status":400,"code":"bad","message":"has secret-key in it","issues":[)"
                        R"({"path":"a","message":"m1"},{"path":"skip"},null,{"message":"m2","path":null}]})",
                        400, key),
            R"({"status":400,"code":"bad","message":"has [redacted] in it","issues":[{"path":"a","message":"m1"},)"
            R"({"message":"m2"}]})");
  for (const std::string& body : {std::string(""), std::string("<html>"), std::string(R"({"status":400,"code":"c","message":"m"})"),
                                 std::string(R"({"object":"file","status":404,"code":"c","message":"m"})"),
                                 std::string(R"({"status":404,"message":"m"})"),
                                 std::string(R"({"status":404.0,"code":"c","message":"m"})"),
                                 std::string(R"({"status":404,"code":1,"message":"m"})"),
                                 std::string(R"({"status":404,"code":"c","message":"m","issues":[1]})")}) {
    // Each body has one flaw that alone must lead to the plain text, such as a status of 400 in a
    // 404 reply, 404.0 in place of an integer, or an issue that is a number.
    EXPECT_EQ(restFailure(body, 404, key), "Quorbit answered HTTP 404") << body;
  }
}

// In the first case the received message is ab"cd, which doesn't hold the key, but escaping its
// quote writes ab\"cd, which does. In the second, code and message join with the punctuation
// between them to spell the key. Redacting the parts can't catch either, so the finished text is
// searched once more.
TEST(RestFailureTest, NeverCarriesTheKeyMadeUpOfWhatItWrites) {
  // Keys may hold any visible ASCII character, so the written text can spell
  // one that no received text holds: through an escape it writes, or across
  // its own members.
  struct Case {
    std::string key, body;
  } cases[] = {
      {R"(ab\"cd)", R"({"status":400,"code":"c","message":"ab\"cd"})"},
      {R"(x","message":"y)", R"({"status":400,"code":"x","message":"y"})"},
  };
  for (const Case& c : cases) {
    std::string got = restFailure(c.body, 400, c.key);
    EXPECT_EQ(got.find(c.key), std::string::npos) << c.key << " in " << got;
    EXPECT_EQ(got, "Quorbit answered HTTP 400");
  }
  // The redaction mark next to received text may spell the key again: it is
  // replaced again, until none is left.
  EXPECT_EQ(restFailure(R"({"status":400,"code":"c","message":"]x9x9"})", 400, "]x9"),
            R"({"status":400,"code":"c","message":"[redacted[redacted]"})");
  // The message 99[ first becomes 9[redacted], whose start spells the key 9[ again. Replacing that
  // gives [redacted]redacted], where the key no longer occurs.
  EXPECT_EQ(restFailure(R"({"status":400,"code":"c","message":"99["})", 400, "9["),
            R"({"status":400,"code":"c","message":"[redacted]redacted]"})");
  // A key the written text does not spell leaves it as it was.
  EXPECT_EQ(restFailure(R"({"status":400,"code":"c","message":"a\"b ]x"})", 400, "]x9"),
            R"({"status":400,"code":"c","message":"a\"b ]x"})");
}

TEST(RestFailureTest, KeepsTwentyIssuesAndCutsLongTexts) {
  std::string body = R"({"status":422,"code":"c","message":"m","issues":[)";
  // Makes the messages m0 to m24, five more than are kept.
  for (int i = 0; i < 25; ++i) body += (i ? "," : "") + std::string(R"({"message":"m)") + std::to_string(i) + "\"}";
  body += "]}";
  std::string got = restFailure(body, 422, "k");
  EXPECT_NE(got.find(R"("m19")"), std::string::npos);
  // The quotes are part of the search, so the whole message is matched and not just the start of a
  // longer one.
  EXPECT_EQ(got.find(R"("m20")"), std::string::npos);

  // Both texts are 50 characters too long. The limits count only the kept characters, so the
  // ellipsis comes on top of the 100 and the 200.
  std::string long_issue = R"({"status":422,"code":"c","message":"m","issues":[{"path":")" + std::string(150, 'p') +
                           R"(","message":")" + std::string(250, 'x') + "\"}]}";
  // The key "k" occurs nowhere in the expected text; if it did, restFailure would return its
  // fallback instead.
  EXPECT_EQ(restFailure(long_issue, 422, "k"), R"({"status":422,"code":"c","message":"m","issues":[{"path":")" +
                                                   std::string(100, 'p') + "\xE2\x80\xA6\",\"message\":\"" +
                                                   std::string(200, 'x') + "\xE2\x80\xA6\"}]}");
}

}  // namespace
}  // namespace qm::filetools
