/*
 * Tests the endpoint and version commands at two levels: functions called directly with made-up
 * probes and markers, and the built program run as a separate process. The process tests share a
 * fixture that lays out a throwaway home with an app folder and an endpoint file, and several of
 * them change that layout between runs. One helper starts the program, feeds its input from a
 * file, collects both outputs and kills a child that takes too long. Expected lines are compared
 * as whole texts in most places, so member order and wording count.
 */
#include "cli/endpoint_cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/fake_streams.h"
#include "cli/commands.h"
#include "cli/version.h"
#include "endpoint/error.h"
#include "testapp/test_app.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace qm::cli {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The cases cover port and failure apart and together. Port 0 and empty texts must leave their
// members out, not show up as zero or "".
TEST(EndpointReport, WritesOneLineWithOnlyTheMembersThatHaveValues) {
  struct Case {
    const char* name;
    int port;
    std::function<Error()> err;
    std::string line;
    int status;
  };
  const std::vector<Case> cases = {
      {"reachable", 47800, [] { return Error(); }, R"({"ok":true,"port":47800})", 0},
      {"port read, self-check failed", 47800,
       [] {
         return endpoint::Refuse(endpoint::kDenied, "/h/<b>&", "the forwarder's executable has more than one link");
       },
       R"({"ok":false,"port":47800,"reason":"denied","path":"/h/\u003cb\u003e\u0026","rule":"the forwarder's executable has more than one link"})",
       1},
      {"missing", 0, [] { return endpoint::Refuse(endpoint::kMissing, "/h/.quorbit", ""); },
       R"({"ok":false,"reason":"missing","path":"/h/.quorbit"})", 1},
      {"cause as rule", 0,
       [] { return endpoint::Refuse(endpoint::kUnreachable, "", "", Error::New("the home directory is unknown")); },
       R"({"ok":false,"reason":"unreachable","rule":"the home directory is unknown"})", 1},
      {"wrapped record", 0,
       [] {
         // The record sits inside a wrapping error. Its reason, path and rule must still be found,
         // and the word "reading" must not show up in the line.
         return Error::Context("reading",
                               endpoint::Refuse(endpoint::kInvalid, "/e", "the endpoint file's version is not 1"));
       },
       R"({"ok":false,"reason":"invalid","path":"/e","rule":"the endpoint file's version is not 1"})", 1},
      {"plain error", 0, [] { return Error::New("boom"); }, R"({"ok":false,"reason":"unreachable","rule":"boom"})",
       1},
  };
  for (const Case& c : cases) {
    testing::RecordingWriter out;
    PortCheck check{c.port, c.err()};
    // The probe captures its own copy of the result, so it does not lean on the loop variable.
    EXPECT_EQ(reportEndpoint([check] { return check; }, std::chrono::seconds(5), out), c.status) << c.name;
    EXPECT_EQ(out.Text(), c.line + "\n") << c.name;
  }
}

TEST(EndpointReport, GivesUpOnAReadThatHangs) {
  // The probe blocks, as a read of a hung file would: it runs beside the
  // loop, and these are plain thread waits.
  auto release = std::make_shared<std::promise<void>>();
  // A std::function needs a callable that can be copied, so the probe holds a shared_future and a
  // shared_ptr to a promise. These also keep the state alive if the probe outlasts the caller.
  std::shared_future<void> released = release->get_future().share();
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> done = finished->get_future();
  testing::RecordingWriter out;
  auto start = std::chrono::steady_clock::now();
  int status = reportEndpoint(
      [released, finished] {
        released.wait();
        finished->set_value();
        return PortCheck{47800, Error()};
      },
      milliseconds(100), out);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out.Text(), R"({"ok":false,"reason":"unreachable","rule":"the endpoint file did not answer in time"})" "\n");
  // Only the lower bound is checked: the report may not give up before its 100 ms are over, while
  // an upper bound would depend on how busy the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));
  // The late probe finishes on its own without anyone taking its result.
  release->set_value();
  // Waits until the probe has got past its block, so it is not left hanging when the test ends.
  // The ten seconds are a ceiling, not an expected time.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(EndpointReport, AFailedWriteIsNoSuccess) {
  testing::RecordingWriter out;
  out.Fail();
  // The probe succeeds with port 1, so the status of 1 can come only from the failed write.
  EXPECT_EQ(reportEndpoint([] { return PortCheck{1, Error()}; }, milliseconds(1000), out), 1);
}

// A name with either kind of separator is kept even when it is relative; a bare one is replaced by
// the executable's path.
TEST(EndpointCommand, StartedNameAndFlags) {
  EXPECT_EQ(startedName("/opt/q/quorbit-mcp", "/x/exe"), "/opt/q/quorbit-mcp");
  EXPECT_EQ(startedName("bin/quorbit-mcp", "/x/exe"), "bin/quorbit-mcp");
  EXPECT_EQ(startedName("C:\\q\\quorbit-mcp", "/x/exe"), "C:\\q\\quorbit-mcp");
  EXPECT_EQ(startedName("quorbit-mcp", "/x/exe"), "/x/exe");

  testing::RecordingWriter out, err;
  // The endpoint command registers no flags, so even --json, which the version command takes, is
  // refused with the usage text.
  EXPECT_EQ(endpointCmd({"--json"}, out, err), 2);
  EXPECT_EQ(out.Text(), "");
  EXPECT_NE(err.Text().find("flag provided but not defined: -json\nusage:\n"), std::string::npos) << err.Text();

  testing::RecordingWriter out2, err2;
  EXPECT_EQ(endpointCmd({"stray"}, out2, err2), 2);
  // A stray argument gives the status alone, with nothing on either output.
  EXPECT_EQ(out2.Text() + err2.Text(), "");
}

// Only the prefix followed by a plain number counts. A letter before the digit, a second colon, an
// empty rest or a missing prefix each give 0.
TEST(VersionCommand, RevisionMarker) {
  EXPECT_EQ(revisionOf("quorbit-mcp-rev:6"), 6);
  EXPECT_EQ(revisionOf("quorbit-mcp-rev:x6"), 0);
  EXPECT_EQ(revisionOf("quorbit-mcp-rev:6:7"), 0);
  EXPECT_EQ(revisionOf("quorbit-mcp-rev:"), 0);
  EXPECT_EQ(revisionOf("no marker"), 0);
}

// The namespace the build was configured with (CMakeLists.txt hands the
// test its settings): only the release marker makes a release build.
std::string BuildNamespace() {
  std::string_view marker = QM_NAMESPACE_MARKER;
  constexpr std::string_view prefix = "quorbit-mcp-namespace:";
  // Only a leading prefix is cut off, so "quorbit-mcp-namespace:release" and a bare "release" both
  // end up as "release", and other texts give "dev".
  if (marker.starts_with(prefix)) marker.remove_prefix(prefix.size());
  return marker == "release" ? "release" : "dev";
}

// The built program, run as a user would with its own HOME.
struct ProgramResult {
  // Stays -1 when the program could not be started, and is -1 as well when a signal ended it.
  int status = -1;
  std::string out, err;
};

// Runs `program` to its end and returns its status and outputs. `argv0`, when given, is the name
// the child sees itself started by, while `program` is still the file that runs; the two differ
// when a shell finds a bare name along PATH.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args, const std::string& home,
                         const std::string& dir = "", const std::vector<std::string>& extra_env = {},
                         const std::string& input = "", const std::string& argv0 = "") {
  char tmpl[] = "/tmp/qm-run-XXXXXX";
  // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
  // function that returns one.
  EXPECT_NE(::mkdtemp(tmpl), nullptr);
  std::string out_path = std::string(tmpl) + "/out", err_path = std::string(tmpl) + "/err";
  std::string in_path = std::string(tmpl) + "/in";
  // The temporary stream is closed at the end of this statement, so the input is complete before
  // the child opens it. Plain files also spare the helper from draining pipes while the child
  // runs.
  std::ofstream(in_path) << input;

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    // The inherited HOME is dropped, so that the child can find only the one added below.
    if (std::string_view(*e).substr(0, 5) != "HOME=") env_text.emplace_back(*e);
  }
  env_text.push_back("HOME=" + home);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp, argv;
  // The pointers lead into the strings, so they are taken only once the vector is complete:
  // growing it could move the strings and leave the pointers dangling. The arguments below follow
  // the same order.
  for (auto& s : env_text) envp.push_back(s.data());
  // The spawn call finds the end of each array by a null pointer.
  envp.push_back(nullptr);
  std::vector<std::string> arg_text{argv0.empty() ? program : argv0};
  arg_text.insert(arg_text.end(), args.begin(), args.end());
  for (auto& s : arg_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child changes folder before it runs the program, so a relative "./quorbit-mcp" is looked
  // up in `dir`. The redirected files have absolute paths and are not affected.
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid;
  ProgramResult run;
  // posix_spawn returns the error number itself, so 0 is the only success.
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << program;
  if (spawned == 0) {
    // The command promises an answer within 5 s; allow for slow sanitizer builds.
    int wstatus = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // With WNOHANG waitpid returns 0 while the child still runs, which lets the loop watch the
    // deadline between naps of 10 ms.
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
        // By now the child has been killed and waited for, so it does not linger as a zombie; its
        // status becomes -1 below.
        ADD_FAILURE() << program << " did not finish";
        break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  // Called after the child has ended, so what it wrote is all there.
  auto slurp = [](const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  run.out = slurp(out_path);
  run.err = slurp(err_path);
  fs::remove_all(tmpl);
  return run;
}

// Gives each test a home of its own with an app folder, an endpoint file naming port 47800 and an
// empty bin folder. The built program finds them through the HOME that RunProgram sets.
class ProgramRun : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-prog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    app_ = home_ + "/.quorbit";
    fs::create_directories(app_ + "/ai-connect");
    fs::create_directories(app_ + "/bin");
    // The program looks for a file named after its namespace, so the fixture has to follow the
    // build's setting or the read would report it as missing.
    std::string name = BuildNamespace() == "release" ? "endpoint.json" : "endpoint-dev.json";
    std::ofstream(app_ + "/ai-connect/" + name) << R"({"v":1,"port":47800})";
    ::chmod((app_ + "/ai-connect/" + name).c_str(), 0600);
  }
  void TearDown() override {
    // With an error_code remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  std::string home_, app_;
};

TEST_F(ProgramRun, EndpointReportsTheAppOrWhyNot) {
  ProgramResult run = RunProgram(QM_PROGRAM, {"endpoint"}, home_);
  EXPECT_EQ(run.out, "{\"ok\":true,\"port\":47800}\n") << run.err;
  EXPECT_EQ(run.status, 0);

  // With the whole folder gone, the report names the folder and not the file inside it, and it has
  // no port because nothing was read.
  fs::remove_all(app_ + "/ai-connect");
  run = RunProgram(QM_PROGRAM, {"endpoint"}, home_);
  EXPECT_EQ(run.out, R"({"ok":false,"reason":"missing","path":")" + app_ + "/ai-connect\"}\n");
  EXPECT_EQ(run.status, 1);
}

TEST_F(ProgramRun, InstalledCopyChecksItself) {
  const std::string bin = app_ + "/bin";
  const std::string installed = bin + "/quorbit-mcp";
  fs::copy_file(QM_PROGRAM, installed);
  ::chmod(installed.c_str(), 0755);

  // The installed path holds separators, so startedName passes it on as typed. It is absolute and
  // free of links, and the check accepts it.
  ProgramResult run = RunProgram(installed, {"endpoint"}, home_);
  EXPECT_EQ(run.out, "{\"ok\":true,\"port\":47800}\n") << run.err;
  EXPECT_EQ(run.status, 0);

  // Started by a relative path from its own folder.
  run = RunProgram("./quorbit-mcp", {"endpoint"}, home_, bin);
  // The port is present although the report is a refusal: the file was read before the self-check
  // failed. The path is the one the program was started by, not a resolved one.
  EXPECT_EQ(run.out, R"({"ok":false,"port":47800,"reason":"denied","path":"./quorbit-mcp",)"
                     R"("rule":"the path that started the forwarder is not clean and absolute"})" "\n");
  EXPECT_EQ(run.status, 1);

  ::chmod(bin.c_str(), 0775);
  run = RunProgram(installed, {"endpoint"}, home_);
  // Mode 0775 adds write permission for the group, and that is enough for a refusal that names the
  // folder instead of the program.
  EXPECT_EQ(run.out, R"({"ok":false,"port":47800,"reason":"denied","path":")" + bin +
                         R"(","rule":"a folder on the endpoint path is writable by others"})" "\n");
  EXPECT_EQ(run.status, 1);
}

// Started by its bare name, as a shell does after looking along PATH: the
// path it was run as decides, not where links lead.
TEST_F(ProgramRun, StartedByBareNameIsJudgedByThePathItRanAs) {
  const std::string installed = app_ + "/bin/quorbit-mcp";
  fs::copy_file(QM_PROGRAM, installed);
  ::chmod(installed.c_str(), 0755);

  // A link on PATH that leads into the app folder.
  fs::create_directories(home_ + "/path-bin");
  const std::string on_path = home_ + "/path-bin/quorbit-mcp";
  ASSERT_EQ(::symlink(installed.c_str(), on_path.c_str()), 0);
  // The last argument sets a bare argv[0]. startedName then falls back on the executable's path,
  // and the expected report shows that this is the link and not its target.
  ProgramResult run = RunProgram(on_path, {"endpoint"}, home_, "", {}, "", "quorbit-mcp");
  EXPECT_EQ(run.out, R"({"ok":false,"port":47800,"reason":"denied","path":")" + on_path +
                         R"(","rule":"the forwarder's executable lies in .quorbit under another spelling or through a link"})"
                         "\n")
      << run.err;
  EXPECT_EQ(run.status, 1);

  // A home folder reached through a linked folder above it, with the
  // program installed in its app folder.
  const std::string real_home = home_ + "/real/home";
  fs::create_directories(real_home);
  // Moves the whole app folder, so the endpoint file and the installed program go along and only
  // the way to reach them changes.
  fs::rename(app_, real_home + "/.quorbit");
  ASSERT_EQ(::symlink((home_ + "/real").c_str(), (home_ + "/linked").c_str()), 0);
  const std::string linked_home = home_ + "/linked/home";
  // Accepted, unlike the link above: here the link lies above the home folder, and HOME and the
  // program's path both go through it with the same spelling.
  run = RunProgram(linked_home + "/.quorbit/bin/quorbit-mcp", {"endpoint"}, linked_home, "", {}, "", "quorbit-mcp");
  EXPECT_EQ(run.out, "{\"ok\":true,\"port\":47800}\n") << run.err;
  EXPECT_EQ(run.status, 0);
}

TEST_F(ProgramRun, ServeFindsTheAppThroughTheEndpointFile) {
  testapp::TestApp app;
  // Start returns an error that counts as false when the app is running.
  ASSERT_FALSE(app.Start());
  const std::string file = app_ + "/ai-connect/" + (BuildNamespace() == "release" ? "endpoint.json" : "endpoint-dev.json");
  // Puts the test app's real port in place of the fixture's. The file exists already, so
  // truncating it keeps its 0600 mode.
  std::ofstream(file, std::ios::trunc) << R"({"v":1,"port":)" << app.port() << "}";
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})" "\n";
  const std::vector<std::string> key{"QUORBIT_API_KEY=" + app.key()};

  // The input file holds one request and then ends, so the program answers it and stops by itself
  // with 0.
  ProgramResult served = RunProgram(QM_PROGRAM, {"serve", "--tier", "small"}, home_, "", key, initialize);
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_NE(served.out.find(R"("id":1,"result":)"), std::string::npos) << served.out << served.err;
  EXPECT_NE(served.out.find(R"("protocolVersion":"2025-06-18")"), std::string::npos) << served.out;

  ::unlink(file.c_str());
  served = RunProgram(QM_PROGRAM, {"serve", "--tier", "small"}, home_, "", key, initialize);
  // Without the endpoint file the request still gets an answer, an error that carries its id, so
  // the client is not left waiting.
  EXPECT_EQ(served.out,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"Quorbit can't be reached: open Quorbit"}})"
            "\n");
  // The read is tried again before giving up; the same reason is logged once.
  const std::string why = "quorbit-mcp: Quorbit can't be reached: missing: " + file + "\n";
  size_t at = served.err.find(why);
  EXPECT_NE(at, std::string::npos) << served.err;
  // The second search starts one character after the first match, so it would find any repeat of
  // the message.
  EXPECT_EQ(served.err.find(why, at + 1), std::string::npos) << served.err;
}

TEST_F(ProgramRun, VersionLineAndJSON) {
  const std::string ns = BuildNamespace();
  ProgramResult text = RunProgram(QM_PROGRAM, {"version"}, home_);
  EXPECT_EQ(text.status, 0);
  // The revision is written out here and in the JSON line below, so both change together with the
  // program's own.
  EXPECT_EQ(text.out, std::string("quorbit-mcp ") + QM_VERSION + " (rev 6, " + ns + " namespace)\n");
  EXPECT_TRUE(std::regex_match(std::string(QM_VERSION), std::regex(R"(v\d+\.\d+\.\d+)")));

  ProgramResult json = RunProgram(QM_PROGRAM, {"version", "--json"}, home_);
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, std::string(R"({"version":")") + QM_VERSION + R"(","commit":")" + QM_VCS_REVISION +
                          R"(","rev":6,"namespace":")" + ns + R"(","impl":"cc"})" "\n");
  // The empty last alternative allows a build without a known revision. Otherwise it must be
  // exactly 40 or 64 lower-case hex digits.
  EXPECT_TRUE(std::regex_match(std::string(QM_VCS_REVISION), std::regex("[0-9a-f]{40}|[0-9a-f]{64}|")));

  ProgramResult bad = RunProgram(QM_PROGRAM, {"version", "extra"}, home_);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out + bad.err, "");
}

}  // namespace
}  // namespace qm::cli
