// Faults end to end: the built program as a child process, the stand-in app
// misbehaving or going away, standard output closing or stalling, signals,
// a full disk, and links swapped in by a racing thread. After each: the
// right reply or none, the right exit status within the shutdown deadline,
// no partial file under a real name, no part file left, nothing read from
// outside the files folder.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include "testapp/test_app.h"
#include "tests/faults/relay_child.h"

namespace qm::faults {
namespace {

using namespace std::chrono_literals;
using testapp::Fault;
using testapp::StoredFile;
using testapp::TestApp;

// The relay's shutdown budget; its own default, which the command line
// does not change.
constexpr double kShutdownDeadline = 10;
// What the exit may take beyond the relay's own bound: the process ending,
// on a loaded machine or in a sanitizer build.
constexpr double kMargin = 2;
// How long to wait beyond any bound before a relay that does not end is
// killed, so that a failing case still reports what it saw.
constexpr double kSlack = 15;

const std::string kUnconfirmedCall =
    "Quorbit did not confirm the outcome of this call. It may or may not have been applied: check before retrying.";
const std::string kUnreachable = "Quorbit can't be reached: open Quorbit";
const std::string kUploadClosed =
    "the upload outcome is unconfirmed: the connection to Quorbit closed before it answered. Check the space for the "
    "file before uploading it again.";

std::string Request(int id, const std::string& method, const std::string& params = "") {
  std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + "\"";
  if (!params.empty()) line += ",\"params\":" + params;
  return line + "}";
}

std::string Echo(int id, const std::string& text = "hi") {
  return Request(id, "tools/call", R"({"name":"echo","arguments":{"text":")" + text + "\"}}");
}

std::string Tool(int id, const std::string& tool, const std::string& arguments) {
  return Request(id, "tools/call", R"({"name":")" + tool + R"(","arguments":)" + arguments + "}");
}

std::string Download(int id, const std::string& file, const std::string& space = "sp") {
  return Tool(id, "download_file", R"({"space_id":")" + space + R"(","file_id":")" + file + "\"}");
}

std::string Upload(int id, const std::string& path) {
  return Tool(id, "upload_local_file", R"({"space_id":"sp","path":")" + path + "\"}");
}

// One relay with its own app and folders.
struct World {
  TestApp app;
  std::unique_ptr<Scratch> scratch;
  std::unique_ptr<Relay> relay;

  // Starts the app, lays out the folders and starts the relay, which is
  // initialized when this returns true.
  bool Start(long fileSizeLimit = -1) {
    if (app.Start()) return false;
    scratch = std::make_unique<Scratch>(app.port());
    return scratch->ok() && StartRelay(fileSizeLimit);
  }
  bool StartRelay(long fileSizeLimit = -1) {
    RelayOptions o = FullTier(scratch->home(), app.key(), scratch->files());
    o.fileSizeLimit = fileSizeLimit;
    relay = std::make_unique<Relay>(std::move(o));
    if (!relay->started()) return false;
    relay->Send(Request(0, "initialize", R"({"protocolVersion":"2025-06-18"})"));
    std::optional<Line> r = relay->WaitFor("0");
    return r && r->result;
  }
  // Whether the app has seen a request whose path starts with `prefix`.
  bool Seen(const std::string& prefix, const std::string& method = "") {
    for (const testapp::Request& r : app.Requests()) {
      if (r.path.rfind(prefix, 0) == 0 && (method.empty() || r.method == method)) return true;
    }
    return false;
  }
  // Ends the input and expects the exit status within the deadline.
  void Finish(int want) {
    relay->CloseStdin();
    double took = 0;
    EXPECT_EQ(relay->Wait(kShutdownDeadline + kSlack, &took), want) << relay->Stderr();
    EXPECT_LT(took, kShutdownDeadline + kMargin);
    Clean();
  }
  // What must hold after any fault: no part file, no sanitizer report.
  void Clean() {
    EXPECT_TRUE(PartFiles(scratch->files()).empty());
    EXPECT_EQ(relay->Stderr().find("Sanitizer"), std::string::npos) << relay->Stderr();
  }
};

// The text of a reply that must be a tool error.
std::string ToolErrorText(const std::optional<Line>& l) {
  if (!l) return "<no reply>";
  if (!l->toolError) return "<not a tool error> " + l->raw;
  return l->text;
}

TEST(AppFaults, AStopMidReplyLeavesTheOutcomeUnconfirmed) {
  struct Case {
    std::string name;
    Fault fault;
    bool stopApp;  // stop the app once the reply has begun
    std::string method;
  } cases[] = {
      {"stall then stop, tool call", Fault::Stall(200, R"({"jsonrpc":"2.0","id":1,"res)").For("tools/call"), true,
       "tools/call"},
      {"stall then stop, tool list", Fault::Stall(200, R"({"jsonrpc")").For("tools/list"), true, "tools/list"},
      {"endless then stop", Fault::Endless().For("tools/call"), true, "tools/call"},
      {"close mid reply", Fault::CloseMidReply().For("tools/call"), false, "tools/call"},
      {"close after request", Fault::CloseAfterRequest().For("tools/list"), false, "tools/list"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    ASSERT_TRUE(w.Start());
    w.app.Misbehave(c.fault);
    w.relay->Send(c.method == "tools/call" ? Echo(1) : Request(1, c.method));
    if (c.stopApp) {
      ASSERT_TRUE(Eventually([&] {
        for (auto& r : w.app.Requests()) {
          if (r.rpcMethod == c.method) return true;
        }
        return false;
      }));
      w.app.Stop();
    }
    std::optional<Line> r = w.relay->WaitFor("1");
    ASSERT_TRUE(r);
    if (c.method == "tools/call") {
      EXPECT_EQ(ToolErrorText(r), kUnconfirmedCall);
    } else {
      EXPECT_EQ(r->code, -32603);
      EXPECT_EQ(r->message, "Quorbit did not answer this request.");
    }
    EXPECT_EQ(w.relay->LinesFor("1").size(), 1u);
    w.Finish(0);
  }
}

TEST(AppFaults, AnAppThatAnsweredThenVanishedIsUnreachableUntilItComesBack) {
  World w;
  ASSERT_TRUE(w.Start());
  w.app.AddFile("sp", "f", StoredFile{.bytes = "content"});
  Relay& relay = *w.relay;
  relay.Send(Echo(1));
  std::optional<Line> first = relay.WaitFor("1");
  ASSERT_TRUE(first && first->result && !first->toolError) << (first ? first->raw : "");

  w.app.Stop();
  relay.Send(Echo(2));
  std::optional<Line> gone = relay.WaitFor("2");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->code, -32001);
  EXPECT_EQ(gone->message, kUnreachable);
  relay.Send(Download(3, "f"));
  EXPECT_EQ(ToolErrorText(relay.WaitFor("3")), kUnreachable);
  relay.Send(Request(4, "tools/list"));
  std::optional<Line> list = relay.WaitFor("4");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->code, -32001);

  // Back on another port: the session is renewed, the first tool call is
  // told so and not run, and the next one runs.
  ASSERT_FALSE(w.app.Restart());
  ASSERT_TRUE(w.scratch->SetPort(w.app.port()));
  std::optional<Line> back;
  int id = 10;
  ASSERT_TRUE(Eventually(
      [&] {
        relay.Send(Echo(++id));
        back = relay.WaitFor(std::to_string(id));
        return back && back->result && !back->toolError;
      },
      60))
      << (back ? back->raw : "<none>");
  relay.Send(Download(100, "f"));
  std::optional<Line> saved = relay.WaitFor("100");
  ASSERT_TRUE(saved && saved->result && !saved->toolError) << (saved ? saved->raw : "");
  EXPECT_EQ(ReadFile(w.scratch->files() + "/f"), "content");
  w.Finish(0);
}

// The app forgets the session; a request that is no tool call sets off the
// renewal and is answered in the new session. The next tool call is still
// told that the session expired, and does not reach the app; the one after
// it runs.
TEST(SessionFaults, AToolCallAfterARenewalByAnotherRequestGetsTheExpiryNotice) {
  const std::string expired =
      "The Quorbit session expired and a new one was started. Anything remembered from earlier calls is gone: "
      "re-read your targets, then call again. This call did not run.";
  for (const std::string method : {"ping", "tools/list"}) {
    SCOPED_TRACE(method);
    World w;
    ASSERT_TRUE(w.Start());
    Relay& relay = *w.relay;
    w.app.ForgetSessions();
    relay.Send(Request(1, method));
    std::optional<Line> renewed = relay.WaitFor("1");
    ASSERT_TRUE(renewed && renewed->result && !renewed->toolError) << (renewed ? renewed->raw : "<none>");
    EXPECT_TRUE(relay.WaitForLog("quorbit-mcp: session renewed\n")) << relay.Stderr();

    relay.Send(Echo(2));
    EXPECT_EQ(ToolErrorText(relay.WaitFor("2")), expired);
    relay.Send(Echo(3, "after"));
    std::optional<Line> ran = relay.WaitFor("3");
    ASSERT_TRUE(ran && ran->result && !ran->toolError) << (ran ? ran->raw : "<none>");
    EXPECT_EQ(ran->text, "after");

    std::vector<std::string> calls;
    for (const testapp::Request& r : w.app.Requests()) {
      if (r.rpcMethod == "tools/call") calls.push_back(r.rpcID);
    }
    EXPECT_EQ(calls, std::vector<std::string>{"3"});
    w.Finish(0);
  }
}

TEST(AppFaults, AStopMidDownloadKeepsNothing) {
  struct Case {
    std::string name;
    std::optional<Fault> fault;
    uint64_t size;
  } cases[] = {
      {"stalled body", Fault::Stall(200, std::string(65536, 'x')).ForPath("/v2/spaces/sp/files/"), 1000},
      {"streaming body", std::nullopt, uint64_t{1} << 30},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    ASSERT_TRUE(w.Start());
    w.app.AddFile("sp", "f", StoredFile{.name = "big", .fileExt = "bin", .generatedSize = c.size});
    if (c.fault) w.app.Misbehave(*c.fault);
    w.relay->Send(Download(1, "f"));
    // The part file exists and has bytes in it: the download is under way.
    ASSERT_TRUE(Eventually([&] {
      for (const std::string& p : PartFiles(w.scratch->files())) {
        struct stat st;
        if (::stat((w.scratch->files() + "/" + p).c_str(), &st) == 0 && st.st_size >= 65536) return true;
      }
      return false;
    }));
    w.app.Stop();
    EXPECT_EQ(ToolErrorText(w.relay->WaitFor("1")), "the file could not be transferred");
    EXPECT_TRUE(Names(w.scratch->files()).empty());
    w.Finish(0);
  }
}

TEST(AppFaults, AStopMidUploadLeavesTheOutcomeUnconfirmed) {
  struct Case {
    std::string name;
    Fault fault;
    bool BodyRead;  // the app read the whole body before it stopped
  } cases[] = {
      {"body not read", Fault::StopReading().ForPath("/v2/spaces/sp/files").ForHTTP("POST"), false},
      {"body read, no answer", Fault::Slow(600s).ForPath("/v2/spaces/sp/files").ForHTTP("POST"), true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    ASSERT_TRUE(w.Start());
    ASSERT_TRUE(WriteFile(w.scratch->files() + "/big.bin", std::string(size_t{32} << 20, 'u')));
    w.app.Misbehave(c.fault);
    w.relay->Send(Upload(1, "big.bin"));
    if (c.BodyRead) {
      ASSERT_TRUE(Eventually([&] { return !w.app.Uploads().empty(); }));
    } else {
      ASSERT_TRUE(Eventually([&] { return w.Seen("/v2/spaces/sp/files", "POST"); }));
    }
    w.app.Stop();
    EXPECT_EQ(ToolErrorText(w.relay->WaitFor("1")), kUploadClosed);
    EXPECT_EQ(Names(w.scratch->files()), std::vector<std::string>{"big.bin"});
    w.Finish(0);
  }
}

TEST(StdoutFaults, StdoutClosedMidWriteEndsWithStatus1) {
  World w;
  ASSERT_TRUE(w.Start());
  w.app.Misbehave(Fault::Big(size_t{8} << 20).For("tools/call"));
  w.relay->StopReading();
  w.relay->Send(Echo(1));
  // The pipe is full: the writer is inside its write.
  ASSERT_TRUE(Eventually([&] { return w.relay->StdoutPending() >= 32768; }));
  w.relay->CloseStdout();
  double took = 0;
  EXPECT_EQ(w.relay->Wait(kShutdownDeadline + kSlack, &took), 1);
  EXPECT_LT(took, kShutdownDeadline + kMargin);
  EXPECT_NE(w.relay->Stderr().find("quorbit-mcp: shutdown: stdout is closed or stalled"), std::string::npos)
      << w.relay->Stderr();
  w.Clean();
}

TEST(StdoutFaults, StdoutThatStopsReadingIsFoundStalledAndEndsWithStatus1) {
  World w;
  ASSERT_TRUE(w.Start());
  w.app.Misbehave(Fault::Big(size_t{8} << 20).For("tools/call"));
  w.relay->StopReading();
  w.relay->Send(Echo(1));
  ASSERT_TRUE(Eventually([&] { return w.relay->StdoutPending() >= 32768; }));
  // Requests go on arriving while the output hangs.
  for (int id = 2; id < 6; ++id) w.relay->Send(Echo(id));
  // A write hanging for the stall time (30 s) is noticed at the next check
  // (every 7.5 s), then the shutdown has its deadline.
  constexpr double kStall = 30 + 7.5;
  double took = 0;
  EXPECT_EQ(w.relay->Wait(kStall + kShutdownDeadline + kSlack, &took), 1);
  EXPECT_LT(took, kStall + kShutdownDeadline + kMargin);
  EXPECT_NE(w.relay->Stderr().find("quorbit-mcp: shutdown: stdout is closed or stalled"), std::string::npos)
      << w.relay->Stderr();
  w.Clean();
}

TEST(StdoutFaults, EndingWhileStdoutHangsKeepsTheDeadline) {
  struct Case {
    std::string name;
    std::function<void(Relay&)> end;
    int status;
    std::string log;
  } cases[] = {
      {"SIGTERM", [](Relay& r) { r.Signal(SIGTERM); }, 0, "quorbit-mcp: shutdown: signal"},
      // The reply in hand can never be written: the flush gives up at the
      // deadline.
      {"end of input", [](Relay& r) { r.CloseStdin(); }, 1, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    ASSERT_TRUE(w.Start());
    w.app.Misbehave(Fault::Big(size_t{8} << 20).For("tools/call"));
    w.relay->StopReading();
    w.relay->Send(Echo(1));
    ASSERT_TRUE(Eventually([&] { return w.relay->StdoutPending() >= 32768; }));
    w.relay->Send(Request(2, "tools/list"));
    ASSERT_TRUE(Eventually([&] { return w.app.Requests().size() >= 3; }));
    c.end(*w.relay);
    double took = 0;
    EXPECT_EQ(w.relay->Wait(kShutdownDeadline + kSlack, &took), c.status);
    EXPECT_LT(took, kShutdownDeadline + kMargin);
    if (!c.log.empty()) {
      EXPECT_NE(w.relay->Stderr().find(c.log), std::string::npos) << w.relay->Stderr();
    }
    w.Clean();
  }
}

TEST(AppFaults, AStopMidInitializeIsAnsweredAndInitializeCanBeSentAgain) {
  World w;
  ASSERT_FALSE(w.app.Start());
  w.scratch = std::make_unique<Scratch>(w.app.port());
  ASSERT_TRUE(w.scratch->ok());
  w.relay = std::make_unique<Relay>(FullTier(w.scratch->home(), w.app.key(), w.scratch->files()));
  ASSERT_TRUE(w.relay->started());
  Relay& relay = *w.relay;
  const std::string init = R"({"protocolVersion":"2025-06-18"})";
  w.app.Misbehave(Fault::Stall(200, R"({"jsonrpc":"2.0","id":1,"result":{"protocolVe)").For("initialize"));
  relay.Send(Request(1, "initialize", init));
  ASSERT_TRUE(Eventually([&] { return w.Seen("/mcp/full"); }));
  // initialize cannot be cancelled: the cancellation changes nothing.
  relay.Send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  w.app.Stop();
  std::optional<Line> r = relay.WaitFor("1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, -32603) << r->raw;
  relay.Send(Request(2, "tools/list"));
  std::optional<Line> early = relay.WaitFor("2");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->code, -32002) << early->raw;

  ASSERT_FALSE(w.app.Restart());
  ASSERT_TRUE(w.scratch->SetPort(w.app.port()));
  std::optional<Line> again;
  int id = 10;
  ASSERT_TRUE(Eventually(
      [&] {
        relay.Send(Request(++id, "initialize", init));
        again = relay.WaitFor(std::to_string(id));
        return again && again->result;
      },
      60));
  relay.Send(Echo(100));
  std::optional<Line> echo = relay.WaitFor("100");
  ASSERT_TRUE(echo && echo->result && !echo->toolError) << (echo ? echo->raw : "");
  w.Finish(0);
}

TEST(InputFaults, StdinClosedWithRequestsRunning) {
  struct Case {
    std::string name;
    std::vector<Fault> faults;
    std::vector<std::string> lines;  // ids 1, 2, ...
    int status;
    std::vector<bool> answered;  // by id
    std::string log;
  } cases[] = {
      {"slow requests finish",
       {Fault::Slow(2s).For("tools/call").Times(3)},
       {Echo(1), Echo(2), Echo(3)},
       0,
       {true, true, true},
       ""},
      {"a request hangs past the deadline",
       {Fault::Stall(200, "{").For("tools/call")},
       {Echo(1), Request(2, "tools/list")},
       1,
       {false, true},
       "quorbit-mcp: shutdown: requests still running at the deadline"},
      {"every worker hangs past the deadline",
       {Fault::Stall(200, "{").For("tools/call").Times(4)},
       {Echo(1), Echo(2), Echo(3), Echo(4)},
       1,
       {false, false, false, false},
       "quorbit-mcp: shutdown: requests still running at the deadline"},
      {"the app hangs on the end of the session",
       {Fault::Stall(200, "").ForHTTP("DELETE")},
       {Echo(1)},
       0,
       {true},
       ""},
      {"a download hangs past the near-deadline point",
       {Fault::Stall(200, std::string(4096, 'd')).ForPath("/v2/spaces/sp/files/")},
       {Download(1, "f")},
       1,
       {false},
       "quorbit-mcp: shutdown: a file transfer is still running near the deadline"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    ASSERT_TRUE(w.Start());
    w.app.AddFile("sp", "f", StoredFile{.bytes = "x"});
    for (Fault& f : c.faults) w.app.Misbehave(f);
    for (const std::string& l : c.lines) w.relay->Send(l);
    // Every request is with the app before the input ends.
    ASSERT_TRUE(Eventually([&] { return w.app.Requests().size() >= 1 + c.lines.size(); }));
    w.Finish(c.status);
    for (size_t i = 0; i < c.answered.size(); ++i) {
      EXPECT_EQ(w.relay->LinesFor(std::to_string(i + 1)).size(), c.answered[i] ? 1u : 0u) << "id " << i + 1;
    }
    if (!c.log.empty()) {
      EXPECT_NE(w.relay->Stderr().find(c.log), std::string::npos) << w.relay->Stderr();
    }
    EXPECT_EQ(Names(w.scratch->files()), std::vector<std::string>{});
  }
}

TEST(SignalFaults, SigtermDuringATransferEndsWithStatus0AndKeepsNothing) {
  struct Case {
    std::string name;
    Fault fault;
    std::string line;
    std::string seenPath, seenMethod;
  } cases[] = {
      {"download", Fault::Stall(200, std::string(65536, 'd')).ForPath("/v2/spaces/sp/files/"), Download(1, "f"),
       "/v2/spaces/sp/files/f/content", "GET"},
      {"upload", Fault::StopReading().ForPath("/v2/spaces/sp/files").ForHTTP("POST"), Upload(1, "big.bin"),
       "/v2/spaces/sp/files", "POST"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    ASSERT_TRUE(w.Start());
    w.app.AddFile("sp", "f", StoredFile{.bytes = "x"});
    ASSERT_TRUE(WriteFile(w.scratch->files() + "/big.bin", std::string(size_t{32} << 20, 'u')));
    w.app.Misbehave(c.fault);
    w.relay->Send(c.line);
    ASSERT_TRUE(Eventually([&] { return w.Seen(c.seenPath, c.seenMethod); }));
    if (c.seenMethod == "GET") {
      ASSERT_TRUE(Eventually([&] { return !PartFiles(w.scratch->files()).empty(); }));
    }
    w.relay->Signal(SIGTERM);
    double took = 0;
    EXPECT_EQ(w.relay->Wait(kShutdownDeadline + kSlack, &took), 0);
    EXPECT_LT(took, kShutdownDeadline + kMargin);
    EXPECT_NE(w.relay->Stderr().find("quorbit-mcp: shutdown: signal"), std::string::npos) << w.relay->Stderr();
    EXPECT_TRUE(w.relay->LinesFor("1").empty());
    EXPECT_EQ(Names(w.scratch->files()), std::vector<std::string>{"big.bin"});
    for (const testapp::Upload& u : w.app.Uploads()) EXPECT_FALSE(u.complete);
    w.Clean();
  }
}

// A small file system mounted over a folder for the length of a test, or
// nothing where mounting is not allowed.
class SmallMount {
 public:
  SmallMount(const std::string& dir, size_t bytes) : dir_(dir) {
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
  }
  ~SmallMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(DiskFaults, AFullDiskDuringADownloadKeepsNothingAndFreesTheSpace) {
  World w;
  ASSERT_FALSE(w.app.Start());
  w.scratch = std::make_unique<Scratch>(w.app.port());
  ASSERT_TRUE(w.scratch->ok());
  // A 1 MiB file system over the files folder where this runs with the
  // right to mount (as root); elsewhere a 1 MiB limit on the size of files
  // the relay writes, which fails a write the same way.
  SmallMount disk(w.scratch->files(), size_t{1} << 20);
  if (!disk.mounted()) std::cerr << "no tmpfs mount allowed: a file size limit stands in for the full disk\n";
  ASSERT_TRUE(w.StartRelay(disk.mounted() ? -1 : long{1} << 20));
  w.app.AddFile("sp", "big", StoredFile{.name = "big", .fileExt = "bin", .generatedSize = uint64_t{4} << 20});
  w.app.AddFile("sp", "small", StoredFile{.name = "small", .fileExt = "txt", .bytes = std::string(700000, 's')});

  w.relay->Send(Download(1, "big"));
  EXPECT_EQ(ToolErrorText(w.relay->WaitFor("1")), "the file could not be transferred");
  EXPECT_TRUE(Names(w.scratch->files()).empty());
  EXPECT_TRUE(w.relay->WaitForLog("download_file: ")) << w.relay->Stderr();

  // The part file's space was given back: downloads that fit only one at a
  // time succeed.
  for (int id : {2, 3}) {
    w.relay->Send(Download(id, "small"));
    std::optional<Line> ok = w.relay->WaitFor(std::to_string(id));
    ASSERT_TRUE(ok && ok->result && !ok->toolError) << (ok ? ok->raw : "");
    ASSERT_EQ(::unlink((w.scratch->files() + "/small.txt").c_str()), 0);
  }
  w.Finish(0);
}

// Swaps a name for a link, or a link for a name, until stopped.
class Racer {
 public:
  explicit Racer(std::function<void(int round)> step) {
    thread_ = std::thread([this, step = std::move(step)] {
      for (int round = 0; !stop_.load(); ++round) {
        step(round);
        rounds_.fetch_add(1);
      }
    });
  }
  ~Racer() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int rounds() const { return rounds_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

TEST(LinkRaces, TheEndpointFileSwappedForLinksNeverLeadsToAnotherPort) {
  World w;
  ASSERT_TRUE(w.Start());
  w.app.AddFile("sp", "f", StoredFile{.bytes = "content"});
  ASSERT_TRUE(WriteFile(w.scratch->files() + "/up.txt", "upload me"));
  // A listener the endpoint must never lead to, with the same key.
  TestApp decoy;
  ASSERT_FALSE(decoy.Start());
  decoy.AddFile("sp", "f", StoredFile{.bytes = "decoy"});
  Scratch lure(decoy.port());  // a home whose endpoint file names the decoy
  ASSERT_TRUE(lure.ok());
  const std::string real = w.scratch->endpointFile();
  const std::string folder = w.scratch->endpointFolder();
  const std::string saved = w.scratch->home() + "/.quorbit/saved.json";
  const std::string savedFolder = w.scratch->home() + "/.quorbit/ai-connect.saved";

  Racer racer([&](int round) {
    switch (round % 3) {
      case 0:  // the file becomes a symbolic link to the lure's file
        if (::rename(real.c_str(), saved.c_str()) == 0) {
          (void)::symlink(lure.endpointFile().c_str(), real.c_str());
          std::this_thread::sleep_for(1ms);
          ::unlink(real.c_str());
          ::rename(saved.c_str(), real.c_str());
        }
        break;
      case 1:  // the file becomes a second hard link of a file naming the decoy
        if (::rename(real.c_str(), saved.c_str()) == 0) {
          (void)::link(lure.endpointFile().c_str(), real.c_str());
          std::this_thread::sleep_for(1ms);
          ::unlink(real.c_str());
          ::rename(saved.c_str(), real.c_str());
        }
        break;
      case 2:  // the folder becomes a symbolic link to the lure's folder
        if (::rename(folder.c_str(), savedFolder.c_str()) == 0) {
          (void)::symlink(lure.endpointFolder().c_str(), folder.c_str());
          std::this_thread::sleep_for(1ms);
          ::unlink(folder.c_str());
          ::rename(savedFolder.c_str(), folder.c_str());
        }
        break;
    }
    std::this_thread::sleep_for(15ms);
  });
  // Downloads and uploads read the endpoint again for every request to the
  // app; echo calls re-read it after a failed connection.
  // A round of requests for each round of swaps. After a failed read the
  // relay waits a second before it reads again; in between it refuses at
  // once.
  int sent = 0;
  for (int seen = 0; seen < 150; seen = racer.rounds()) {
    w.relay->Send(Download(++sent, "f"));
    w.relay->Send(Upload(++sent, "up.txt"));
    w.relay->Send(Echo(++sent));
    ASSERT_TRUE(w.relay->WaitFor(std::to_string(sent), 60));
    ASSERT_TRUE(Eventually([&] { return racer.rounds() > seen; }));
  }
  racer.Stop();
  ASSERT_TRUE(w.relay->WaitForLines(1 + sent, 60));
  // With the file back in place the app is found again.
  std::optional<Line> back;
  ASSERT_TRUE(Eventually([&] {
    w.relay->Send(Echo(++sent));
    back = w.relay->WaitFor(std::to_string(sent));
    return back && back->result;
  }));
  int refused = 0;
  for (int id = 1; id <= sent; ++id) {
    std::vector<Line> got = w.relay->LinesFor(std::to_string(id));
    ASSERT_EQ(got.size(), 1u) << "id " << id;
    EXPECT_TRUE(got[0].result || got[0].code == -32001) << got[0].raw;
    refused += got[0].code == -32001 || got[0].text == kUnreachable;
    EXPECT_EQ(got[0].raw.find("decoy"), std::string::npos);
    EXPECT_EQ(got[0].raw.find("moved to another port"), std::string::npos) << got[0].raw;
  }
  std::cout << sent << " requests during " << racer.rounds() << " swaps, " << refused << " found Quorbit unreachable\n";
  // Some reads met a swapped file or folder: the race was run, not missed.
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(decoy.Requests().empty());
  for (const std::string& n : Names(w.scratch->files())) {
    if (n != "up.txt") {
      EXPECT_EQ(ReadFile(w.scratch->files() + "/" + n), "content") << n;
    }
  }
  w.Finish(0);
}

TEST(LinkRaces, TheFilesFolderOrAFileInItSwappedForLinksNeverReadsOutside) {
  struct Case {
    std::string name;
    bool swapFolder;  // else: the upload source is swapped
  } cases[] = {{"folder", true}, {"file", false}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    ASSERT_TRUE(w.Start());
    w.app.AddFile("sp", "f", StoredFile{.name = "down", .fileExt = "txt", .bytes = "downloaded"});
    const std::string files = w.scratch->files();
    const std::string moved = w.scratch->root() + "/files.moved";
    const std::string outside = w.scratch->outside();
    ASSERT_TRUE(WriteFile(files + "/up.txt", "inside"));
    ASSERT_TRUE(WriteFile(outside + "/up.txt", "SECRET outside"));
    ASSERT_TRUE(WriteFile(outside + "/secret.txt", "SECRET outside"));
    const std::string kept = files + "/up.kept";
    Racer racer([&](int) {
      if (c.swapFolder) {
        if (::rename(files.c_str(), moved.c_str()) == 0) {
          (void)::symlink(outside.c_str(), files.c_str());
          std::this_thread::sleep_for(2ms);
          ::unlink(files.c_str());
          ::rename(moved.c_str(), files.c_str());
        }
      } else if (::rename((files + "/up.txt").c_str(), kept.c_str()) == 0) {
        (void)::symlink((outside + "/secret.txt").c_str(), (files + "/up.txt").c_str());
        std::this_thread::sleep_for(2ms);
        ::rename(kept.c_str(), (files + "/up.txt").c_str());
      }
      std::this_thread::sleep_for(3ms);
    });
    int sent = 0;
    for (int seen = 0; seen < 100; seen = racer.rounds()) {
      w.relay->Send(Upload(++sent, "up.txt"));
      w.relay->Send(Download(++sent, "f"));
      ASSERT_TRUE(w.relay->WaitFor(std::to_string(sent), 60));
      ASSERT_TRUE(Eventually([&] { return racer.rounds() > seen; }));
    }
    racer.Stop();
    ASSERT_TRUE(w.relay->WaitForLines(1 + sent, 60));
    int refused = 0;
    for (int id = 1; id <= sent; ++id) {
      std::vector<Line> got = w.relay->LinesFor(std::to_string(id));
      ASSERT_EQ(got.size(), 1u) << "id " << id;
      EXPECT_TRUE(got[0].result) << got[0].raw;
      EXPECT_EQ(got[0].raw.find("SECRET"), std::string::npos);
      refused += got[0].toolError;
    }
    std::cout << sent << " requests during " << racer.rounds() << " swaps, " << refused << " refused\n";
    // Some transfers met the swapped folder or file: the race was run.
    EXPECT_GT(refused, 0);
    for (const testapp::Upload& u : w.app.Uploads()) EXPECT_EQ(u.bytes, "inside");
    EXPECT_GT(w.app.Uploads().size(), 0u);
    // Downloads landed in the folder that was opened, never outside it.
    EXPECT_EQ(Names(outside), (std::vector<std::string>{"secret.txt", "up.txt"}));
    for (const std::string& n : Names(files)) {
      if (n != "up.txt") {
        EXPECT_EQ(ReadFile(files + "/" + n), "downloaded") << n;
      }
    }
    EXPECT_EQ(ReadFile(outside + "/up.txt"), "SECRET outside");
    w.Finish(0);
  }
}

}  // namespace
}  // namespace qm::faults
