// download_file and upload_local_file end to end: JSON-RPC lines in, the
// test app's REST file API on the other side, files on disk.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json_text.h"
#include "base/testing/block.h"
#include "base/testing/fake_streams.h"
#include "filesfolder/dir.h"
#include "filetools/tools.h"
#include "serve/serve.h"
#include "testapp/test_app.h"
#include "testing/func_endpoint.h"

namespace qm::filetools {
namespace {

using namespace std::chrono_literals;
using testapp::Fault;
using testapp::StoredFile;
using testapp::TestApp;

// Lists a directory's entries without "." and "..", hidden files included, so a part file left
// behind shows up as well. The names are sorted because readdir gives no order and tests compare
// against literal lists. The directory must exist.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Reads in binary so the bytes compare exactly. A file that can't be opened yields an empty
// string, so a comparison with expected content fails instead of throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The members of a tool result that the tests look at.
struct ToolReply {
  bool isError = false;
  std::string text;
  std::string structured;  // raw
  std::string line;
};

// Takes a reply apart in two steps: first the line for its raw result member, then the result for
// the members tests check. A line that doesn't parse, or one without a result, leaves the
// defaults, where isError is false and text is empty. A check on isError alone therefore can't
// tell such a line from a success; tests print line to show what came.
ToolReply ParseReply(const std::string& line) {
  ToolReply r;
  r.line = line;
  std::string result;
  // The long value_or argument is an empty member list of whatever type Members returns, so the
  // loop simply doesn't run when the line isn't an object.
  for (auto& [n, v] : json::Members(line).value_or(decltype(json::Members(line))::value_type{})) {
    // Copied into a string that lives until the return, because the views taken from it in the
    // second loop point into it.
    if (n == "result") result = std::string(v);
  }
  for (auto& [n, v] : json::Members(result).value_or(decltype(json::Members(result))::value_type{})) {
    if (n == "isError") r.isError = v == "true";
    if (n == "structuredContent") r.structured = std::string(v);
    if (n == "content") {
      std::optional<std::vector<std::string_view>> items = json::Elements(v);
      // Takes the text of the first content item alone, decoded from its JSON string.
      // structuredContent stays raw, so when both carry the same JSON the two fields compare
      // equal.
      if (items && !items->empty()) r.text = json::StringMember((*items)[0], "text").value_or("");
    }
  }
  return r;
}

// One progress notification as the client reads it.
struct ProgressNotice {
  std::string token;  // raw
  // -1 marks a number that wasn't in the notification, and it can't pass for a real position.
  int64_t progress = -1;
  int64_t total = -1;
  std::string message;
};

// Returns nothing for a line that isn't a progress notification, so a test can demand that each
// line before a reply is one. Missing params still give a notice, with an empty token and both
// numbers at -1.
std::optional<ProgressNotice> ParseNotice(const std::string& line) {
  if (json::StringMember(line, "method") != "notifications/progress") return std::nullopt;
  ProgressNotice n;
  auto fields = json::Members(line);
  if (!fields) return std::nullopt;
  for (auto& [name, value] : *fields) {
    // A JSON-RPC notification has no id; a message with one would be a request that expects an
    // answer.
    if (name == "id") return std::nullopt;
    if (name != "params") continue;
    auto params = json::Members(value);
    if (!params) return std::nullopt;
    for (auto& [k, v] : *params) {
      // Kept as raw JSON, so that a token returned with other escapes, or a number returned as a
      // string, doesn't compare equal.
      if (k == "progressToken") n.token = std::string(v);
      if (k == "progress") n.progress = std::stoll(std::string(v));
      if (k == "total") n.total = std::stoll(std::string(v));
      if (k == "message") n.message = json::DecodeString(v).value_or("");
    }
  }
  return n;
}

// Runs the server on a thread of its own between fed input lines and recorded output, with a test
// app and a fresh folder behind it. A test prepares files, faults and the options in o first, then
// calls Start, which hands o to the server, and then sends requests. The end comes through Finish
// when the exit status matters, and otherwise through TearDown.
class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(app.Start());
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/qm-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    Result<std::shared_ptr<files::Dir>> opened = files::Open(dir, {});
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    folder = *opened;
  }
  // Also works after Finish, when the thread is already joined, and after a failed ASSERT that
  // left the test early. Closing the input and cancelling the context both tell the server to
  // stop. The join has to come before the folder is removed and before the members the thread uses
  // are destroyed.
  void TearDown() override {
    in->Close();
    signal_ctx.Cancel();
    if (runner.joinable()) runner.join();
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }
  // Fills in the options, starts the server and returns once initialize is answered. Key, tier,
  // streams, endpoint and folder are overwritten here, so a test that wants another endpoint
  // replaces the member endpoint before calling Start. An ASSERT that fails in here leaves only
  // this function, not the test body.
  void Start(std::string tier = "full") {
    o.Key = app.key();
    o.Tier = tier;
    o.In = in;
    o.Out = out;
    o.Log = err;
    o.Endpoint = endpoint;
    o.Files = folder;
    // Zero counts as not set: a deadline or refresh time that a test chose beforehand is kept.
    if (o.ShutdownDeadline == Duration::zero()) o.ShutdownDeadline = 3s;
    if (o.RefreshAfter == Duration::zero()) o.RefreshAfter = 1ms;
    runner = std::thread([this] {
      Loop loop;
      int got = loop.Run(serve::Serve(signal_ctx, o));
      // status and ended change together under the lock, so Finish can't see the end without its
      // status.
      std::lock_guard<std::mutex> lock(mu);
      status = got;
      ended = true;
      ended_cv.notify_all();
    });
    std::string r = Request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    ASSERT_NE(r.find("\"result\""), std::string::npos) << r;
  }
  // Ends the input and returns what the server's run returned, or -1 if it hasn't ended within ten
  // seconds. After such a timeout the thread is left for TearDown, which cancels the context
  // before joining. Call it at most once per test, since a joined thread can't be joined again.
  int Finish() {
    in->Close();
    {
      std::unique_lock<std::mutex> lock(mu);
      // The predicate also covers a server that ended before the wait began, when the notification
      // has already gone by.
      if (!ended_cv.wait_for(lock, 10s, [this] { return ended; })) return -1;
    }
    runner.join();
    return status;
  }
  // Sends one line and returns the first line written after it, whatever that line is. This holds
  // while nothing else is being written; a call that brings progress notifications before its
  // reply has to be fed and collected by hand.
  std::string Request(const std::string& line) {
    // Counted before feeding, since the reply may be there as soon as the line is read.
    size_t before = out->Lines().size();
    in->Feed(line + "\n");
    if (!out->WaitForLines(before + 1, 15)) return "<no reply>";
    return out->Lines()[before];
  }
  // Calls a tool and waits for its reply. The arguments are pasted in as raw JSON, so a test can
  // also send a wrong type, such as an array in place of the object.
  ToolReply Call(const std::string& tool, const std::string& arguments, int id = 7) {
    return ParseReply(Request(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                              R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
                              "}}"));
  }
  // Picks the requests whose path begins with the prefix, in the order app.Requests() gives them.
  // With "/v2/" that leaves the file API calls and drops the JSON-RPC traffic the app also
  // receives.
  std::vector<testapp::Request> Sent(const std::string& path_prefix) {
    std::vector<testapp::Request> hits;
    for (auto& r : app.Requests()) {
      if (r.path.rfind(path_prefix, 0) == 0) hits.push_back(r);
    }
    return hits;
  }
  // Whether the log shows `text` within a few seconds: it is written by a
  // task of its own, after the reply.
  bool Logged(const std::string& text) {
    // 500 looks 10 ms apart make about five seconds. A text that never appears costs the whole
    // wait, so this suits lines that are expected, not proof that one is absent.
    for (int i = 0; i < 500; ++i) {
      if (err->Text().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Writes a file straight into the folder, replacing one of the same name. The stream is a
  // temporary, so the file is flushed and closed when the statement ends.
  void Put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
  }

  TestApp app;
  std::string dir;
  std::shared_ptr<files::Dir> folder;
  serve::Options o;
  // Asks the app for its port on each look instead of keeping a number, so it can be built before
  // the app has started.
  std::shared_ptr<endpoint::Endpoint> endpoint = std::make_shared<qm::testing::FuncEndpoint>([this] { return app.port(); });
  std::shared_ptr<testing::FeedReader> in = std::make_shared<testing::FeedReader>();
  std::shared_ptr<testing::RecordingWriter> out = std::make_shared<testing::RecordingWriter>();
  std::shared_ptr<testing::RecordingWriter> err = std::make_shared<testing::RecordingWriter>();
  Context signal_ctx = Context::Background().WithCancel();
  std::thread runner;
  std::mutex mu;
  std::condition_variable ended_cv;
  // Guarded by mu, as is status.
  bool ended = false;
  int status = -1;
  // A clock for progress notifications that tests move by hand.
  std::atomic<int64_t> clock_nanos{0};
  // How far that clock moves per piece of disk work. Both are members, not locals of a test, so
  // they outlive the server thread even if a failed ASSERT leaves the test body early.
  std::atomic<int64_t> clock_step_ms{0};
};

TEST_F(FileToolsTest, ListsBothToolsAfterTheAppsOwn) {
  Start();
  std::string listing = Request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  size_t echo = listing.find(R"("name":"echo")");
  size_t down = listing.find(R"("name":"download_file")");
  size_t up = listing.find(R"("name":"upload_local_file")");
  ASSERT_NE(echo, std::string::npos) << listing;
  EXPECT_LT(echo, down);
  EXPECT_LT(down, up);
  // Paths given to the upload tool are relative, so the listing has to tell the client which
  // folder they start from.
  EXPECT_NE(listing.find("relative to " + folder->Path()), std::string::npos);
}

// Pins the reply byte for byte, member order included. The name is the object's name plus its
// extension, "Report" and "pdf". The media type loses its "; x=1" parameter, and the size is the
// 14 bytes of "%PDF-1.7 hello".
TEST_F(FileToolsTest, DownloadsUnderANameFromTheObjectAndReportsWhere) {
  app.AddFile("sp", "f1", StoredFile{.name = "Report", .fileExt = "pdf", .contentType = "application/pdf; x=1",
                                     .bytes = "%PDF-1.7 hello"});
  Start();
  ToolReply r = Call("download_file", R"({"space_id":"sp","file_id":"f1"})");
  ASSERT_FALSE(r.isError) << r.line;
  std::string path = folder->Path() + "/Report.pdf";
  std::string want = R"({"path":")" + path + R"(","filename":"Report.pdf","media_type":"application/pdf","size":14})";
  EXPECT_EQ(r.text, want);
  EXPECT_EQ(r.structured, want);
  EXPECT_EQ(ReadFile(path), "%PDF-1.7 hello");
  EXPECT_EQ(Names(dir), std::vector<std::string>{"Report.pdf"});

  std::vector<testapp::Request> sent = Sent("/v2/");
  // Two requests per download: the object first, because the file's name comes from it, then the
  // content.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/v2/spaces/sp/objects/f1");
  EXPECT_EQ(sent[1].target, "/v2/spaces/sp/files/f1/content");
  EXPECT_EQ(sent[1].Header("Authorization"), "Bearer " + app.key());

  // The same download again never overwrites.
  ToolReply again = Call("download_file", R"({"space_id":"sp","file_id":"f1","width":2.0})", 8);
  ASSERT_FALSE(again.isError) << again.line;
  // Two entries now: the second copy was saved under a name of its own beside Report.pdf.
  EXPECT_EQ(Names(dir).size(), 2u);
  EXPECT_EQ(Sent("/v2/").back().target, "/v2/spaces/sp/files/f1/content?width=2");
}

// A disposition name with bytes that are not UTF-8 is still the name: each
// invalid run becomes "_", and the object's name is not used instead.
TEST_F(FileToolsTest, NamesADownloadFromADispositionThatIsNotUTF8) {
  // The escape \xff ends before the "p", which is no hex digit, so the name holds exactly one
  // invalid byte and one "_" is expected. The object's name is "Fallback" so that a wrong choice
  // of source would show.
  app.AddFile("sp", "f2", StoredFile{.name = "Fallback", .contentType = "application/pdf",
                                     .disposition = "attachment; filename=\"r\xffport.pdf\"", .bytes = "%PDF"});
  Start();
  ToolReply r = Call("download_file", R"({"space_id":"sp","file_id":"f2"})");
  ASSERT_FALSE(r.isError) << r.line;
  EXPECT_NE(r.text.find(R"("filename":"r_port.pdf")"), std::string::npos) << r.text;
  EXPECT_EQ(Names(dir), std::vector<std::string>{"r_port.pdf"});
  EXPECT_EQ(ReadFile(dir + "/r_port.pdf"), "%PDF");
}

TEST_F(FileToolsTest, RefusesAFileThatCarriesTheKeyAndKeepsNothing) {
  std::string key = app.key();
  std::string escaped = "\\u00" + std::string(1, "0123456789abcdef"[key[0] >> 4]) +
                        std::string(1, "0123456789abcdef"[key[0] & 15]) + key.substr(1);
  // The filler puts the key 100000 bytes into the body and "tail" follows it, so a look at the
  // start or the end of the file wouldn't find it.
  app.AddFile("sp", "raw", StoredFile{.bytes = std::string(100000, 'x') + key + "tail"});
  app.AddFile("sp", "esc", StoredFile{.bytes = "{\"k\":\"" + escaped + "\"}"});
  Start();
  for (const char* id : {"raw", "esc"}) {
    ToolReply r = Call("download_file", std::string(R"({"space_id":"sp","file_id":")") + id + "\"}");
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, "The file contains this connection's key and was not saved.") << id;
  }
  // Neither a saved file nor a part file may remain.
  EXPECT_TRUE(Names(dir).empty());
  EXPECT_TRUE(Logged("download_file: the file contained the connection's key and was not saved"));
  // The refusal itself mustn't give the key away, neither to the client nor in the log.
  EXPECT_EQ(out->Text().find(key), std::string::npos);
  EXPECT_EQ(err->Text().find(key), std::string::npos);
}

// One fault per case, each with its own text. The 404 case expects the app's status, code and
// message without the "object" member and with "<now>" unescaped, while the HTML body of the 500
// isn't passed on at all.
TEST_F(FileToolsTest, TellsEveryRefusalOfTheAppApart) {
  app.AddFile("sp", "f", StoredFile{.bytes = "x"});
  struct Case {
    Fault fault;
    std::string text;
    // Whether the content was asked for before the failure. The 401 hits the object request, which
    // comes first, so that download has to stop there.
    bool contentRequested;
  } cases[] = {
      {Fault::Reply(206, "x").ForPath("/v2/spaces/sp/files/"),
       "expected the whole file (HTTP 200), got HTTP 206; nothing was saved", true},
      {Fault::Redirect("http://127.0.0.1:1/elsewhere").ForPath("/v2/spaces/sp/files/"),
       "Quorbit answered HTTP 302 with a redirect, which is not followed", true},
      {Fault::Reply(401, "{}").ForPath("/v2/spaces/sp/objects/"),
       "Quorbit no longer accepts this key: reconnect in Quorbit and give the app the new key", false},
      {Fault::Reply(404, R"({"object":"error","status":404,"code":"not_found","message":"gone <now>"})")
           .ForPath("/v2/spaces/sp/files/"),
       R"({"status":404,"code":"not_found","message":"gone <now>"})", true},
      {Fault::Reply(500, "<html>oops</html>", "text/html").ForPath("/v2/spaces/sp/files/"),
       "Quorbit answered HTTP 500", true},
  };
  Start();
  int id = 10;
  for (Case& c : cases) {
    // Faults stay in force until cleared, so each case starts from a well-behaved app.
    app.ClearFaults();
    app.Misbehave(c.fault);
    // Requests add up over the cases; the check below compares with this count and not with zero.
    size_t before = Sent("/v2/spaces/sp/files/").size();
    ToolReply r = Call("download_file", R"({"space_id":"sp","file_id":"f"})", id++);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(Sent("/v2/spaces/sp/files/").size() > before, c.contentRequested) << c.text;
  }
  EXPECT_TRUE(Names(dir).empty());
}

// Each case breaks one rule: an id that would step up in the URL path, a negative width, an
// unknown argument name, a string in place of a boolean, and an array in place of the object.
TEST_F(FileToolsTest, ChecksArgumentsBeforeAskingTheApp) {
  Start();
  struct Case {
    std::string tool, arguments, text;
  } cases[] = {
      {"download_file", R"({"space_id":"..","file_id":"f"})", "space_id must be an id (one path segment)"},
      {"download_file", R"({"space_id":"s","file_id":"f","width":-1})",
       "width must be a whole number of pixels, or 0 for the original image"},
      {"download_file", R"({"space_id":"s","file_id":"f","x":1})",
       "download_file takes space_id, file_id, width; unexpected: x"},
      {"upload_local_file", R"({"space_id":"s","path":"a","dry_run":"true"})", "dry_run must be true or false"},
      {"upload_local_file", "[]", "upload_local_file takes its arguments as one object, each name once"},
  };
  for (const Case& c : cases) {
    ToolReply r = Call(c.tool, c.arguments);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, c.text) << c.arguments;
  }
  // Refused arguments cause no request to the file API, not even the one for the object.
  EXPECT_TRUE(Sent("/v2/").empty());
}

TEST_F(FileToolsTest, UploadsAFileFromTheFolderAndReturnsTheReceipt) {
  // A name with quotes, which would end the filename early in the multipart header. It is expected
  // there as %22, while the space stays as it is.
  Put("a \"q\".txt", "hello upload");
  Start();
  ToolReply r = Call("upload_local_file", R"({"space_id":"sp 1","path":"a \"q\".txt"})");
  ASSERT_FALSE(r.isError) << r.line;
  std::vector<testapp::Upload> ups = app.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].space, "sp 1");
  EXPECT_EQ(ups[0].filename, "a %22q%22.txt");
  // The type is the generic one although the name ends in .txt.
  EXPECT_EQ(ups[0].partContentType, "application/octet-stream");
  EXPECT_EQ(ups[0].bytes, "hello upload");
  EXPECT_TRUE(ups[0].complete);
  // Only the length can be pinned: the value differs from call to call, as the end of this test
  // checks.
  EXPECT_EQ(ups[0].idempotencyKey.size(), 36u);
  EXPECT_NE(r.text.find("\"id\":\"" + ups[0].fileID + "\""), std::string::npos) << r.text;
  EXPECT_EQ(r.text, r.structured);
  // The space's id goes into the path percent-encoded, so "sp 1" becomes sp%201; the app decoded
  // it again for ups[0].space.
  EXPECT_EQ(Sent("/v2/").back().target, "/v2/spaces/sp%201/files");

  ToolReply dry = Call("upload_local_file", R"({"space_id":"sp","path":"a \"q\".txt","dry_run":true})", 8);
  ASSERT_FALSE(dry.isError) << dry.line;
  EXPECT_NE(dry.text.find("\"dry_run\":true"), std::string::npos);
  EXPECT_EQ(Sent("/v2/").back().target, "/v2/spaces/sp/files?dry_run=true");
  // The test app records a dry run as an upload too. The ASSERT protects the index in the next
  // check.
  ASSERT_EQ(app.Uploads().size(), 2u);
  // A key shared by the dry run and the real upload could make the two count as one request.
  EXPECT_NE(app.Uploads()[1].idempotencyKey, ups[0].idempotencyKey);
}

TEST_F(FileToolsTest, NeverLetsTheKeyReachTheAppsStorage) {
  // With 200000 bytes in front of the key, part of the body may already be on its way when the key
  // is found. The upload then has to be broken off, not merely never started.
  Put("k.txt", std::string(200000, 'y') + app.key() + "zz");
  Start();
  ToolReply r = Call("upload_local_file", R"({"space_id":"sp","path":"k.txt"})");
  EXPECT_EQ(r.text, "The file contains this connection's key and was not uploaded.");
  // Holds for whatever the app recorded, which may be nothing if the upload stopped early enough.
  // A recorded one must be incomplete, have no file id, and not hold the key in the bytes that did
  // arrive.
  for (const testapp::Upload& u : app.Uploads()) {
    EXPECT_FALSE(u.complete);
    EXPECT_EQ(u.fileID, "");
    EXPECT_EQ(u.bytes.find(app.key()), std::string::npos);
  }
  EXPECT_TRUE(Logged("upload_local_file: the file contained the connection's key and was not uploaded"));
}

// Once the whole file may have been sent, a missing or odd answer proves neither success nor
// failure, so the text asks the user to look first. An answer counts as odd when the status isn't
// 201 even though an id is there, when a dry run gets no id, or when the id is empty.
TEST_F(FileToolsTest, SaysWhenAnUploadsOutcomeIsUnknown) {
  Put("f.bin", "data");
  const std::string check = " Check the space for the file before uploading it again.";
  struct Case {
    Fault fault;
    std::string arguments;
    std::string text;
  } cases[] = {
      {Fault::CloseAfterRequest(), R"({"space_id":"sp","path":"f.bin"})",
       "the upload outcome is unconfirmed: the connection to Quorbit closed before it answered." + check},
      {Fault::Reply(200, R"({"id":"x"})"), R"({"space_id":"sp","path":"f.bin"})",
       "the upload outcome is unconfirmed: Quorbit answered HTTP 200 without its upload receipt." + check},
      {Fault::Reply(201, R"({"dry_run":true})"), R"({"space_id":"sp","path":"f.bin","dry_run":true})",
       "the upload outcome is unconfirmed: Quorbit answered HTTP 201 without its upload receipt." + check},
      {Fault::Reply(201, R"({"id":""})"), R"({"space_id":"sp","path":"f.bin"})",
       "the upload outcome is unconfirmed: Quorbit answered HTTP 201 without its upload receipt." + check},
  };
  Start();
  int id = 10;
  for (Case& c : cases) {
    app.ClearFaults();
    // No slash at the end, unlike the download faults: an upload posts to the files collection
    // itself. The move uses up the case's fault, so each case can run once.
    app.Misbehave(std::move(c.fault).ForPath("/v2/spaces/sp/files"));
    ToolReply r = Call("upload_local_file", c.arguments, id++);
    EXPECT_TRUE(r.isError);
    EXPECT_EQ(r.text, c.text);
  }
}

// The upload itself succeeds here, but the receipt carries the key in an extra member. The whole
// reply is held back and not just that member, so the client gets a fixed text in its place.
TEST_F(FileToolsTest, WithholdsAReceiptThatCarriesTheKey) {
  Put("f.bin", "data");
  app.Misbehave(Fault::Reply(201, R"({"id":"x","note":")" + app.key() + "\"}").ForPath("/v2/spaces/sp/files"));
  Start();
  ToolReply r = Call("upload_local_file", R"({"space_id":"sp","path":"f.bin"})");
  EXPECT_EQ(r.text, "Quorbit's reply contained this connection's key and was withheld.");
  EXPECT_EQ(out->Text().find(app.key()), std::string::npos);
}

// Hands on an upload source, changing its file through `change` just
// before the first read: after the open, so the size taken there is the
// size before the change.
class changingReader : public ByteReader {
 public:
  changingReader(std::unique_ptr<ByteReader> src, std::function<void()> change)
      : src_(std::move(src)), change_(std::move(change)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // exchange empties change_ before the call, so the change happens once and later reads go
    // straight to the source.
    if (change_) std::exchange(change_, nullptr)();
    return src_->Read(buf, n);
  }

 private:
  std::unique_ptr<ByteReader> src_;
  std::function<void()> change_;
};

class changingFolder : public filetools::Folder {
 public:
  using Change = std::function<void(const std::string& path)>;
  changingFolder(std::shared_ptr<filetools::Folder> real, Change change)
      : real_(std::move(real)), change_(std::move(change)) {}
  bool Located() const override { return real_->Located(); }
  // Opens the real file first and wraps its source only if that worked; an error passes through
  // unchanged.
  Result<UploadSource> OpenUpload(const std::string& p) const override {
    Result<UploadSource> got = real_->OpenUpload(p);
    std::string path = real_->Path() + "/" + p;
    // The reader is used after this call returns, so the callback takes its own copies of the
    // change and the path and doesn't refer back to this folder.
    Change change = change_;
    if (got.ok()) got->source = std::make_unique<changingReader>(std::move(got->source), [change, path] { change(path); });
    return got;
  }
  std::string Path() const override { return real_->Path(); }
  Result<std::unique_ptr<SavePart>> StartSave() const override { return real_->StartSave(); }
  bool Temporary() const override { return false; }

 private:
  std::shared_ptr<filetools::Folder> real_;
  Change change_;
};

// The file is read while it is sent: one that turns out shorter or longer
// than when it was opened stops the upload before its end, so the app never
// gets a complete file to store, and the tool says why.
TEST_F(FileToolsTest, AFileThatChangesWhileItIsUploadedIsNotUploaded) {
  // 3145733 bytes. Cutting the file to 1048579 leaves enough for the first read to succeed, so the
  // shortfall shows up partway through the transfer.
  const size_t size = (size_t{3} << 20) + 5;  // several reads ahead
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  } cases[] = {
      {"truncated", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), (1 << 20) + 3), 0); }},
      {"emptied", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }},
      {"grown", [](const std::string& path) { std::ofstream(path, std::ios::binary | std::ios::app) << "more"; }},
  };
  // Atomic because the server's side reads it when it changes the file, while the test moves it
  // on. It moves only after the reply to the current case.
  std::atomic<size_t> at{0};
  o.wrapFolder = [&](std::shared_ptr<filetools::Folder> real) {
    return std::make_shared<changingFolder>(std::move(real), [&](const std::string& path) { cases[at].change(path); });
  };
  // Every byte taken is told: the clock moves a second per look.
  std::atomic<int64_t>& nanos = clock_nanos;
  // Each look adds 1000000000 ns, so the time between two looks is never too short for a
  // notification.
  o.progressClock = [&] { return TimePoint(std::chrono::nanoseconds(nanos += 1000000000)); };
  Start();
  for (; at < std::size(cases); ++at) {
    const Case& c = cases[at];
    SCOPED_TRACE(c.name);
    std::string file = std::string(c.name) + ".bin";
    Put(file, std::string(size, 'u'));
    std::string id = std::to_string(10 + at);
    size_t before = out->Lines().size();
    // Fed by hand because this call has a progress token: its notifications come before the reply,
    // and Request would take the first of them for the answer.
    in->Feed(R"({"jsonrpc":"2.0","id":)" + id +
             R"(,"method":"tools/call","params":{"name":"upload_local_file","arguments":{"space_id":"sp","path":")" +
             file + R"("},"_meta":{"progressToken":"p"}}})" "\n");
    std::vector<std::string> lines;
    // Collects everything written since the feed until the last line carries this call's id. The
    // wait for one more line is short, and the list is read afresh each round.
    for (int w = 0; w < 1500; ++w) {
      std::vector<std::string> all = out->Lines();
      lines.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      if (!lines.empty() && lines.back().find("\"id\":" + id) != std::string::npos) break;
      out->WaitForLines(all.size() + 1, 0.01);
    }
    ASSERT_FALSE(lines.empty());
    ToolReply r = ParseReply(lines.back());
    EXPECT_TRUE(r.isError) << r.line;
    EXPECT_EQ(r.text, file + " changed while it was being uploaded, so it was not uploaded: the upload was stopped "
                             "before its end. Upload it again once it no longer changes.");
    // With the reply taken off, what remains has to be progress notifications and nothing else.
    lines.pop_back();
    for (const std::string& line : lines) {
      std::optional<ProgressNotice> n = ParseNotice(line);
      ASSERT_TRUE(n) << line;
      // The total stays the size at opening in all cases, also for the file that grew, and
      // progress may not pass it.
      EXPECT_EQ(n->total, static_cast<int64_t>(size));
      EXPECT_LE(n->progress, static_cast<int64_t>(size));
    }
  }
  // The app records an upload once its connection ends, which may be after
  // the tool answered. The truncated and the grown file went out in part
  // (the body is read at most 1 MiB ahead of what was sent); the emptied
  // one may have failed before its head was taken.
  for (int w = 0; w < 1000 && app.Uploads().size() < 2; ++w) std::this_thread::sleep_for(10ms);
  ASSERT_GE(app.Uploads().size(), 2u);
  for (const testapp::Upload& u : app.Uploads()) {
    EXPECT_FALSE(u.complete) << u.filename;
    EXPECT_EQ(u.fileID, "") << u.filename;
    EXPECT_LE(u.size, size) << u.filename;
  }
  // Ends the server while the locals that the wrapper and the clock refer to still exist.
  EXPECT_EQ(Finish(), 0);
}

TEST_F(FileToolsTest, AnAppThatIsGoneOrMovedStopsTheTransfer) {
  Put("f.bin", "data");
  // Counts the looks at the endpoint; mode 2 answers by whether the count is even or odd.
  std::atomic<int> reads{0};
  int dead = testapp::UnusedPort();
  std::atomic<int> mode{0};  // 0: the app; 1: nothing listens; 2: the app first, then elsewhere
  // Each tool call reads the endpoint file afresh, however soon it follows
  // the read made for initialize.
  o.RefreshAfter = 1ns;
  endpoint = std::make_shared<qm::testing::FuncEndpoint>([&]() -> int {
    int n = reads++;
    if (mode == 1) return dead;
    // Look 0 gets the app's port and look 1 the dead one, so the transfer starts normally and then
    // finds the port changed while it is under way.
    if (mode == 2 && n % 2 == 1) return dead;
    return app.port();
  });
  Start();
  // Set after Start, because initialize still needs to reach the app.
  mode = 1;
  EXPECT_EQ(Call("upload_local_file", R"({"space_id":"sp","path":"f.bin"})", 3).text,
            "Quorbit can't be reached: open Quorbit");
  mode = 2;
  // The looks made so far have moved the count on. Without the reset, the call might begin on an
  // odd number and find the dead port at once, which gives the other error.
  reads = 0;
  EXPECT_EQ(Call("upload_local_file", R"({"space_id":"sp","path":"f.bin"})", 4).text,
            "Quorbit moved to another port during the transfer, which was stopped. Try again.");
  EXPECT_TRUE(app.Uploads().empty());
}

TEST_F(FileToolsTest, ATransferPastItsTimeLimitEndsWithTheLimitText) {
  Put("f.bin", "small");
  Put("big.bin", std::string(size_t{64} << 20, 'a'));  // more than socket buffers hold
  // The text gives the limit in whole minutes, so half a second reads as 1.
  o.TransferTimeout = 500ms;
  o.FileGrace = 200ms;
  app.AddFile("sp", "f", StoredFile{.bytes = "x"});
  Start();
  app.Misbehave(Fault::Stall(200, "first part").ForPath("/v2/spaces/sp/files/f/content"));
  EXPECT_EQ(Call("download_file", R"({"space_id":"sp","file_id":"f"})", 3).text,
            "the transfer did not finish within 1 minutes");
  app.ClearFaults();
  // The small file is sent in full and only the answer is late, two seconds against a limit of
  // half a second. The app may have stored it, hence the unconfirmed text.
  app.Misbehave(Fault::Slow(2s).ForPath("/v2/spaces/sp/files").ForHTTP("POST"));
  EXPECT_EQ(Call("upload_local_file", R"({"space_id":"sp","path":"f.bin"})", 4).text,
            "the upload outcome is unconfirmed: Quorbit did not answer within 1 minutes after the whole file was "
            "sent. Check the space for the file before uploading it again.");
  app.ClearFaults();
  // Here the app stops taking the body, so the big file can't have been sent in full. The outcome
  // is therefore certain, and the plain limit text is expected without the advice to check the
  // space.
  app.Misbehave(Fault::StopReading().ForPath("/v2/spaces/sp/files").ForHTTP("POST"));
  EXPECT_EQ(Call("upload_local_file", R"({"space_id":"sp","path":"big.bin"})", 5).text,
            "the transfer did not finish within 1 minutes");
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"big.bin", "f.bin"}));  // no part file left behind
}

// A folder that hangs when a download is to be saved, until released,
// whatever the transfer's context says. Each hanging call holds a pool
// thread, which the process's later tests need back: the test releases it
// on every way out.
class HangingFolder : public filetools::Folder {
 public:
  explicit HangingFolder(std::shared_ptr<filetools::Folder> real) : real_(std::move(real)) {}
  bool Located() const override { return real_->Located(); }
  Result<UploadSource> OpenUpload(const std::string& p) const override { return real_->OpenUpload(p); }
  std::string Path() const override { return real_->Path(); }
  // Ends with an error once released, so a stuck transfer finishes without saving anything.
  Result<std::unique_ptr<SavePart>> StartSave() const override {
    release.Wait();
    return Error::New("released");
  }
  bool Temporary() const override { return false; }
  // Mutable because StartSave is const but has to wait on it.
  mutable testing::Latch release;

 private:
  std::shared_ptr<filetools::Folder> real_;
};

TEST_F(FileToolsTest, AbandonsATransferStuckInTheFolderAfterTheGrace) {
  o.TransferTimeout = 300ms;
  o.FileGrace = 100ms;
  std::shared_ptr<HangingFolder> hanging;
  // Runs while the server starts, so hanging is null until then.
  o.wrapFolder = [&](std::shared_ptr<filetools::Folder> real) {
    hanging = std::make_shared<HangingFolder>(real);
    return hanging;
  };
  // Holds a reference to the pointer and not a copy, because the folder doesn't exist yet when
  // this is built. It is declared after hanging and so is destroyed first, while the pointer is
  // still valid.
  struct Release {
    std::shared_ptr<HangingFolder>& hanging;
    ~Release() {
      if (hanging) hanging->release.Open();
    }
  } release{hanging};
  app.AddFile("sp", "f", StoredFile{.bytes = "x"});
  Start();
  // Ids 3 to 6: four transfers, each answered after the limit and the grace although its thread is
  // still waiting in the folder.
  for (int id = 3; id < 7; ++id) {
    EXPECT_EQ(Call("download_file", R"({"space_id":"sp","file_id":"f"})", id).text,
              "the transfer did not finish within 1 minutes");
  }
  EXPECT_TRUE(Logged("download_file: the files folder does not answer; the transfer was abandoned"));
  // Four transfers are stuck in the folder: nothing new starts.
  EXPECT_EQ(Call("download_file", R"({"space_id":"sp","file_id":"f"})", 7).text,
            "the files folder " + folder->Path() +
                " does not answer: earlier transfers are still stuck in it. Restart this app.");
  // Released, the stuck transfers end, and none is left running at the
  // shutdown.
  hanging->release.Open();
  EXPECT_EQ(Finish(), 0);
}

TEST_F(FileToolsTest, ACancelledDownloadIsNeverAnsweredAndLeavesNoFile) {
  app.AddFile("sp", "f", StoredFile{.bytes = "x"});
  app.Misbehave(Fault::Stall(200, "first part").ForPath("/v2/spaces/sp/files/f/content"));
  Start();
  // Fed without waiting, since no reply to this call may ever come.
  in->Feed(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"download_file","arguments":{"space_id":"sp","file_id":"f"}}})"
           "\n");
  // The cancellation should hit a transfer under way, so wait until the content request has
  // reached the app.
  for (int i = 0; i < 1000 && Sent("/v2/spaces/sp/files/").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(Sent("/v2/spaces/sp/files/").empty()) << "the download never reached the app";
  in->Feed(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})" "\n");
  // The ping is fed after the cancellation, so its answer shows the server got past that line. A
  // wrongly sent reply to id 3 that came first would be returned here and fail the next check.
  std::string ping = Request(R"({"jsonrpc":"2.0","id":4,"method":"ping"})");
  EXPECT_NE(ping.find("\"id\":4"), std::string::npos);
  EXPECT_EQ(Finish(), 0);
  // Checked after the server has ended, when no late reply can follow.
  EXPECT_EQ(out->Text().find("\"id\":3"), std::string::npos);
  EXPECT_TRUE(Names(dir).empty());
}

TEST_F(FileToolsTest, ATransferStillRunningNearTheShutdownDeadlineFailsTheExit) {
  app.AddFile("sp", "f", StoredFile{.bytes = "x"});
  app.Misbehave(Fault::Stall(200, "first part").ForPath("/v2/spaces/sp/files/f/content"));
  // Short, so that the stalled download is still running when the deadline comes near.
  o.ShutdownDeadline = 1s;
  Start();
  in->Feed(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"download_file","arguments":{"space_id":"sp","file_id":"f"}}})"
           "\n");
  for (int i = 0; i < 1000 && Sent("/v2/spaces/sp/files/").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(Sent("/v2/spaces/sp/files/").empty()) << "the download never reached the app";
  // The same stalled download as in the cancel test, but nobody cancels it: the server has to give
  // it up, and its status says so.
  EXPECT_EQ(Finish(), 1);
  EXPECT_TRUE(Logged("shutdown: a file transfer is still running near the deadline"));
  EXPECT_TRUE(Names(dir).empty());
}

// Moves a test clock on by `step` before each read it passes on, in reads
// of at most 64 KiB, so that an upload takes as long as the test says.
class tickingReader : public ByteReader {
 public:
  tickingReader(std::unique_ptr<ByteReader> src, std::atomic<int64_t>& nanos, Duration step)
      : src_(std::move(src)), nanos_(nanos), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Moves before the read, also for the last one that finds the end. A 4 MiB file takes at least
    // 64 reads, so at 100 ms each the upload lasts 6.4 s on the test clock.
    nanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(step_).count();
    return src_->Read(buf, std::min<size_t>(n, 64 * 1024));
  }

 private:
  std::unique_ptr<ByteReader> src_;
  std::atomic<int64_t>& nanos_;
  Duration step_;
};

// Moves the test clock on by `step` for every 64 KiB (or part of it)
// written, so that a download takes as long as the test says however the
// body arrives.
class tickingPart : public SavePart {
 public:
  tickingPart(std::unique_ptr<SavePart> real, std::atomic<int64_t>& nanos, Duration step)
      : real_(std::move(real)), nanos_(nanos), step_(step) {}
  Error Write(const char* p, size_t n) override {
    // Rounds up: 1 byte counts as one piece, 65537 bytes as two, and 0 as none. A write of 1 MiB
    // is 16 pieces, or 1.6 s at a step of 100 ms.
    int64_t pieces = static_cast<int64_t>((n + 64 * 1024 - 1) / (64 * 1024));
    nanos_ += pieces * std::chrono::duration_cast<std::chrono::nanoseconds>(step_).count();
    return real_->Write(p, n);
  }
  Result<files::Saved> Publish(const Context& ctx, const std::string& name, std::string_view hidden) override {
    return real_->Publish(ctx, name, hidden);
  }
  void Discard() override { real_->Discard(); }

 private:
  std::unique_ptr<SavePart> real_;
  std::atomic<int64_t>& nanos_;
  Duration step_;
};

// The files folder with every transfer's disk work ticking the clock by
// what `step_ms` holds when the transfer starts.
class tickingFolder : public filetools::Folder {
 public:
  tickingFolder(std::shared_ptr<filetools::Folder> real, std::atomic<int64_t>& nanos, std::atomic<int64_t>& step_ms)
      : real_(std::move(real)), nanos_(nanos), step_ms_(step_ms) {}
  bool Located() const override { return real_->Located(); }
  Result<UploadSource> OpenUpload(const std::string& p) const override {
    Result<UploadSource> got = real_->OpenUpload(p);
    // The step is handed over by value, so a transfer keeps its pace even if the test sets another
    // one meanwhile.
    if (got.ok()) got->source = std::make_unique<tickingReader>(std::move(got->source), nanos_, step());
    return got;
  }
  std::string Path() const override { return real_->Path(); }
  Result<std::unique_ptr<SavePart>> StartSave() const override {
    Result<std::unique_ptr<SavePart>> got = real_->StartSave();
    if (!got.ok()) return got.error();
    return std::unique_ptr<SavePart>(std::make_unique<tickingPart>(std::move(*got), nanos_, step()));
  }
  bool Temporary() const override { return false; }

 private:
  Duration step() const { return std::chrono::milliseconds(step_ms_.load()); }
  std::shared_ptr<filetools::Folder> real_;
  std::atomic<int64_t>& nanos_;
  std::atomic<int64_t>& step_ms_;
};

TEST_F(FileToolsTest, ReportsProgressToAClientThatAsksAndOnlyThen) {
  // Larger than what a download writes at once or an upload reads ahead
  // (1 MiB each): both transfers move their bytes in several steps.
  const size_t size = size_t{4} << 20;
  std::string bytes(size, 'b');
  for (size_t i = 0; i < size; i += 7) bytes[i] = static_cast<char>('a' + i % 26);
  app.AddFile("sp", "f", StoredFile{.name = "data", .fileExt = "bin", .bytes = bytes});
  Put("up.bin", bytes);
  std::atomic<int64_t>& nanos = clock_nanos;
  std::atomic<int64_t>& step_ms = clock_step_ms;
  // Looking at this clock doesn't move it. Time passes only through the reads and writes of the
  // wrapped folder, so the machine's speed has no say in when a notification is due.
  o.progressClock = [&] { return TimePoint(std::chrono::nanoseconds(nanos.load())); };
  // Each case sets how far the clock moves per 64 KiB read or written.
  o.wrapFolder = [&](std::shared_ptr<filetools::Folder> real) {
    return std::make_shared<tickingFolder>(std::move(real), nanos, step_ms);
  };
  Start();

  struct Case {
    std::string name;
    std::string params;  // beside the tool's name
    int64_t step_ms;
    std::string token;  // raw; empty: no notification expected
    std::string verb;
  } cases[] = {
      {"download_file", R"("arguments":{"space_id":"sp","file_id":"f"},"_meta":{"progressToken":"d\u002d1"})", 100,
       R"("d\u002d1")", "downloaded"},
      {"upload_local_file", R"("arguments":{"space_id":"sp","path":"up.bin"},"_meta":{"progressToken":-12})", 100,
       "-12", "uploaded"},
      // No token, or a token of another type: no progress.
      {"download_file", R"("arguments":{"space_id":"sp","file_id":"f"})", 100, "", ""},
      {"upload_local_file", R"("arguments":{"space_id":"sp","path":"up.bin"},"_meta":{"progressToken":1.5})", 100,
       "", ""},
      // Done within the first interval.
      {"download_file", R"("arguments":{"space_id":"sp","file_id":"f"},"_meta":{"progressToken":3})", 0, "", ""},
      // Not a local tool: the relay adds nothing to what the app says.
      {"echo", R"("arguments":{"text":"hi"},"_meta":{"progressToken":4})", 100, "", ""},
  };
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.params);
    // Set before the call is fed, because the folder reads the step when the transfer opens its
    // file or part. A step of 0 keeps the clock still, and no notification falls due.
    step_ms = c.step_ms;
    std::string want_id = std::to_string(id);
    size_t before = out->Lines().size();
    in->Feed(R"({"jsonrpc":"2.0","id":)" + want_id + R"(,"method":"tools/call","params":{"name":")" + c.name +
             "\"," + c.params + "}}\n");
    std::vector<std::string> lines;
    for (int w = 0; w < 1500; ++w) {
      std::vector<std::string> all = out->Lines();
      lines.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
      if (!lines.empty() && lines.back().find("\"id\":" + want_id) != std::string::npos) break;
      out->WaitForLines(out->Lines().size() + 1, 0.01);
    }
    // Moved on before the checks, because the cases without a token leave the loop body early.
    ++id;
    ASSERT_FALSE(lines.empty());
    ToolReply reply = ParseReply(lines.back());
    ASSERT_NE(reply.line.find("\"id\":" + want_id), std::string::npos) << reply.line;
    EXPECT_FALSE(reply.isError) << reply.line;
    lines.pop_back();
    if (c.token.empty()) {
      // The part after << runs only when the check fails, so front() isn't called on an empty
      // list.
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    // Every line before the reply tells how far the transfer got: only
    // further each time, ending at the whole size.
    ASSERT_GE(lines.size(), 2u);
    // Below any real position, so a first notification at 0 bytes would be accepted.
    int64_t last = -1;
    for (const std::string& line : lines) {
      std::optional<ProgressNotice> n = ParseNotice(line);
      ASSERT_TRUE(n) << line;
      EXPECT_EQ(n->token, c.token);
      // Strictly greater: the same position may not be told twice.
      EXPECT_GT(n->progress, last);
      EXPECT_EQ(n->total, static_cast<int64_t>(size));
      last = n->progress;
    }
    EXPECT_EQ(last, static_cast<int64_t>(size));
    // 4194304 bytes are exactly 4 MiB, so the closing message shows the full size on both sides.
    EXPECT_EQ(ParseNotice(lines.back())->message, c.verb + " 4.0 MiB of 4.0 MiB");
  }
  EXPECT_EQ(out->Text().find(app.key()), std::string::npos);
  EXPECT_EQ(Finish(), 0);
}

// With the tier "small" the two tools aren't listed. A call by name is still passed to the app as
// an ordinary tools/call, and the server makes no file API request for it.
TEST_F(FileToolsTest, OtherTiersSendEveryToolCallToTheApp) {
  Start("small");
  std::string listing = Request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(listing.find("download_file"), std::string::npos);
  // The reply isn't looked at; what counts is where the call went.
  Call("download_file", R"({"space_id":"sp","file_id":"f"})");
  EXPECT_TRUE(Sent("/v2/").empty());
  bool forwarded = false;
  for (auto& r : app.Requests()) forwarded |= r.rpcMethod == "tools/call";
  EXPECT_TRUE(forwarded);
}

}  // namespace
}  // namespace qm::filetools
