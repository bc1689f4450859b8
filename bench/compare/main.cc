// qm_compare: the side-by-side benchmark behind `make bench`.
//
// One test app in this process serves the MCP endpoint and the REST file
// API on 127.0.0.1. Each contender is started the way an assistant app
// starts an MCP server (a child process with pipes, the key in its
// environment or arguments as its usage text says) and asked the same
// requests over standard input and output; the baseline sends them
// straight to the app with libcurl, a new connection per request as the
// relay does. Every run measures every contender, in an order that turns
// from run to run, and each figure is shown as the median over the runs,
// their min and max, and its ratio to the baseline of the same run.
//
//   qm_compare --program build-release/quorbit-mcp --bridges bench/bridges/node_modules
//              [--runs 5] [--requests 300] [--file-runs 3] [--no-files]
//              [--only quorbit-mcp,one-thread-relay,...] [--big-limit SECONDS]
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "compare/direct.h"
#include "compare/figures.h"
#include "compare/one_thread_relay.h"
#include "relay_process.h"
#include "stdio_child.h"
#include "testapp/pattern.h"
#include "testapp/test_app.h"

namespace {

using namespace std::chrono_literals;
using qm::bench::AppAddress;
using qm::bench::Clock;
using qm::bench::Figure;
using qm::bench::StdioChild;
using qm::testapp::Fault;
using qm::testapp::TestApp;

// These names are the column headings, the keys into figures_ and the words --only is compared
// with. The two bridge names are also the file names looked up in the .bin folder, so changing one
// changes which program is started.
constexpr const char* kDirect = "direct HTTP";
constexpr const char* kRelay = "quorbit-mcp";
constexpr const char* kMcpRemote = "mcp-remote";
constexpr const char* kSupergateway = "supergateway";
// Runs only when --only names it: the work of relaying on one thread, as a
// floor for what the relay's division into threads costs.
constexpr const char* kOneThread = "one-thread-relay";
constexpr size_t kMiB = size_t{1} << 20;
// Size of the file the test app generates, and the exact size that downloads and uploads are
// checked against.
constexpr uint64_t kFileSize = uint64_t{1} << 30;
// Calls made before the round trips are timed. The label of the idle memory row says 20 calls, so
// the two have to change together.
constexpr int kWarmUp = 20;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Voluntary plus involuntary context switches of the calling thread.
long ThreadSwitches() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// CPU seconds used so far by the calling thread alone. As with ThreadSwitches, both readings of a
// pair must be taken on the thread that does the work.
double ThreadCPU() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A file that cannot be opened gives an empty string, which callers such as Machine and
// PackageVersion turn into a placeholder.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The first three fields of /proc/loadavg.
std::string LoadAverage() {
  std::istringstream in(ReadFile("/proc/loadavg"));
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// What a program prints on its standard output, first line only.
std::string FirstLineOf(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    // out stays empty when the command cannot be started or prints nothing.
    if (std::fgets(buf, sizeof buf, p)) out = buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Each Comparison gets a new key. Its letters, digits and hyphen need no escaping in a header, an
// environment variable or an argument.
std::string RandomKey() {
  std::random_device rd;
  std::string key = "bench-";
  const char* hex = "0123456789abcdef";
  for (int i = 0; i < 40; ++i) key += hex[rd() % 16];
  return key;
}

// Uses id 0, while id_ starts at 1 and only grows, so the initialize reply cannot be confused with
// that of a later call. The protocol version is the one direct.cc repeats in its header.
std::string InitializeLine() {
  return R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
         R"("capabilities":{},"clientInfo":{"name":"qm-compare","version":"1"}}})";
}
constexpr const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The text argument is what IsEchoReply looks for in the answer, so the two belong together.
std::string EchoLine(long id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"echo","arguments":{"text":"bench"}}})";
}

// The arguments are pasted in as they are, so they must already be a complete JSON object, and the
// tool name must need no escaping.
std::string ToolLine(long id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

// The same call asking to be told its progress.
std::string ToolLineAskingProgress(long id, const std::string& tool, const std::string& arguments) {
  // The token is built from the request id, so it differs from call to call.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + R"(,"_meta":{"progressToken":"bench-)" + std::to_string(id) + R"("}}})";
}

// The raw value of "id" in a reply line, found the way a reader that knows
// replies carry it near the front or the end would find it.
bool HasID(std::string_view text, long id) {
  std::string want = "\"id\":" + std::to_string(id);
  size_t at = text.find(want);
  while (at != std::string_view::npos) {
    // A following digit means a longer number: looking for id 1, the text "id":12 matches up to
    // the 2 and is passed over. At the end of the text a comma stands in for the next character,
    // so an id that closes the text counts as found.
    char next = at + want.size() < text.size() ? text[at + want.size()] : ',';
    if (next < '0' || next > '9') return true;
    at = text.find(want, at + 1);
  }
  return false;
}

// Three plain searches instead of a JSON parse, which keeps the bench's own share of a timed round
// trip small. The quoted word is the echoed argument.
bool IsEchoReply(std::string_view line, long id) {
  return HasID(line, id) && line.find("\"result\"") != std::string_view::npos &&
         line.find("\"bench\"") != std::string_view::npos;
}

// Writes a new file readable by its owner only.
bool WritePrivate(const std::string& file, const std::string& text) {
  // O_EXCL makes this fail if the file already exists, so the 0600 mode holds from the moment the
  // file appears.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure; it is not continued.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A folder for 1 GiB files: on tmpfs when it has room, so the disk does not
// set the pace.
std::string FilesFolder() {
  std::string base = "/tmp";
  struct statvfs s{};
  // Shared memory is chosen only with more than 3 GiB available there, three times the size of one
  // file. Otherwise the folder goes under /tmp.
  if (::statvfs("/dev/shm", &s) == 0 && static_cast<uint64_t>(s.f_bavail) * s.f_frsize > 3 * kFileSize) base = "/dev/shm";
  std::string tmpl = base + "/qm-compare-files-XXXXXX";
  // mkdtemp replaces the six X characters inside the string itself, so tmpl holds the real name
  // afterwards. An empty result tells RunFiles that there is no folder.
  if (!::mkdtemp(tmpl.data())) return "";
  return tmpl;
}

// Removes the contents but keeps the folder. RunFiles finds a download by its size alone, so a 1
// GiB file left over from the previous transfer would be taken for the new one.
void EmptyFolder(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(e.path(), ec);
}

// main accepts only numbers above zero for these counts. The code below relies on that when it
// divides by requests and when it takes percentiles of the round trips.
struct Options {
  std::string program;
  std::string bridges;
  int runs = 5;
  int requests = 300;
  int fileRuns = 3;
  bool files = true;
  // An empty list means no selection: the usual contenders run, without the one-thread relay.
  std::vector<std::string> only;
  int bigLimit = 120;  // seconds for one big reply
};

// A stdio contender and how it is started.
struct Contender {
  std::string name;
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // A contender with a reason here stays in the table, but is skipped when the runs are made.
  std::string unavailable;  // set: every figure is n/a for this reason
  bool direct = false;      // the baseline: libcurl in this process
  bool smallOnly = false;   // runs the small requests, not the big replies
};

// Row ids of the table.
namespace row {
// Keys into figures_. A row also needs an entry in Report's list to be shown, and belongs in the
// failure lists of the methods that fill it, or a failed run leaves it without a reason.
const std::string init = "init", rttMedian = "rtt_median", rttP99 = "rtt_p99", added = "added", four = "four",
                  r8 = "r8", r100 = "r100", download = "download", upload = "upload",
                  downloadProgress = "download_progress", uploadProgress = "upload_progress", memIdle = "mem_idle",
                  memSmall = "mem_small", mem8 = "mem_r8", mem100 = "mem_r100", memDownload = "mem_download",
                  memUpload = "mem_upload", cpu = "cpu", switches = "switches", cpuFour = "cpu_four",
                  switchesFour = "switches_four";
}

TestApp::Options AppOptions(const std::string& key) {
  TestApp::Options o;
  o.key = key;
  return o;
}

// Measures the contenders against one test app and gathers the results in figures_, keyed by row
// and contender. Run drives it: it starts the app, lays out the home folder, builds the
// contenders, repeats RunDirect and RunStdio in turning order, derives the added latency, runs the
// file tools, and finally prints Report, which ends with Targets. The measuring methods return no
// values; they add to a Figure or record why there is none.
class Comparison {
 public:
  // Members are initialised in the order they are declared, so key_ has to stay ahead of app_,
  // whose options need it.
  explicit Comparison(Options o) : o_(std::move(o)), key_(RandomKey()), app_(AppOptions(key_)) {}

  int Run();

 private:
  // Creates an empty figure on first use, which Cell prints as n/a (no runs). References stay
  // valid while others are added, because std::map does not move its elements.
  Figure& F(const std::string& rowID, const std::string& contender) { return figures_[rowID][contender]; }
  // Fail keeps the first reason, so a broad call after a specific one does no harm. A reason is
  // never cleared: one bad run makes the figure n/a for the whole comparison.
  void FailAll(const std::string& contender, const std::vector<std::string>& rows, const std::string& reason) {
    for (const std::string& r : rows) F(r, contender).Fail(reason);
  }
  std::string Log(const StdioChild& c) {
    // The line breaks become blanks so that the log excerpt fits on one line of the progress
    // output.
    std::string log = c.Log(300);
    for (char& ch : log) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    // The relay and the bridges never print the key; the check keeps a
    // mistake from putting it on screen.
    if (log.find(key_) != std::string::npos) return "(log withheld)";
    return log;
  }

  std::vector<Contender> Contenders();
  void RunDirect(int run);
  void RunStdio(const Contender& c, int run);
  void RunFiles(int run);
  bool BigReply(StdioChild& child, const std::string& name, size_t size, long id, int run, const std::string& rateRow,
                const std::string& memRow);
  std::string Report(const std::vector<Contender>& cs, double elapsed, const std::string& loadBefore);
  std::string Targets();

  Options o_;
  std::string key_;
  TestApp app_;
  // Created in Run and not in the constructor, because it needs the port of the started app.
  std::unique_ptr<qm::bench::PrivateHome> home_;
  // Path of this executable, which is started again as the libcurl stdio client or the one-thread
  // relay.
  std::string self_;
  // Row id, then contender name, then the figure.
  std::map<std::string, std::map<std::string, Figure>> figures_;
  // Opened by the first successful RunDirect and reused by the later runs, so the session setup is
  // not repeated.
  std::string directSession_;
  // Next request id, shared by the contenders and the runs, so a late reply to an earlier call
  // does not pass for the current one.
  long id_ = 1;
};

// Needs the started app's port, home_ and self_, so Run calls it after setting those. The baseline
// is always in the result.
std::vector<Contender> Comparison::Contenders() {
  std::string url = "http://127.0.0.1:" + std::to_string(app_.port()) + "/mcp/small";
  std::vector<Contender> out;
  out.push_back(Contender{kDirect, "", {}, {}, "", true});
  out.push_back(Contender{kRelay,
                          o_.program,
                          {"serve", "--tier", "small"},
                          qm::bench::EnvironmentWith({"HOME", "QUORBIT_API_KEY", "QUORBIT_MCP_FILES_DIR"},
                                                     {"HOME=" + home_->path(), "QUORBIT_API_KEY=" + key_}),
                          ::access(o_.program.c_str(), X_OK) == 0 ? "" : "not built",
                          false});
  // Builds a contender from a program in the bridges' .bin folder. A missing program is still
  // returned, with the reason it cannot run, so that its column stays in the table.
  auto bridge = [&](const std::string& name, std::vector<std::string> args) {
    std::string bin = o_.bridges + "/.bin/" + name;
    std::string unavailable;
    if (o_.bridges.empty() || ::access(bin.c_str(), X_OK) != 0) unavailable = "not installed: make bench installs it";
    return Contender{name, bin, std::move(args),
                     qm::bench::EnvironmentWith({"HOME", "QUORBIT_API_KEY"}, {"HOME=" + home_->path()}), unavailable,
                     false};
  };
  // Each as its usage text says for a stdio client of a streamable-HTTP
  // server with a bearer key: mcp-remote reads the header from a file (so
  // the key stays out of the process list), supergateway takes the token
  // as an argument.
  out.push_back(bridge(kMcpRemote, {url, "--header-file", home_->path() + "/headers.txt"}));
  out.push_back(bridge(kSupergateway, {"--streamableHttp", url, "--oauth2Bearer", key_}));
  if (std::find(o_.only.begin(), o_.only.end(), kOneThread) != o_.only.end()) {
    out.push_back(Contender{kOneThread,
                            self_,
                            {"--one-thread-relay"},
                            qm::bench::EnvironmentWith({"QUORBIT_API_KEY", "QM_BENCH_PORT"},
                                                       {"QUORBIT_API_KEY=" + key_,
                                                        "QM_BENCH_PORT=" + std::to_string(app_.port())}),
                            "",
                            false,
                            true});
  }
  if (!o_.only.empty()) {
    std::vector<Contender> kept;
    for (Contender& c : out) {
      // The baseline is kept whatever --only says, because the ratios and the added latency are
      // taken against it.
      if (c.direct || std::find(o_.only.begin(), o_.only.end(), c.name) != o_.only.end()) kept.push_back(std::move(c));
    }
    out = std::move(kept);
  }
  return out;
}

// One run of the baseline. A child process supplies the first-reply time and the idle memory. The
// other figures come from libcurl calls in this process, in the order round trips, four in flight,
// big replies.
void Comparison::RunDirect(int run) {
  AppAddress addr{app_.port(), key_, "small"};
  // The first reply, from a process start: a minimal libcurl stdio client.
  {
    StdioChild child({self_, {"--direct-stdio"},
                      qm::bench::EnvironmentWith({"QUORBIT_API_KEY", "QM_BENCH_PORT"},
                                                 {"QUORBIT_API_KEY=" + key_, "QM_BENCH_PORT=" + std::to_string(app_.port())}),
                      home_->path() + "/direct.log"});
    if (!child.running() || !child.Send(InitializeLine())) {
      FailAll(kDirect, {row::init, row::memIdle}, "cannot start the direct client");
    } else {
      std::optional<std::string_view> line = child.ReadLine(30s);
      if (line && HasID(*line, 0) && line->find("\"protocolVersion\"") != std::string_view::npos) {
        // Counted from the start of the process, so it includes loading the program as well as the
        // exchange.
        F(row::init, kDirect).Add(run, Seconds(Clock::now() - child.started()));
        // The same warm-up calls as the contenders make, for the memory
        // such a client needs at the least.
        bool ok = child.Send(kInitialized);
        for (int i = 0; i < kWarmUp && ok; ++i) {
          long id = id_++;
          std::optional<std::string_view> reply = child.Send(EchoLine(id)) ? child.ReadLine(30s) : std::nullopt;
          // The first wrong or missing reply ends the loop and later fails the memory figure.
          ok = reply && IsEchoReply(*reply, id);
        }
        // Read before Finish, while the process still exists to be measured.
        long peak = child.PeakKiB();
        if (ok && peak > 0) {
          F(row::memIdle, kDirect).Add(run, static_cast<double>(peak) / 1024);
        } else {
          F(row::memIdle, kDirect).Fail("a request failed");
        }
      } else {
        FailAll(kDirect, {row::init, row::memIdle}, "no initialize reply");
      }
      child.Finish();
    }
  }
  // Happens only until a session is there. Without one nothing below can work, so the method gives
  // up on this run.
  if (directSession_.empty()) {
    std::string body, session;
    if (qm::bench::PostMCP(addr, "", InitializeLine(), {&body}, &session) != 200 || session.empty()) {
      FailAll(kDirect, {row::rttMedian, row::rttP99, row::four, row::r8, row::r100, row::cpu}, "no session");
      return;
    }
    body.clear();
    qm::bench::PostMCP(addr, session, kInitialized, {&body});
    directSession_ = session;
  }
  // Each call makes a fresh connection inside PostMCP. It only reads directSession_, which lets
  // the four threads below share it.
  auto call = [&](long id) {
    std::string body;
    long status = qm::bench::PostMCP(addr, directSession_, EchoLine(id), {&body});
    return status == 200 && IsEchoReply(body, id);
  };
  bool ok = true;
  // Kept ahead of the counters so that first-use costs do not enter the measured round trips.
  for (int i = 0; i < kWarmUp && ok; ++i) ok = call(id_++);
  std::vector<double> rtt;
  // Read around the whole loop, so building the request line and checking the reply count as the
  // baseline's work.
  double cpu = ThreadCPU();
  long switches = ThreadSwitches();
  for (int i = 0; i < o_.requests && ok; ++i) {
    Clock::time_point t0 = Clock::now();
    ok = call(id_++);
    rtt.push_back(Seconds(Clock::now() - t0));
  }
  cpu = ThreadCPU() - cpu;
  switches = ThreadSwitches() - switches;
  app_.ClearRequests();
  if (!ok) {
    FailAll(kDirect, {row::rttMedian, row::rttP99, row::cpu, row::switches}, "a request failed");
  } else {
    // Dereferencing is fine here: ok with at least one request means that rtt is not empty.
    F(row::rttMedian, kDirect).Add(run, *qm::bench::Percentile(rtt, 0.5));
    F(row::rttP99, kDirect).Add(run, *qm::bench::Percentile(rtt, 0.99));
    // Stored as seconds per 1000 requests, and the row's scale turns that into milliseconds. 0.06
    // s over 300 requests gives 0.2, printed as 200 ms.
    F(row::cpu, kDirect).Add(run, cpu / o_.requests * 1000);
    F(row::switches, kDirect).Add(run, static_cast<double>(switches) / o_.requests);
  }

  // Four requests in flight: four threads, each a request at a time.
  std::atomic<int> good{0};
  // The whole block of ids is reserved before the threads start, because id_ itself is not
  // protected against concurrent use.
  long first = id_;
  id_ += o_.requests;
  Clock::time_point t0 = Clock::now();
  std::vector<std::thread> pool;
  std::mutex spentMu;
  double cpuFour = 0;
  long switchesFour = 0;
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&, t] {
      // The clocks cover one thread only, so each thread takes its own readings and adds the
      // differences to the shared sums under the lock.
      double cpu0 = ThreadCPU();
      long switches0 = ThreadSwitches();
      // Thread t takes requests t, t + 4, t + 8 and so on. With 300 requests each of the four
      // makes 75, and no id is used twice.
      for (int i = t; i < o_.requests; i += 4) good += call(first + i) ? 1 : 0;
      std::lock_guard<std::mutex> lock(spentMu);
      cpuFour += ThreadCPU() - cpu0;
      switchesFour += ThreadSwitches() - switches0;
    });
  }
  for (auto& th : pool) th.join();
  double took = Seconds(Clock::now() - t0);
  app_.ClearRequests();
  // One failed call spoils the run, since the divisions below assume that the full number was
  // answered.
  if (good != o_.requests) {
    FailAll(kDirect, {row::four, row::cpuFour, row::switchesFour}, "a request failed");
  } else {
    F(row::four, kDirect).Add(run, o_.requests / took);
    F(row::cpuFour, kDirect).Add(run, cpuFour / o_.requests * 1000);
    F(row::switchesFour, kDirect).Add(run, static_cast<double>(switchesFour) / o_.requests);
  }

  for (auto [size, rowID] : {std::pair{8 * kMiB, row::r8}, std::pair{100 * kMiB, row::r100}}) {
    // The fault applies to a single tools/call, so just the next request gets the big reply.
    app_.Misbehave(Fault::Big(size).For("tools/call").Times(1));
    size_t counted = 0;
    Clock::time_point start = Clock::now();
    long status = qm::bench::PostMCP(addr, directSession_, EchoLine(id_++), {nullptr, &counted});
    double t = Seconds(Clock::now() - start);
    app_.ClearFaults();
    // The body comes straight from the app with no contender in between, so its length must match
    // exactly. BigReply has to allow a margin here.
    if (status != 200 || counted != size) {
      F(rowID, kDirect).Fail("reply not whole");
    } else {
      // MiB per second: 100 MiB in 0.5 s is 200.
      F(rowID, kDirect).Add(run, static_cast<double>(size) / kMiB / t);
    }
  }
  app_.ClearRequests();
}

// A big reply through a stdio contender: MiB/s from the request to the
// reply's last byte, and the peak memory meanwhile.
bool Comparison::BigReply(StdioChild& child, const std::string& name, size_t size, long id, int run,
                          const std::string& rateRow, const std::string& memRow) {
  app_.Misbehave(Fault::Big(size).For("tools/call").Times(1));
  // Starts the peak afresh, so the memory figure belongs to this reply and not to the calls before
  // it.
  child.ResetPeak();
  Clock::time_point t0 = Clock::now();
  bool sent = child.Send(EchoLine(id));
  std::optional<StdioChild::Skim> line = sent ? child.SkimLine(std::chrono::seconds(o_.bigLimit)) : std::nullopt;
  double t = Seconds(Clock::now() - t0);
  // Cleared before the result is looked at, so a call that never reached the app leaves no fault
  // waiting for the next contender.
  app_.ClearFaults();
  app_.ClearRequests();
  if (!line) {
    // Tells the failures apart: the request could not be written, the time limit passed, or the
    // output closed before the limit.
    std::string why = !sent                ? "its input closed"
                      : t >= o_.bigLimit ? "no whole reply within " + std::to_string(o_.bigLimit) + " s"
                                           : "its output ended";
    F(rateRow, name).Fail(why);
    F(memRow, name).Fail(why);
    return false;
  }
  // The app's result in the contender's envelope: a few bytes either way.
  bool whole = line->size + 1024 >= size && line->size <= size + 1024 &&
               (HasID(line->head, id) || HasID(line->tail, id)) &&
               (line->head.find("\"result\"") != std::string::npos || line->tail.find("\"result\"") != std::string::npos);
  // The margin is 1024 bytes either way, so an 8 MiB reply may measure 8387584 to 8389632 bytes.
  // The id and the result key are searched for in the head and the tail only, since either may
  // carry them.
  if (!whole) {
    std::string why = line->head.find("\"error\"") != std::string::npos
                          ? "answered with an error"
                          : "reply not whole (" + std::to_string(line->size) + " bytes)";
    F(rateRow, name).Fail(why);
    F(memRow, name).Fail(why);
    return false;
  }
  F(rateRow, name).Add(run, static_cast<double>(size) / kMiB / t);
  long peak = child.PeakKiB();
  // Without a usable peak the rate still counts, and the memory row simply lacks this run.
  if (peak > 0) F(memRow, name).Add(run, static_cast<double>(peak) / 1024);
  return true;
}

// One run of a stdio contender, with a single child process from start to finish. The order
// matters for memory: the idle peak is read after the warm-up, then the peak is reset for the
// small requests, and BigReply resets it again for each big one.
void Comparison::RunStdio(const Contender& c, int run) {
  // Rows that cannot be filled when the child fails early. The added latency is among them
  // although Run computes it later; the file tool rows belong to RunFiles.
  const std::vector<std::string> all = {row::init,  row::rttMedian, row::rttP99,  row::added,
                                        row::four,  row::r8,        row::r100,    row::memIdle,
                                        row::memSmall, row::mem8,   row::mem100,  row::cpu,
                                        row::switches, row::cpuFour, row::switchesFour};
  StdioChild child({c.program, c.args, c.env, home_->path() + "/" + c.name + ".log"});
  if (!child.running()) {
    FailAll(c.name, all, "cannot start");
    return;
  }
  if (!child.Send(InitializeLine())) {
    FailAll(c.name, all, "its input closed");
    return;
  }
  std::optional<std::string_view> line = child.ReadLine(30s);
  // An error reply also carries the id, so the protocolVersion key is needed to show that
  // initialize succeeded.
  if (!line || !HasID(*line, 0) || line->find("\"protocolVersion\"") == std::string_view::npos) {
    FailAll(c.name, all, line ? "initialize failed" : "no initialize reply");
    std::cerr << "  " << c.name << ": initialize failed: " << Log(child) << "\n";
    return;
  }
  F(row::init, c.name).Add(run, Seconds(Clock::now() - child.started()));
  // A notification has no reply, so the next line read below is already the answer to the first
  // echo.
  child.Send(kInitialized);

  // Takes the very next line as the answer. Any other line, even a valid notification, counts as a
  // failed request.
  auto call = [&](long id) {
    if (!child.Send(EchoLine(id))) return false;
    std::optional<std::string_view> reply = child.ReadLine(30s);
    return reply && IsEchoReply(*reply, id);
  };
  bool ok = true;
  for (int i = 0; i < kWarmUp && ok; ++i) ok = call(id_++);
  if (!ok) {
    FailAll(c.name, all, "a request failed");
    return;
  }
  // The peak since the process started, hence start, initialize and warm-up together. It must be
  // read before the reset that follows.
  long idle = child.PeakKiB();
  if (idle > 0) F(row::memIdle, c.name).Add(run, static_cast<double>(idle) / 1024);

  // Round trips, one request at a time, and the CPU they cost.
  child.ResetPeak();
  std::vector<double> rtt;
  // Nanosecond thread times where /proc has them: 300 requests are only a
  // few of stat's 10 ms ticks.
  qm::bench::ThreadCounters before = child.Counters();
  // The coarser CPU reading is taken as well, as the fallback when the thread counters are
  // unavailable at either end.
  double ticks = child.CPUSeconds();
  for (int i = 0; i < o_.requests && ok; ++i) {
    Clock::time_point t0 = Clock::now();
    ok = call(id_++);
    rtt.push_back(Seconds(Clock::now() - t0));
  }
  qm::bench::ThreadCounters after = child.Counters();
  // The counters are used only if both readings succeeded, so the two kinds of clock are never
  // mixed in one difference.
  double cpu = before.ok && after.ok ? after.cpuSeconds - before.cpuSeconds : child.CPUSeconds() - ticks;
  app_.ClearRequests();
  if (!ok) {
    FailAll(c.name, {row::rttMedian, row::rttP99, row::added, row::cpu, row::switches}, "a request failed");
  } else {
    F(row::rttMedian, c.name).Add(run, *qm::bench::Percentile(rtt, 0.5));
    F(row::rttP99, c.name).Add(run, *qm::bench::Percentile(rtt, 0.99));
    F(row::cpu, c.name).Add(run, cpu / o_.requests * 1000);
    F(row::switches, c.name).Add(run, static_cast<double>(after.switches - before.switches) / o_.requests);
  }

  // Four requests in flight.
  if (ok) {
    // Ids sent but not yet answered, at most four. Replies may arrive in any order, so each is
    // matched against this list.
    std::vector<long> outstanding;
    int sent = 0, done = 0;
    qm::bench::ThreadCounters fourBefore = child.Counters();
    Clock::time_point t0 = Clock::now();
    while (ok && done < o_.requests) {
      // Fills up to four and then reads one reply: the first turn sends four requests, and later
      // turns send one for each reply, until the full number has been sent.
      while (ok && sent < o_.requests && outstanding.size() < 4) {
        outstanding.push_back(id_);
        ok = child.Send(EchoLine(id_++));
        ++sent;
      }
      std::optional<std::string_view> reply = ok ? child.ReadLine(30s) : std::nullopt;
      auto it = std::find_if(outstanding.begin(), outstanding.end(),
                             [&](long id) { return reply && IsEchoReply(*reply, id); });
      // A missing reply, or one that matches none of the outstanding ids, ends the loop and fails
      // the run.
      ok = reply && it != outstanding.end();
      if (ok) outstanding.erase(it);
      // Counted for a bad reply too, but ok is false by then and the figures are not added.
      ++done;
    }
    double took = Seconds(Clock::now() - t0);
    qm::bench::ThreadCounters fourAfter = child.Counters();
    app_.ClearRequests();
    if (ok) {
      F(row::four, c.name).Add(run, o_.requests / took);
      if (fourBefore.ok && fourAfter.ok) {
        F(row::cpuFour, c.name).Add(run, (fourAfter.cpuSeconds - fourBefore.cpuSeconds) / o_.requests * 1000);
        F(row::switchesFour, c.name)
            .Add(run, static_cast<double>(fourAfter.switches - fourBefore.switches) / o_.requests);
      }
    } else {
      FailAll(c.name, {row::four, row::cpuFour, row::switchesFour}, "a request failed");
    }
  }
  if (!ok) {
    // Once a small request has failed, the child is not used further, and the figures that would
    // have followed get the same reason.
    FailAll(c.name, {row::four, row::cpuFour, row::switchesFour, row::r8, row::r100, row::memSmall, row::mem8, row::mem100},
            "a request failed");
    child.Finish();
    return;
  }
  // The peak since the reset before the round trips, so it covers single requests as well as four
  // in flight. Read here because BigReply resets it.
  long small = child.PeakKiB();
  if (small > 0) F(row::memSmall, c.name).Add(run, static_cast<double>(small) / 1024);

  if (c.smallOnly) {
    FailAll(c.name, {row::r8, row::mem8, row::r100, row::mem100}, "small requests only");
  } else if (BigReply(child, c.name, 8 * kMiB, id_++, run, row::r8, row::mem8)) {
    BigReply(child, c.name, 100 * kMiB, id_++, run, row::r100, row::mem100);
  } else {
    FailAll(c.name, {row::r100, row::mem100}, "the 8 MiB reply failed");
  }
  int status = child.Finish();
  if (status != 0) std::cerr << "  " << c.name << " exited with " << status << ": " << Log(child) << "\n";
}

// The file tools: a 1 GiB download_file and upload_local_file through
// `serve --tier full`, next to the same transfers straight from and to the
// REST API.
void Comparison::RunFiles(int run) {
  // Rows that are failed together when nothing can be transferred.
  const std::vector<std::string> rows = {row::download,         row::upload,         row::memDownload,
                                         row::memUpload,        row::downloadProgress, row::uploadProgress};
  std::string folder = FilesFolder();
  if (folder.empty()) {
    FailAll(kRelay, rows, "no files folder");
    FailAll(kDirect, rows, "no files folder");
    return;
  }
  // Hash the uploaded bytes must have. As the file uploaded is the one just downloaded, a match
  // vouches for both directions.
  const uint64_t want = qm::testapp::PatternHash(kFileSize);
  // Looks at the latest upload only, and only if it carries the expected key, so an upload from an
  // earlier run cannot stand in for one that failed.
  auto uploaded = [&](const std::string& key) {
    std::vector<qm::testapp::Upload> ups = app_.Uploads();
    return !ups.empty() && ups.back().idempotencyKey == key ? std::optional(ups.back()) : std::nullopt;
  };
  // Alternate which goes first, so a change in the machine's load hits
  // both alike.
  auto direct = [&] {
    AppAddress addr{app_.port(), key_, "full"};
    std::string file = folder + "/direct.bin";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    uint64_t written = 0;
    Clock::time_point t0 = Clock::now();
    // A file that could not be opened gives status 0 and so takes the same path as a failed
    // download.
    long status = fd >= 0 ? qm::bench::GetToFile(addr, "/v2/spaces/bench/files/big/content", fd, &written) : 0;
    if (fd >= 0) ::close(fd);
    double t = Seconds(Clock::now() - t0);
    if (status != 200 || written != kFileSize) {
      // The upload sends the downloaded file, so without the download neither figure can be
      // measured.
      FailAll(kDirect, rows, "the download failed");
      return;
    }
    F(row::download, kDirect).Add(run, static_cast<double>(kFileSize) / kMiB / t);
    std::string key = "direct-" + std::to_string(run);
    t0 = Clock::now();
    status = qm::bench::UploadFile(addr, "bench", file, "direct.bin", key);
    t = Seconds(Clock::now() - t0);
    std::optional<qm::testapp::Upload> up = uploaded(key);
    // The status alone is not enough: the app must also have recorded an upload under this key
    // with the right size and hash.
    if (status != 201 || !up || up->size != kFileSize || up->hash != want) {
      F(row::upload, kDirect).Fail("the upload failed");
    } else {
      F(row::upload, kDirect).Add(run, static_cast<double>(kFileSize) / kMiB / t);
    }
    EmptyFolder(folder);
  };
  // Starts one relay with the file tools on the temporary folder, and uses it for a plain pair of
  // transfers and a pair that asks for progress.
  auto relay = [&] {
    StdioChild child({o_.program,
                      {"serve", "--tier", "full", "--files-dir", folder},
                      qm::bench::EnvironmentWith({"HOME", "QUORBIT_API_KEY", "QUORBIT_MCP_FILES_DIR"},
                                                 {"HOME=" + home_->path(), "QUORBIT_API_KEY=" + key_}),
                      home_->path() + "/files.log"});
    std::optional<std::string_view> line;
    if (child.running() && child.Send(InitializeLine())) line = child.ReadLine(30s);
    if (!line || !HasID(*line, 0)) {
      FailAll(kRelay, rows, "no initialize reply");
      return;
    }
    child.Send(kInitialized);
    // One download and its upload back; with `progress` both calls ask to
    // be told how far they got, and the notifications before each reply
    // are read and counted. False when the download failed.
    auto transfers = [&](bool progress) {
      const std::string& downRow = progress ? row::downloadProgress : row::download;
      const std::string& upRow = progress ? row::uploadProgress : row::upload;
      // Sends one tool call and reads lines until the one with its id. The 300 s limit applies to
      // each line, not to the call, so arriving notifications extend it.
      auto call = [&](const std::string& tool, const std::string& arguments, long id, int* notices) {
        child.Send(progress ? ToolLineAskingProgress(id, tool, arguments) : ToolLine(id, tool, arguments));
        std::optional<std::string_view> reply;
        for (;;) {
          reply = child.ReadLine(300s);
          if (!reply || HasID(*reply, id)) break;
          if (reply->find("\"notifications/progress\"") != std::string_view::npos) ++*notices;
        }
        return reply;
      };
      child.ResetPeak();
      long id = id_++;
      int notices = 0;
      Clock::time_point t0 = Clock::now();
      std::optional<std::string_view> line = call("download_file", R"({"space_id":"bench","file_id":"big"})", id, &notices);
      double t = Seconds(Clock::now() - t0);
      std::string saved;
      std::error_code ec;
      // The relay picks the name of the saved file, so it is found by its exact size. A partly
      // written file does not match and leaves saved empty.
      for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
        if (e.is_regular_file() && e.file_size() == kFileSize) saved = e.path().filename().string();
      }
      // A failing tool is reported as an ordinary result with isError set, so the presence of a
      // reply does not prove success.
      if (!line || !HasID(*line, id) || line->find("\"isError\":true") != std::string_view::npos || saved.empty()) {
        std::string why = !line ? "no reply" : line->find("Unknown tool") != std::string_view::npos ? "no file tools"
                                                                                                    : "the download failed";
        // A failed plain download fails the whole set of file rows, a failed one with progress
        // just its own two.
        FailAll(kRelay, progress ? std::vector<std::string>{downRow, upRow} : rows, why);
        std::cerr << "  download_file: " << (line ? std::string(line->substr(0, 300)) : "") << " " << Log(child)
                  << "\n";
        return false;
      }
      F(downRow, kRelay).Add(run, static_cast<double>(kFileSize) / kMiB / t);
      long peak = child.PeakKiB();
      // The memory rows describe the plain transfers; the pair with progress is left out so that
      // the two are not mixed under one run number.
      if (peak > 0 && !progress) F(row::memDownload, kRelay).Add(run, static_cast<double>(peak) / 1024);
      if (progress) std::cerr << "  download_file: " << notices << " progress notifications\n";

      // Gives the upload a peak of its own, apart from the download's.
      child.ResetPeak();
      id = id_++;
      notices = 0;
      t0 = Clock::now();
      line = call("upload_local_file", R"({"space_id":"bench","path":")" + saved + R"("})", id, &notices);
      t = Seconds(Clock::now() - t0);
      std::vector<qm::testapp::Upload> ups = app_.Uploads();
      // The reply's word is checked against what the app received: the latest upload must have the
      // full size and the expected hash.
      bool good = line && HasID(*line, id) && line->find("\"isError\":true") == std::string_view::npos &&
                  !ups.empty() && ups.back().size == kFileSize && ups.back().hash == want;
      if (!good) {
        FailAll(kRelay, progress ? std::vector<std::string>{upRow} : std::vector<std::string>{upRow, row::memUpload},
                "the upload failed");
        std::cerr << "  upload_local_file: " << (line ? std::string(line->substr(0, 300)) : "") << " " << Log(child)
                  << "\n";
      } else {
        F(upRow, kRelay).Add(run, static_cast<double>(kFileSize) / kMiB / t);
        peak = child.PeakKiB();
        if (peak > 0 && !progress) F(row::memUpload, kRelay).Add(run, static_cast<double>(peak) / 1024);
        if (progress) std::cerr << "  upload_local_file: " << notices << " progress notifications\n";
      }
      EmptyFolder(folder);
      // Also reached after a failed upload, so the other pair of transfers still gets its turn.
      return true;
    };
    // Alternate which goes first here too.
    bool first = run % 2 == 0;
    if (transfers(first)) transfers(!first);
    child.Finish();
  };
  // Odd runs start with the direct transfers, even runs with the relay.
  if (run % 2) {
    direct();
    relay();
  } else {
    relay();
    direct();
  }
  app_.ClearRequests();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// Runs the whole comparison and returns the exit status: 1 when the setup fails, otherwise 0, even
// if some figures are n/a or targets are missed.
int Comparison::Run() {
  // Writing to a child that has exited would otherwise end this process. Ignored, the signal
  // becomes a write error that can be reported as a closed input.
  std::signal(SIGPIPE, SIG_IGN);
  // Done here, before RunDirect starts its threads.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  self_ = std::filesystem::read_symlink("/proc/self/exe").string();
  if (qm::Error err = app_.Start()) {
    std::cerr << "qm_compare: the test app did not start: " << err.Text() << "\n";
    return 1;
  }
  // The relay's endpoint file, and a header file for the bridge that reads
  // its Authorization header from one.
  home_ = std::make_unique<qm::bench::PrivateHome>(app_.port());
  if (!home_->ok() || !WritePrivate(home_->path() + "/headers.txt", "Authorization: Bearer " + key_ + "\n")) {
    std::cerr << "qm_compare: cannot lay out a private home folder\n";
    return 1;
  }
  qm::testapp::StoredFile big;
  big.name = "big";
  big.fileExt = "bin";
  // Only the size is given and the app generates the content, so the bench holds no 1 GiB buffer
  // here.
  big.generatedSize = kFileSize;
  app_.AddFile("bench", "big", std::move(big));

  std::string loadBefore = LoadAverage();
  Clock::time_point start = Clock::now();
  std::vector<Contender> cs = Contenders();
  for (const Contender& c : cs) {
    if (!c.unavailable.empty()) {
      for (const std::string& r : {row::init, row::rttMedian, row::rttP99, row::added, row::four, row::r8, row::r100,
                                   row::memIdle, row::memSmall, row::mem8, row::mem100, row::cpu, row::switches,
                                   row::cpuFour, row::switchesFour}) {
        // Recorded once up front, since the loop below skips these contenders. The file tool rows
        // are left out: Report and RunFiles deal with them.
        F(r, c.name).Fail(c.unavailable);
      }
    }
  }
  for (int run = 1; run <= o_.runs; ++run) {
    for (size_t k = 0; k < cs.size(); ++k) {
      // Shifts the starting point by one each run. With four contenders, run 1 goes 1, 2, 3, 0 and
      // run 2 goes 2, 3, 0, 1, so no contender always has the same place.
      const Contender& c = cs[(k + static_cast<size_t>(run)) % cs.size()];
      if (!c.unavailable.empty()) continue;
      std::cerr << "run " << run << "/" << o_.runs << ": " << c.name << "\n";
      if (c.direct) {
        RunDirect(run);
      } else {
        RunStdio(c, run);
      }
    }
  }
  // What each contender adds to the baseline's median round trip, run by
  // run.
  for (const Contender& c : cs) {
    if (c.direct) continue;
    const Figure& mine = F(row::rttMedian, c.name);
    const Figure& direct = F(row::rttMedian, kDirect);
    if (!mine.missing.empty() || !direct.missing.empty()) {
      // Passes on the contender's own reason if it has one, because that says more than the
      // missing baseline.
      F(row::added, c.name).Fail(!mine.missing.empty() ? mine.missing : "no direct figure");
      continue;
    }
    for (const auto& [run, value] : mine.runs) {
      auto d = direct.runs.find(run);
      // Subtracts the baseline of the same run, so load that changes between runs largely cancels
      // out. The difference may be negative when the contender was faster.
      if (d != direct.runs.end()) F(row::added, c.name).Add(run, value - d->second);
    }
  }
  // Only the relay has file tools to measure, so without it the direct transfers are not run
  // either.
  bool relayIncluded = std::any_of(cs.begin(), cs.end(), [](const Contender& c) { return c.name == kRelay; });
  if (o_.files && relayIncluded) {
    for (int run = 1; run <= o_.fileRuns; ++run) {
      std::cerr << "file tools run " << run << "/" << o_.fileRuns << "\n";
      RunFiles(run);
    }
  }
  std::cout << Report(cs, Seconds(Clock::now() - start), loadBefore) << std::flush;
  app_.Stop();
  return 0;
}

std::string Machine() {
  std::string cpu;
  std::istringstream info(ReadFile("/proc/cpuinfo"));
  for (std::string line; std::getline(info, line);) {
    if (line.rfind("model name", 0) == 0) {
      // Skips the colon and the blank after it.
      cpu = line.substr(line.find(':') + 2);
      break;
    }
  }
  utsname u{};
  ::uname(&u);
  long mem = 0;
  std::istringstream meminfo(ReadFile("/proc/meminfo"));
  for (std::string line; std::getline(meminfo, line);) {
    // The number starts after the 9 characters of MemTotal:, and atol skips the blanks before it.
    // The value is in KiB, so the two divisions by 1024 below give GiB: 16777216 becomes 16.
    if (line.rfind("MemTotal:", 0) == 0) mem = std::atol(line.c_str() + 9);
  }
  char buf[512];
  std::snprintf(buf, sizeof buf, "%s, %u cores, %.0f GiB, %s %s", cpu.empty() ? "unknown CPU" : cpu.c_str(),
                std::thread::hardware_concurrency(), static_cast<double>(mem) / 1024 / 1024, u.sysname, u.release);
  return buf;
}

// Finds the first version key by text search and returns the quoted value after its colon, so
// "version": "1.2.3" gives 1.2.3. A file that is absent or lacks the key gives a question mark.
std::string PackageVersion(const std::string& modules, const std::string& name) {
  std::string text = ReadFile(modules + "/" + name + "/package.json");
  size_t at = text.find("\"version\"");
  if (at == std::string::npos) return "?";
  size_t open = text.find('"', text.find(':', at) + 1);
  size_t close = text.find('"', open + 1);
  return open == std::string::npos || close == std::string::npos ? "?" : text.substr(open + 1, close - open - 1);
}

// Builds the printed text: the machine and settings, how to read a cell, the table and the
// targets. It measures nothing, but F may add empty figures for combinations that never ran.
std::string Comparison::Report(const std::vector<Contender>& cs, double elapsed, const std::string& loadBefore) {
  using qm::bench::RowFormat;
  struct RowDef {
    std::string id, label;
    RowFormat format;
    // False puts a dash in the direct column, for figures that the baseline does not have.
    bool baselineApplies;
    const std::string* versus = nullptr;  // set: the relay's ratio is to its own figure of this row, not to direct HTTP
  };
  // The order here is the order of the printed rows. Times are held in seconds, and the scale of
  // 1e3 prints them as milliseconds.
  const std::vector<RowDef> rows = {
      {row::init, "first initialize reply (from process start)", {"ms", 1e3, true}, true},
      {row::rttMedian, "round trip, small request, median", {"ms", 1e3, true}, true},
      {row::rttP99, "round trip, small request, p99", {"ms", 1e3, true}, true},
      {row::added, "added to the median round trip", {"ms", 1e3, false}, false},
      {row::four, "four in flight", {"calls/s", 1, true}, true},
      {row::r8, "8 MiB reply", {"MiB/s", 1, true}, true},
      {row::r100, "100 MiB reply", {"MiB/s", 1, true}, true},
      {row::download, "1 GiB download_file", {"MiB/s", 1, true}, true},
      {row::upload, "1 GiB upload_local_file", {"MiB/s", 1, true}, true},
      {row::downloadProgress, "1 GiB download_file asking for progress (x: to without)", {"MiB/s", 1, true}, false,
       &row::download},
      {row::uploadProgress, "1 GiB upload_local_file asking for progress (x: to without)", {"MiB/s", 1, true}, false,
       &row::upload},
      {row::memIdle, "peak memory: start, initialize, 20 calls", {"MiB", 1, true}, true},
      {row::memSmall, "peak memory: small requests", {"MiB", 1, false}, false},
      {row::mem8, "peak memory: 8 MiB reply", {"MiB", 1, false}, false},
      {row::mem100, "peak memory: 100 MiB reply", {"MiB", 1, false}, false},
      {row::memDownload, "peak memory: 1 GiB download_file", {"MiB", 1, false}, false},
      {row::memUpload, "peak memory: 1 GiB upload_local_file", {"MiB", 1, false}, false},
      {row::cpu, "CPU time per 1000 requests", {"ms", 1e3, true}, true},
      {row::switches, "context switches per request", {"", 1, true}, true},
      {row::cpuFour, "CPU time per 1000 requests, four in flight", {"ms", 1e3, true}, true},
      {row::switchesFour, "context switches per request, four in flight", {"", 1, true}, true},
  };
  const std::set<std::string> fileRows = {row::download,  row::upload,           row::memDownload,
                                          row::memUpload, row::downloadProgress, row::uploadProgress};
  std::vector<std::string> header = {"figure"};
  for (const Contender& c : cs) header.push_back(c.name);
  std::vector<std::vector<std::string>> table;
  for (const RowDef& r : rows) {
    std::vector<std::string> line = {r.label};
    for (const Contender& c : cs) {
      Figure& f = F(r.id, c.name);
      // The checks go from general to specific: rows without a baseline first, then contenders
      // without file tools, then files switched off. Only what remains is a measured cell.
      if (c.direct && !r.baselineApplies) {
        line.push_back("-");
      } else if (fileRows.count(r.id) && c.name != kRelay && !c.direct) {
        line.push_back("n/a (no file tools)");
      } else if (fileRows.count(r.id) && !o_.files) {
        line.push_back("not run");
      } else {
        // The progress rows take the relay's own plain transfer as their baseline. For the direct
        // column the baseline is the figure itself, and Cell then omits the ratio.
        line.push_back(qm::bench::Cell(f, r.versus ? &F(*r.versus, kRelay) : &F(r.id, kDirect), r.format));
      }
    }
    table.push_back(line);
  }

  std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::string nodeVersion = FirstLineOf("node --version 2>/dev/null");
  std::ostringstream out;
  out << "\n## quorbit-mcp side by side\n\n";
  out << "- machine: " << Machine() << "\n";
  out << "- date: " << date << "; load average (1, 5, 15 min) before " << loadBefore << ", after "
      << LoadAverage() << "\n";
  out << "- quorbit-mcp: " << FirstLineOf("'" + o_.program + "' version 2>/dev/null") << "; node " << nodeVersion
      << ", mcp-remote " << PackageVersion(o_.bridges, "mcp-remote") << ", supergateway "
      << PackageVersion(o_.bridges, "supergateway") << "\n";
  out << "- " << o_.runs << " runs of " << o_.requests << " small requests each (after " << kWarmUp
      << " to warm up), one 8 MiB and one 100 MiB reply per run; "
      << (o_.files ? std::to_string(o_.fileRuns) + " runs of the 1 GiB file tools; " : "") << static_cast<int>(elapsed)
      << " s in all\n";
  out << "- each cell: median [min, max] over the runs, then xR: the median of the runs' ratios to direct HTTP "
         "in the same run\n";
  out << "- direct HTTP: libcurl in the bench, a new connection per request; its first reply and idle memory "
         "are those of a minimal libcurl stdio client process\n";
  out << "- memory: peak resident set (VmHWM) of the contender's process tree, reset before each scenario; "
         "CPU and context switches: the sum over the live threads of the contender's process tree "
         "(/proc/PID/task/*/schedstat and status); direct HTTP's are those of its client thread (four threads with four in flight)\n\n";
  out << qm::bench::MarkdownTable(header, table);
  out << "\n" << Targets();
  return out.str();
}

// The issue's targets, judged from the figures above.
std::string Comparison::Targets() {
  using qm::bench::Summarize;
  std::ostringstream out;
  out << "### Targets\n\n";
  // known is false when there was no figure to judge, and that takes precedence over met.
  auto verdict = [&](bool known, bool met, const std::string& what, const std::string& figure) {
    out << "- " << (!known ? "[n/a]   " : met ? "[met]   " : "[missed]") << " " << what << ": " << figure << "\n";
  };
  // The median of the ratios within each run, the same number the table shows after the x.
  auto ratio = [&](const std::string& r) { return Summarize(qm::bench::RunRatios(F(r, kRelay), F(r, kDirect))); };
  // Returns the whole summary and not just the median, because the memory targets look at the
  // maximum.
  auto median = [&](const std::string& r, const std::string& c) {
    const Figure& f = F(r, c);
    return f.ok() ? Summarize(f.values()) : std::nullopt;
  };
  auto x = [](double v) { return "x" + qm::bench::ThreeDigits(v); };

  auto init = ratio(row::init);
  // The init && guard keeps the summary from being read when there is none. For times and CPU a
  // lower ratio is better, for throughput a higher one, so the comparisons below change direction.
  verdict(init.has_value(), init && init->median <= 1.5, "first initialize reply within 1.5x of direct",
          init ? x(init->median) : "no figure");
  auto rtt = ratio(row::rttMedian);
  verdict(rtt.has_value(), rtt && rtt->median <= 1.15, "median round trip within 1.15x of direct",
          rtt ? x(rtt->median) : "no figure");
  auto four = ratio(row::four);
  verdict(four.has_value(), four && four->median >= 0.9, "four-in-flight throughput at least 0.9x of direct",
          four ? x(four->median) : "no figure");
  auto cpu = ratio(row::cpu);
  verdict(cpu.has_value(), cpu && cpu->median <= 1.2, "CPU time per request within 1.2x of direct",
          cpu ? x(cpu->median) : "no figure");
  for (auto [r, without, what] : {std::tuple{row::downloadProgress, row::download, "download_file"},
                                  std::tuple{row::uploadProgress, row::upload, "upload_local_file"}}) {
    // Compares the relay with itself: its transfer asking for progress over its plain one in the
    // same run.
    auto k = Summarize(qm::bench::RunRatios(F(r, kRelay), F(without, kRelay)));
    verdict(k.has_value(), k && k->median >= 0.95,
            std::string("1 GiB ") + what + " asking for progress at least 0.95x as fast as without",
            k ? x(k->median) : "no figure");
  }
  auto big = ratio(row::r100);
  verdict(big.has_value(), big && big->median >= 0.8, "100 MiB reply at least 0.8x of direct",
          big ? x(big->median) : "no figure");
  auto idle = median(row::memIdle, kRelay);
  // Judged by the highest run, so a single run at or above 12 MiB misses the target.
  verdict(idle.has_value(), idle && idle->max < 12, "peak memory under 12 MiB idle",
          idle ? qm::bench::ThreeDigits(idle->max) + " MiB at most" : "no figure");
  for (auto [r, size] : {std::pair{row::mem8, 8.0}, std::pair{row::mem100, 100.0}}) {
    auto m = median(r, kRelay);
    // The limits come to 24 MiB for the 8 MiB reply and 300 MiB for the 100 MiB one, again for the
    // highest run.
    verdict(m.has_value(), m && m->max < 3 * size,
            "peak memory under 3x a " + qm::bench::ThreeDigits(size) + " MiB reply",
            m ? qm::bench::ThreeDigits(m->max) + " MiB at most" : "no figure");
  }
  for (const char* bridge : {kMcpRemote, kSupergateway}) {
    std::string vs = std::string(" (vs ") + bridge + ")";
    auto ours = median(row::init, kRelay), theirs = median(row::init, bridge);
    bool known = ours && theirs;
    // Compares medians over the runs: if the relay takes 40 ms to its first reply, the bridge must
    // take at least 800 ms.
    verdict(known, known && theirs->median >= 20 * ours->median, "at least 20x faster to the first reply" + vs,
            known ? x(theirs->median / ours->median) : "no figure");
    auto oursAdded = median(row::added, kRelay), theirsAdded = median(row::added, bridge);
    known = oursAdded && theirsAdded;
    // A relay that measured faster than direct has a negative added time. It counts as zero here,
    // so the bridge then only has to add zero or more.
    bool met = known && theirsAdded->median >= 10 * std::max(oursAdded->median, 0.0);
    std::string fig = !known ? "no figure"
                      : oursAdded->median <= 0
                          ? std::string("quorbit-mcp adds nothing measurable, ") + bridge + " adds " +
                                qm::bench::ThreeDigits(theirsAdded->median * 1e3) + " ms"
                          : x(theirsAdded->median / oursAdded->median);
    verdict(known, met, "at least 10x lower added latency" + vs, fig);
    // Keeps the smallest ratio over the memory rows, since the target has to hold for the row
    // where the relay does worst.
    double least = 0;
    std::string where;
    for (const std::string& r : {row::memIdle, row::memSmall, row::mem8, row::mem100}) {
      auto o = median(r, kRelay), t = median(r, bridge);
      // Rows that one side lacks are passed over. If where is still empty at the end, no row could
      // be compared and the target is n/a.
      if (!o || !t) continue;
      double k = t->median / o->median;
      if (where.empty() || k < least) least = k, where = r;
    }
    verdict(!where.empty(), !where.empty() && least >= 10, "at least 10x less memory" + vs,
            where.empty() ? "no figure" : x(least) + " at the least");
  }
  return out.str();
}

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string item; std::getline(in, item, ',');) {
    // Empty items are dropped, so a,,b gives a and b.
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Returns the exit status as well, so main can end with it directly.
int Usage() {
  std::cerr << "usage: qm_compare --program PATH [--bridges NODE_MODULES] [--runs N] [--requests N] "
               "[--file-runs N] [--no-files] [--only NAME,...] [--big-limit SECONDS]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // These two modes are how Comparison starts this same program as a child. They come before the
  // option loop, which would reject them as unknown.
  if (argc == 2 && std::string(argv[1]) == "--direct-stdio") return qm::bench::DirectStdioMain();
  if (argc == 2 && std::string(argv[1]) == "--one-thread-relay") return qm::bench::OneThreadRelayMain();
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the value, so the loop does not read it as an option next. Gives nothing when
    // the option was the last argument.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    auto number = [&](int& out) {
      std::optional<std::string> v = value();
      if (!v) return false;
      out = std::atoi(v->c_str());
      // atoi gives 0 for text that is not a number, so this turns down words as well as zero and
      // negative counts.
      return out > 0;
    };
    bool ok = true;
    if (a == "--program") {
      auto v = value();
      ok = v.has_value();
      if (ok) o.program = *v;
    } else if (a == "--bridges") {
      auto v = value();
      ok = v.has_value();
      if (ok) o.bridges = *v;
    } else if (a == "--only") {
      auto v = value();
      ok = v.has_value();
      if (ok) o.only = Split(*v);
    } else if (a == "--runs") {
      ok = number(o.runs);
    } else if (a == "--requests") {
      ok = number(o.requests);
    } else if (a == "--file-runs") {
      ok = number(o.fileRuns);
    } else if (a == "--big-limit") {
      ok = number(o.bigLimit);
    } else if (a == "--no-files") {
      o.files = false;
    } else {
      ok = false;
    }
    if (!ok) return Usage();
  }
  // The program path is the one option without a usable default.
  if (o.program.empty()) return Usage();
  return Comparison(std::move(o)).Run();
}
