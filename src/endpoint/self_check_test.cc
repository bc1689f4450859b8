/*
 * Runs File::CheckExecutable against real files in a fresh folder under /tmp. The fixture builds a
 * home with an installed copy and a second copy elsewhere; the tests then vary modes, links and
 * paths, and Refused unpacks a refusal for comparison. Steps within a test share one tree, so a
 * mode changed for one step is put back before the next. The last test calls passes and finalPath
 * directly on a tree of its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "endpoint/file.h"

namespace qm::endpoint {
namespace {

namespace fs = std::filesystem;

// A home whose app folder holds bin/quorbit-mcp, and an ordinary folder
// elsewhere holding another copy.
class SelfCheck : public ::testing::Test {
 protected:
  // Folders are made parents first, since mkdir makes one level. The files get an explicit chmod
  // because the umask shapes the mode a new file starts with.
  void SetUp() override {
    char tmpl[] = "/tmp/qm-self-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    home_ = base_ + "/home";
    app_ = home_ + "/.quorbit";
    bin_ = app_ + "/bin";
    installed_ = bin_ + "/quorbit-mcp";
    outside_ = base_ + "/opt/quorbit-mcp";
    for (const std::string& d : {home_, app_, bin_, base_ + "/opt"}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    for (const std::string& f : {installed_, outside_}) {
      std::ofstream(f) << "#!/bin/sh\n";
      ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Each path is said to belong to the effective user, who also owns what SetUp makes, so the
  // owner checks pass.
  File Reader() const {
    return File(home_, qm::Error(), "endpoint.json",
                [](const std::string&) { return static_cast<uint32_t>(::geteuid()); });
  }

  // The refusal of CheckExecutable, which must always be a causeless "denied".
  Error Refused(const std::string& started, const std::string& executable) const {
    qm::Error err = Reader().CheckExecutable(started, executable);
    const Error* e = err.Find<Error>();
    EXPECT_NE(e, nullptr) << "passed: " << started;
    if (!e) return Error("", "", "", qm::Error());
    EXPECT_EQ(e->Reason, kDenied);
    // CheckExecutable writes a cause into the rule's text and attaches none.
    EXPECT_FALSE(e->Err);
    return *e;
  }

  std::string base_, home_, app_, bin_, installed_, outside_;
};

TEST_F(SelfCheck, PassesWhereInstalledAndOutsideTheAppFolder) {
  // The two calls take the two branches of checkExecutable: first the folder and file checks, then
  // the search for a way into the app folder.
  qm::Error in_app = Reader().CheckExecutable(installed_, installed_);
  EXPECT_FALSE(in_app) << in_app.Text();
  qm::Error outside = Reader().CheckExecutable(outside_, outside_);
  EXPECT_FALSE(outside) << outside.Text();
}

TEST_F(SelfCheck, StartedPathMustBeCleanAndAbsolute) {
  // The first three don't start with "/"; the others do, but are not what cleanPath makes of them.
  for (std::string started : {std::string("bin/quorbit-mcp"), std::string("./quorbit-mcp"), std::string(""),
                              bin_ + "//quorbit-mcp", bin_ + "/quorbit-mcp/", bin_ + "/../bin/quorbit-mcp"}) {
    Error e = Refused(started, installed_);
    EXPECT_EQ(e.Path, started);
    EXPECT_EQ(e.Rule, "the path that started the forwarder is not clean and absolute");
  }
}

TEST_F(SelfCheck, InstalledCopyMustBeTrustedAndTheRunningFile) {
  // 0775 & 022 leaves the group write bit, and the folder chain is checked before the file is
  // opened.
  ASSERT_EQ(::chmod(bin_.c_str(), 0775), 0);
  Error e = Refused(installed_, installed_);
  EXPECT_EQ(e.Path, bin_);
  EXPECT_EQ(e.Rule, "a folder on the endpoint path is writable by others");
  ASSERT_EQ(::chmod(bin_.c_str(), 0755), 0);

  ASSERT_EQ(::chmod(installed_.c_str(), 0775), 0);
  e = Refused(installed_, installed_);
  EXPECT_EQ(e.Path, installed_);
  EXPECT_EQ(e.Rule, "the forwarder's executable is writable by others");
  ASSERT_EQ(::chmod(installed_.c_str(), 0755), 0);

  // The installed file itself passes here; what fails is the comparison with the file behind
  // `executable`.
  e = Refused(installed_, outside_);
  EXPECT_EQ(e.Path, installed_);
  EXPECT_EQ(e.Rule, "the forwarder's executable is not the file this process runs");

  // A missing file yields a reason with no rule of its own, so CheckExecutable builds the text
  // from the reason.
  ASSERT_EQ(::unlink(installed_.c_str()), 0);
  e = Refused(installed_, outside_);
  EXPECT_EQ(e.Path, installed_);
  EXPECT_EQ(e.Rule, "the forwarder's executable can't be checked (missing)");
}

TEST_F(SelfCheck, ReachingIntoTheAppFolderFromElsewhereIsRefused) {
  const std::string rule = "the forwarder's executable lies in .quorbit under another spelling or through a link";
  // A link to the installed file.
  const std::string link = base_ + "/opt/link";
  ASSERT_EQ(::symlink(installed_.c_str(), link.c_str()), 0);
  Error e = Refused(link, installed_);
  EXPECT_EQ(e.Path, link);
  EXPECT_EQ(e.Rule, rule);

  // A linked folder leading into the app folder.
  const std::string via = base_ + "/via";
  // Walking up from "via" by name leads to base_, past the app folder; the refusal comes from
  // finalPath, which resolves the link first.
  ASSERT_EQ(::symlink(bin_.c_str(), via.c_str()), 0);
  e = Refused(via + "/quorbit-mcp", installed_);
  EXPECT_EQ(e.Rule, rule);

  // Started from outside, but the running file lies in the app folder.
  e = Refused(outside_, installed_);
  // The started path is reported even though `executable` is the one that leads inside.
  EXPECT_EQ(e.Path, outside_);
  EXPECT_EQ(e.Rule, rule);

  // A started path that no longer resolves.
  e = Refused(base_ + "/opt/gone", outside_);
  EXPECT_EQ(e.Path, base_ + "/opt/gone");
  EXPECT_EQ(e.Rule.rfind("the forwarder's executable can't be checked (unreachable): open ", 0), 0u) << e.Rule;
}

TEST_F(SelfCheck, UnknownHomeGivesARuleWithItsCause) {
  // The home error returns before any owner check, so the 0 from this lookup plays no part.
  File f("", errHomeUnknown, "endpoint.json", [](const std::string&) { return 0u; });
  qm::Error err = f.CheckExecutable(outside_, outside_);
  const Error* e = err.Find<Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Reason, kDenied);
  EXPECT_EQ(e->Path, "");
  EXPECT_EQ(e->Rule, "the forwarder's executable can't be checked (unreachable): the home directory is unknown");
  EXPECT_FALSE(e->Err);
}

TEST(SelfCheckHelpers, PassesWalksUpByIdentityAndFinalPathResolves) {
  char tmpl[] = "/tmp/qm-walk-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string base = tmpl;
  fs::create_directories(base + "/a/b/c");
  fs::create_directory_symlink(base + "/a/b", base + "/l");
  Result<platform::FileStatus> a = platform::StatPath(base + "/a");
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(passes(base + "/a/b/c", *a));
  EXPECT_TRUE(passes(base + "/a", *a));
  EXPECT_FALSE(passes(base, *a));
  EXPECT_FALSE(passes(base + "/missing/x", *a));
  // Lexical parents: the link's own parent is not a.
  EXPECT_FALSE(passes(base + "/l", *a));

  Result<std::string> resolved = finalPath(base + "/l/c");
  ASSERT_TRUE(resolved.ok()) << resolved.error().Text();
  // The expected side is made canonical too, as /tmp may itself be a link.
  EXPECT_EQ(*resolved, fs::canonical(base + "/a/b/c").string());
  EXPECT_FALSE(finalPath(base + "/l/none").ok());
  fs::remove_all(base);
}

}  // namespace
}  // namespace qm::endpoint
