// The command line as an assistant app meets it: the real program in a child
// process.
#include "cli/commands.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "base/testing/fake_streams.h"
#include "cli/flags.h"
#include "testing/private_tmp.h"
#include "testing/subprocess.h"

namespace qm::cli {
namespace {

using testing::Child;
using testing::ChildOptions;

const std::string kUsageText = kUsage;

// What a finished child leaves behind: its exit status and the text of both outputs.
struct Outcome {
  int status;
  std::string out, err;
};

// Runs the program to its end with `input` as its whole standard input.
Outcome RunProgram(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                   const std::string& input = "") {
  // emplace adds the key only when the caller has not given that variable a value of its own.
  env.emplace("QUORBIT_API_KEY", "k");
  Child c(ChildOptions{std::move(args), env});
  c.Write(input);
  // The end of input is what lets a serving child stop by itself, so this has to come before Wait.
  c.CloseStdin();
  int status = c.Wait();
  return {status, c.Stdout(), c.Stderr()};
}

// Three kinds of ending share status 2: usage text alone, a complaint followed by the usage text,
// and silence for a stray argument. The texts are compared whole, so a change of wording in the
// commands or the flag parser has to be made here too.
TEST(CommandLine, UsageErrorsExitWith2AndTheExactTexts) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string err;
  };
  // An absolute folder for the variable. In the `--files-dir=` case it would pass the path check,
  // so the complaint proves that the empty flag won over it.
  const std::string abs = "/tmp/files-" + std::to_string(::getpid());
  const Case cases[] = {
      {{}, {}, kUsageText},
      {{"Serve"}, {}, kUsageText},
      {{"serve", "stray"}, {}, ""},
      {{"serve", "--tier", "Full"}, {}, "quorbit-mcp: --tier must be small, large or full\n" + kUsageText},
      {{"serve", "--files-dir="}, {{"QUORBIT_MCP_FILES_DIR", abs}},
       "quorbit-mcp: --files-dir must be an absolute path\n" + kUsageText},
      {{"serve"}, {{"QUORBIT_MCP_FILES_DIR", "relative/dir"}},
       "quorbit-mcp: QUORBIT_MCP_FILES_DIR must be an absolute path\n" + kUsageText},
      {{"serve", "--nope"}, {}, "flag provided but not defined: -nope\n" + kUsageText},
      {{"serve", "--tier"}, {}, "flag needs an argument: -tier\n" + kUsageText},
      {{"serve", "-h"}, {}, kUsageText},
      {{"version", "--json=maybe"}, {}, "invalid boolean value \"maybe\" for -json: parse error\n" + kUsageText},
      {{"version", "extra"}, {}, ""},
  };
  // The cases share one message made of their arguments, which tells them apart when one fails.
  for (const Case& c : cases) {
    Outcome o = RunProgram(c.args, c.env);
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    EXPECT_EQ(o.status, 2) << shown;
    EXPECT_EQ(o.err, c.err) << shown;
    EXPECT_EQ(o.out, "") << shown;
  }
}

// If the placeholder were taken as a folder, it would be refused as not absolute and the status
// would be 2. Status 0 and an answered ping show that serving went ahead without a folder.
TEST(CommandLine, ThePlaceholderFolderCountsAsUnset) {
  Outcome o = RunProgram({"serve", "--tier", "small"}, {{"QUORBIT_MCP_FILES_DIR", "${user_config.files_dir}"}},
                         "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

TEST(CommandLine, SignalsEndServeWith0AndAClosedStdoutWith1) {
  // Serving the full tier without a files folder makes a temporary one that
  // is never removed: under this test's own TMPDIR.
  testing::PrivateTmp tmp(/*set_env=*/false);
  for (int sig : {SIGTERM, SIGINT}) {
    // TMPDIR is handed to the child alone, so its temporary folder can be counted at the end of
    // the test.
    Child c(ChildOptions{{"serve"}, {{"QUORBIT_API_KEY", "k"}, {"TMPDIR", tmp.path()}}});
    c.Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
    ASSERT_TRUE(c.WaitForOutput("\"result\":{}"));  // serving, signals handled
    c.Signal(sig);
    EXPECT_EQ(c.Wait(), 0) << sig;
    EXPECT_NE(c.Stderr().find("quorbit-mcp: shutdown: signal\n"), std::string::npos);
  }
  // Here the output breaks while the program is serving. serveCmd has called ignoreBrokenPipe by
  // then, so the lost reply ends the relay with status 1 instead of killing the process.
  ChildOptions o{{"serve"}, {{"QUORBIT_API_KEY", "k"}, {"TMPDIR", tmp.path()}}, /*close_stdout_early=*/true};
  Child c(o);
  c.Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(c.Wait(), 1);  // not killed by SIGPIPE
  EXPECT_NE(c.Stderr().find("shutdown: stdout is closed or stalled"), std::string::npos);
  EXPECT_EQ(tmp.TempFolders(), 3);  // one per run, all made here
}

// A standard output closed before the program started is reopened on
// /dev/null, where every reply would vanish: the run ends as for an output
// that breaks later, even with the input still open.
TEST(CommandLine, AStdoutClosedAtStartEndsServeWith1) {
  ChildOptions o{{"serve", "--tier", "small"}, {{"QUORBIT_API_KEY", "k"}}};
  o.stdout_closed_at_start = true;
  Child c(o);
  c.Write("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_NE(c.Stderr().find("quorbit-mcp: shutdown: stdout is closed or stalled\n"), std::string::npos)
      << c.Stderr();
}

TEST(CommandLine, TheAppFolderInARefusalIsJoinedCleanly) {
  char tmpl[] = "/tmp/qm-home-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string home = tmpl;
  // HOME ends in a slash on purpose. The refusal must still name the app folder with a single
  // separator, as in "/tmp/qm-home-x/.quorbit", and not with two. Neither .quorbit nor the folder
  // inside it exists at this point, so the refusal comes from the paths themselves.
  Outcome o = RunProgram({"serve", "--files-dir", home + "/.quorbit/files"}, {{"HOME", home + "/"}});
  std::filesystem::remove_all(home);
  EXPECT_EQ(o.status, 6);
  EXPECT_EQ(o.err, "quorbit-mcp: --files-dir: the files folder must be apart from Quorbit's own folder " + home +
                       "/.quorbit: " + home + "/.quorbit/files\n");
}

// Calls run() inside the test process, because the environment of a child could not be looked at
// afterwards.
TEST(CommandLine, TheKeyLeavesTheEnvironmentEvenOnAUsageError) {
  ::setenv("QUORBIT_API_KEY", "secret-key", 1);
  auto err = std::make_shared<testing::RecordingWriter>();
  // The input may be null here: the bad tier makes serveCmd return before it passes the streams
  // on.
  Streams io{nullptr, std::make_shared<testing::RecordingWriter>(), err};
  EXPECT_EQ(run({"serve", "--tier", "huge"}, io), 2);
  EXPECT_EQ(std::getenv("QUORBIT_API_KEY"), nullptr);
  EXPECT_EQ(err->Text().find("secret-key"), std::string::npos);
}

TEST(Namespace, OnlyTheReleaseMarkerGivesRelease) {
  EXPECT_EQ(namespaceOf("quorbit-mcp-namespace:release"), "release");
  EXPECT_EQ(namespaceOf("release"), "release");
  EXPECT_EQ(namespaceOf("quorbit-mcp-namespace:beta"), "dev");
  // The prefix alone leaves an empty marker, which is not "release".
  EXPECT_EQ(namespaceOf("quorbit-mcp-namespace:"), "dev");
  EXPECT_EQ(namespaceOf("other"), "dev");
}

TEST(FlagSet, StopsAtTheFirstNonFlagAndNotesPresence) {
  FlagSet f;
  std::string tier = "full", dir;
  f.text("tier", &tier);
  f.text("files-dir", &dir);
  testing::RecordingWriter err;
  // Both dash forms and both ways to give a value appear here. The empty argument after
  // --files-dir is taken as its value, and "rest" stops the parser, so the later "--tier large" is
  // left over and tier stays "small".
  ASSERT_TRUE(f.parse({"-tier=small", "--files-dir", "", "rest", "--tier", "large"}, err));
  EXPECT_EQ(tier, "small");
  EXPECT_TRUE(f.seen("files-dir"));
  EXPECT_EQ(dir, "");
  EXPECT_EQ(f.rest(), (std::vector<std::string>{"rest", "--tier", "large"}));
  EXPECT_EQ(err.Text(), "");
}

}  // namespace
}  // namespace qm::cli
