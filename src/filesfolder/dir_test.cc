/*
 * Exercises the two ways of opening the files folder, the lenient one for a path the user names
 * and the strict one for temporary folders, against real folders, links and modes on disk. Most
 * checks compare the whole error text or its start, so a changed message fails here. Process-wide
 * state, such as the access-list reader, TMPDIR and the umask, is swapped for a test and put back
 * afterwards. Checks that need another user or a low descriptor limit run in a forked child and
 * send their result back as text.
 */
#include "filesfolder/dir.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "filesfolder/name.h"
#include "filesfolder/paths.h"
#include "filesfolder/test_util.h"

namespace qm::files {
namespace {

using testing::TempFolder;

// Dir::Path holds the resolved path, so expected paths start from this too; otherwise a link above
// the temporary folder would make equal folders compare unequal.
std::string realOf(const std::string& p) { return resolveLinks(p).value(); }

// The mask drops the file type and keeps the permission, set-id and sticky bits, so results
// compare directly with values such as 0700.
mode_t modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Replaces the access-list reader for one test.
class AclReaderFake {
 public:
  // aclReader is a plain function pointer shared by the whole process, so a fake must be a
  // function without captures. The destructor puts the old reader back even when a fatal assertion
  // leaves the test early.
  explicit AclReaderFake(AclReader r) : saved_(aclReader) { aclReader = r; }
  ~AclReaderFake() { aclReader = saved_; }

 private:
  AclReader saved_;
};

// The fakes ignore the descriptor. In the summary the first number counts entries and the second
// those that grant access: {2, 0} must pass the strict rules and {2, 1} must be refused.
Result<AclSummary> noAcl(int) { return AclSummary{}; }
Result<AclSummary> denyOnly(int) { return AclSummary{2, 0}; }
Result<AclSummary> granting(int) { return AclSummary{2, 1}; }
Result<AclSummary> unreadable(int) { return Error::New("unreadable extended security attribute"); }

// Sets an environment variable for one test.
class EnvVar {
 public:
  // The old value is copied because setenv may invalidate the pointer getenv returned. had_ keeps
  // an unset variable apart from one set to an empty text. The name is held as a pointer only and
  // must outlive the object.
  EnvVar(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv(name, value, 1);
  }
  ~EnvVar() {
    if (had_) {
      ::setenv(name_, old_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

// A tilde gets no shell treatment, so "~/files" counts as relative. A ".." is refused wherever it
// stands, even where "/a/../b" could be reduced to "/b". None of these errors may carry a Refusal.
TEST(Open, RefusesRelativeAndClimbingPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"files", "the files folder must be an absolute path: files"},
      {"~/files", "the files folder must be an absolute path: ~/files"},
      {"", "the files folder must be an absolute path: "},
      {"/a/../b", "the files folder must be an absolute path without \"..\": /a/../b"},
      {"/a/b/..", "the files folder must be an absolute path without \"..\": /a/b/.."},
  };
  for (const auto& [path, want] : cases) {
    Result<std::shared_ptr<Dir>> d = Open(path, {});
    ASSERT_FALSE(d.ok()) << path;
    EXPECT_EQ(d.error().Text(), want);
    EXPECT_EQ(d.error().Find<Refusal>(), nullptr);
  }
}

TEST(Open, CreatesMissingLevelsWithMode0700AndCleansThePath) {
  TempFolder t;
  // With 022 masked off, levels made with 0777 would come out as 0755, so finding 0700 shows the
  // mode was asked for. The mask is put back before the first assertion, which could leave the
  // test early.
  mode_t old = ::umask(022);
  Result<std::shared_ptr<Dir>> d = Open(t.path() + "/a/./b//c/", {});
  ::umask(old);
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ((*d)->Path(), realOf(t.path()) + "/a/b/c");
  EXPECT_FALSE((*d)->Temporary());
  EXPECT_TRUE((*d)->Located());
  for (const char* level : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(modeOf(t.path() + level), 0700u) << level;
  // An existing folder keeps its mode: the user's choice is trusted.
  ASSERT_EQ(::chmod((t.path() + "/a").c_str(), 0777), 0);
  Result<std::shared_ptr<Dir>> again = Open(t.path() + "/a", {});
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(modeOf(t.path() + "/a"), 0777u);
}

// The link is resolved at opening and not again, so Path shows the target instead of the link.
TEST(Open, FollowsALinkOnceAndKeepsItsTarget) {
  TempFolder t;
  ASSERT_EQ(::mkdir((t / "target").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("target", (t / "link").c_str()), 0);
  Result<std::shared_ptr<Dir>> d = Open(t / "link", {});
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ((*d)->Path(), realOf(t / "target"));
  // Retargeting the link later does not move the folder.
  ASSERT_EQ(::mkdir((t / "other").c_str(), 0700), 0);
  ASSERT_EQ(::unlink((t / "link").c_str()), 0);
  ASSERT_EQ(::symlink("other", (t / "link").c_str()), 0);
  // The file goes into the old target after the link already leads to "other". Finding it through
  // the root handle proves that the handle, not the path, decides where operations land.
  ASSERT_TRUE(testing::writeFile(t / "target/here", "x"));
  EXPECT_TRUE((*d)->root().Status("here").ok());
}

TEST(Open, RefusesWhatIsNotAFolder) {
  TempFolder t;
  ASSERT_TRUE(testing::writeFile(t / "file", "x"));
  Result<std::shared_ptr<Dir>> d = Open(t / "file", {});
  ASSERT_FALSE(d.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message comes from the system and is left open.
  EXPECT_EQ(d.error().Text().rfind("the files folder can't be opened (it must be a directory): ", 0), 0u)
      << d.error().Text();
}

TEST(Open, ReportsAFolderThatCannotBeCreated) {
  // sysfs refuses new folders even to the superuser.
  Result<std::string> hex = randomHex(4);
  // The random piece keeps the name from already existing. Two levels are missing, and the
  // expected message names the upper one, where creation has to begin.
  std::string path = "/sys/qm-files-" + *hex + "/x";
  if (::access("/sys/kernel", F_OK) != 0) GTEST_SKIP() << "no sysfs here";
  Result<std::shared_ptr<Dir>> d = Open(path, {});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text().rfind("the files folder can't be created: mkdir /sys/qm-files-", 0), 0u)
      << d.error().Text();
}

// A home folder with the app folder in it, and links to both.
class AppFolderTest : public ::testing::Test {
 protected:
  // home_ is a resolved path while t_ is used as given, and "alias" is a second way to the same
  // home folder. Tests combine them to reach one folder by different texts.
  void SetUp() override {
    home_ = realOf(t_.path()) + "/home";
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(home_.c_str(), (t_ / "alias").c_str()), 0);
  }
  // Kept out of SetUp because some tests need the app folder to be missing when Open decides.
  void makeApp() {
    ASSERT_EQ(::mkdir((home_ + "/.quorbit").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home_ + "/.quorbit/inner").c_str(), 0700), 0);
    ASSERT_EQ(::symlink((home_ + "/.quorbit").c_str(), (t_ / "applink").c_str()), 0);
  }
  std::string app() const { return home_ + "/.quorbit"; }

  TempFolder t_;
  std::string home_;
};

// The refused cases cover the same folder, one inside the other in both directions, and each of
// these through links. "/.quorbit-files" must be accepted although its text begins with the app
// folder's path, which a bare prefix comparison would get wrong.
TEST_F(AppFolderTest, KeepsTheFilesFolderApartFromTheAppFolder) {
  makeApp();
  struct Case {
    std::string files;
    std::string app;
    bool refused;
  };
  const Case cases[] = {
      {app(), app(), true},
      {app() + "/inner", app(), true},
      {app() + "/new/deeper", app(), true},
      {home_, app(), true},
      {t_.path(), app(), true},
      {t_ / "applink", app(), true},
      {app(), t_ / "alias/.quorbit", true},
      {t_ / "alias/.quorbit/inner", app(), true},
      {app() + "/inner", t_ / "alias/./.quorbit/", true},
      {home_ + "/Downloads", app(), false},
      {home_ + "/.quorbit-files", app(), false},
      {t_ / "elsewhere", app(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files + " vs " + c.app);
    // The missing first entry must neither cause an error nor end the check, since the folder that
    // matters comes second.
    Result<std::shared_ptr<Dir>> d = Open(c.files, {"/nonexistent/first", c.app});
    if (!c.refused) {
      EXPECT_TRUE(d.ok()) << d.error().Text();
      continue;
    }
    ASSERT_FALSE(d.ok());
    // The message shows the app folder as the caller wrote it, here even with "/./" and a trailing
    // slash, but the files folder in its cleaned form.
    EXPECT_EQ(d.error().Text(),
              "the files folder must be apart from Quorbit's own folder " + c.app + ": " + cleanPath(c.files));
  }
}

// With no app folder on disk there is no status to compare, so the overlap has to be found from
// where the missing name would lie. The second attempt does the same with both paths going through
// the link.
TEST_F(AppFolderTest, RefusesAFolderThatWouldHoldAnAppFolderNotMadeYet) {
  Result<std::shared_ptr<Dir>> d = Open(home_, {app()});
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(), "the files folder must be apart from Quorbit's own folder " + app() + ": " + home_);
  Result<std::shared_ptr<Dir>> via_link = Open(t_ / "alias", {t_ / "alias/.quorbit"});
  EXPECT_FALSE(via_link.ok());
  Result<std::shared_ptr<Dir>> beside = Open(home_ + "/Documents", {app()});
  EXPECT_TRUE(beside.ok()) << beside.error().Text();
}

// Every path under `root`, links not followed.
std::set<std::string> treeOf(const std::string& root) {
  std::set<std::string> out;
  // The iterator does not enter linked folders by default, so "alias" is listed as one name and
  // the home folder is not walked twice. Names alone are collected; a changed mode or content
  // would not show.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) out.insert(entry.path().string());
  return out;
}

TEST_F(AppFolderTest, DecidesBeforeMakingAnything) {
  struct Case {
    std::string files;
    std::string app;
  };
  // The list of names before and after must match, so even a level that was made and removed again
  // on refusal would pass, but one left behind fails. A fatal assertion leaves this lambda only,
  // and the remaining cases still run.
  auto refusedLeavingTheDiskAlone = [&](const Case& c) {
    SCOPED_TRACE(c.files + " vs " + c.app);
    std::set<std::string> before = treeOf(t_.path());
    Result<std::shared_ptr<Dir>> d = Open(c.files, {c.app});
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text(),
              "the files folder must be apart from Quorbit's own folder " + c.app + ": " + cleanPath(c.files));
    EXPECT_EQ(treeOf(t_.path()), before);
  };
  // The app folder not made yet: neither it nor anything in it is made.
  const Case before_app[] = {
      {app() + "/new/deeper", app()},
      {app(), app()},
      {t_ / "alias/.quorbit/new", app()},
      {home_ + "/new", home_ + "/new/.quorbit"},
  };
  // In the last of these cases neither folder exists: making "new" would create the future parent
  // of the app folder, so it must be refused from the paths alone.
  for (const Case& c : before_app) refusedLeavingTheDiskAlone(c);
  // Must come after the first group, which depends on the app folder being absent.
  makeApp();
  const Case with_app[] = {
      {app() + "/new/deeper", app()},
      {app() + "/inner/new", t_ / "alias/.quorbit"},
      {t_ / "applink/new/deeper", app()},
  };
  // Here the app folder exists and the missing levels lie below it, reached directly, through the
  // home link or through a link to the app folder itself.
  for (const Case& c : with_app) refusedLeavingTheDiskAlone(c);

  // Beside the app folder, the missing levels are made as before.
  Result<std::shared_ptr<Dir>> beside = Open(home_ + "/Downloads/new", {app()});
  ASSERT_TRUE(beside.ok()) << beside.error().Text();
  EXPECT_TRUE(testing::exists(home_ + "/Downloads/new"));
}

// Runs `body` in a forked child, as `nobody` when this process is the
// superuser, and returns the text it produced.
std::string inChild(bool as_nobody, const std::function<std::string()>& body) {
  // Looked up before the fork, while the parent's descriptors are still open. The fixed numbers
  // serve when no account has that name.
  struct passwd* pw = ::getpwnam("nobody");
  uid_t uid = pw ? pw->pw_uid : 65534;
  gid_t gid = pw ? pw->pw_gid : 65534;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "<no pipe>";
  pid_t pid = ::fork();
  if (pid == 0) {
    // The report goes out on descriptor 3; nothing else stays open beside
    // the standard streams.
    if (pipe_fds[1] != 3) {
      ::dup2(pipe_fds[1], 3);
      // If the pipe was given 3 and 4, dup2 has just replaced the read end at 3 by the write end.
      pipe_fds[1] = 3;
    }
    // This also closes the write end's first number when it was above 3, so 3 is the child's one
    // way to the pipe.
    for (int fd = 4; fd < 1024; ++fd) ::close(fd);
    // Skipped when the read end was 3, since that number now carries the report and closing it
    // would lose the text.
    if (pipe_fds[0] != 3) ::close(pipe_fds[0]);
    std::string text;
    // Groups go first and the user last: once the user id is given up, the process may no longer
    // change its groups. All three ids are set, so the child cannot switch back.
    if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                      ::setresuid(uid, uid, uid) != 0)) {
      text = "<cannot become nobody>";
    } else {
      // A failed test expectation in here would be recorded in the child's memory and lost, so the
      // body has to return what it finds. The child then leaves by _exit, which runs no
      // destructors of objects copied from the parent.
      text = body();
    }
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[512];
  // Read returns 0 once the child has ended, because the parent closed its own write end above.
  // Reading comes before waiting, so a child blocked on a full pipe cannot hang the test.
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  // The status is collected to reap the child but not examined; a child that dies early shows up
  // as an empty text.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Turns a result into text, since a Dir cannot cross the pipe from the child.
std::string outcome(const Result<std::shared_ptr<Dir>>& d) { return d.ok() ? "opened" : d.error().Text(); }

TEST(Open, WalksUpThroughFoldersItMayOnlySearch) {
  // A user who may pass through the folders above but not list them. The
  // superuser may list anything, so the check runs as nobody then; another
  // user takes the read permission from a folder of its own.
  bool root = ::geteuid() == 0;
  TempFolder t;
  std::string base = realOf(t.path());
  std::string locked = base + "/locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((locked + "/files").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((locked + "/app").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((locked + "/app/inner").c_str(), 0700), 0);
  // As nobody, the child must enter these 0700 folders and make new ones in "files", so they are
  // given to that user. "locked" and the base stay with the superuser. The -1 leaves the group
  // unchanged.
  if (root) {
    struct passwd* pw = ::getpwnam("nobody");
    uid_t uid = pw ? pw->pw_uid : 65534;
    for (const char* mine : {"/files", "/app", "/app/inner"}) {
      ASSERT_EQ(::chown((locked + mine).c_str(), uid, static_cast<gid_t>(-1)), 0) << mine;
    }
  }
  // The bits that count differ: nobody falls under "others", where 0711 leaves search alone, while
  // an ordinary user is the owner, where 0311 leaves write and search but no read.
  mode_t search_only = root ? 0711 : 0311;
  ASSERT_EQ(::chmod(base.c_str(), search_only), 0);
  ASSERT_EQ(::chmod(locked.c_str(), search_only), 0);
  const std::string app = locked + "/app";

  struct Case {
    std::string files;
    std::string want;
  } cases[] = {
      {locked + "/files", "opened"},
      {locked + "/files/new/deeper", "opened"},
      {app + "/inner", "the files folder must be apart from Quorbit's own folder " + app + ": " + app + "/inner"},
      {app + "/inner2/deeper",
       "the files folder must be apart from Quorbit's own folder " + app + ": " + app + "/inner2/deeper"},
  };
  for (const Case& c : cases) {
    // Each case has its own child, so giving up the superuser's rights does not touch the test
    // process or the next case.
    EXPECT_EQ(inChild(root, [&] { return outcome(Open(c.files, {app})); }), c.want) << c.files;
  }
  // Refusal came before creation: not even the first missing level was made.
  EXPECT_FALSE(testing::exists(app + "/inner2"));
}

TEST(Open, SaysSoWhenTheWalkUpFails) {
  // With room for only two more descriptors the walk runs out of them two
  // levels up.
  TempFolder t;
  std::string base = realOf(t.path());
  ASSERT_EQ(::mkdir((base + "/a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((base + "/a/files").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((base + "/app").c_str(), 0700), 0);
  // The limit is lowered in a child because a lowered hard limit cannot be raised again by an
  // ordinary user and would starve later tests.
  std::string got = inChild(false, [&] {
    // One full run first: the undefined-behaviour checker verifies a
    // class's type the first time one is used, with a pipe, and would see
    // every object as broken once no descriptor is left for it.
    if (outcome(Open(base + "/a/files", {base + "/app"})) != "opened") return std::string("<no warm-up>");
    (void)Error::Context("warm-up", platform::Errno("warm-up", EMFILE)).Text();
    // Descriptors 0 to 3 are taken.
    struct rlimit rl = {6, 6};
    // A limit of 6 allows descriptors 0 to 5. With 0 to 3 taken, 4 and 5 remain, and the third
    // folder opened during the walk fails.
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return std::string("<no limit>");
    return outcome(Open(base + "/a/files", {base + "/app"}));
  });
  // A walk that cannot be finished is an error of its own. It must not count as "apart", or an
  // overlap could go unnoticed.
  EXPECT_EQ(got, "the files folder can't be checked against Quorbit's own folder " + base +
                     "/app: open ..: Too many open files");
}

TEST_F(AppFolderTest, WithinPhysicalAndBelowSeeThroughLinks) {
  makeApp();
  Result<platform::FileStatus> app_st = platform::StatPath(app());
  Result<platform::FileStatus> home_st = platform::StatPath(home_);
  ASSERT_TRUE(app_st.ok() && home_st.ok());
  // "missing" does not exist, so the match comes from a folder above it by path. The third check
  // turns the question round: a parent is not within its child.
  EXPECT_TRUE(within(app() + "/inner/missing", *app_st));
  EXPECT_TRUE(within(app(), *home_st));
  EXPECT_FALSE(within(home_, *app_st));
  // The link is replaced by its target as far as the path exists, and "missing/tail" is appended
  // unchanged. In the next check nothing below the root exists, and "x/.." cancels out in the
  // text.
  EXPECT_EQ(physical(t_ / "alias/.quorbit/missing/tail"), app() + "/missing/tail");
  EXPECT_EQ(physical("/nonexistent-root-piece/x/../y"), "/nonexistent-root-piece/y");

  Result<std::unique_ptr<platform::Folder>> inner = platform::OpenFolder(app() + "/inner");
  ASSERT_TRUE(inner.ok());
  // Starts from an open handle instead of a path, and finds the home folder two levels up.
  Result<bool> up = below(**inner, *home_st);
  ASSERT_TRUE(up.ok());
  EXPECT_TRUE(*up);
  Result<bool> not_up = below(**inner, *platform::StatPath(app() + "/inner"));
  ASSERT_TRUE(not_up.ok());
  EXPECT_FALSE(*not_up);  // the folder itself is not above itself
}

TEST(Located, TurnsFalseWhenTheFolderIsMovedOrReplaced) {
  TempFolder t;
  Result<std::shared_ptr<Dir>> d = Open(t / "files", {});
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE((*d)->Located());
  ASSERT_EQ(::rename((t / "files").c_str(), (t / "moved").c_str()), 0);
  EXPECT_FALSE((*d)->Located());
  // The opened folder still exists as "moved", so the new one cannot have been given its inode
  // number, and comparing identities surely tells them apart.
  ASSERT_EQ(::mkdir((t / "files").c_str(), 0700), 0);
  EXPECT_FALSE((*d)->Located());
  ASSERT_EQ(::rmdir((t / "files").c_str()), 0);
  ASSERT_TRUE(testing::writeFile(t / "files", ""));
  EXPECT_FALSE((*d)->Located());
  ASSERT_EQ(::unlink((t / "files").c_str()), 0);
  ASSERT_EQ(::rename((t / "moved").c_str(), (t / "files").c_str()), 0);
  // Located looks afresh at each call: moving the original folder back makes it true again after
  // several false answers.
  EXPECT_TRUE((*d)->Located());
  EXPECT_TRUE((*d)->Close().ok());
  // The second call finds the handle already closed and must still report success.
  EXPECT_TRUE((*d)->Close().ok());
}

TEST(Temp, MakesAPrivateFolderUnderTMPDIR) {
  TempFolder t;
  ASSERT_EQ(::chmod(t.path().c_str(), 01777), 0);  // a shared base is fine
  EnvVar tmpdir("TMPDIR", t.path().c_str());
  Result<std::shared_ptr<Dir>> d = Temp();
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_TRUE((*d)->Temporary());
  std::string base = realOf(t.path()) + "/quorbit-mcp-files-";
  // TMPDIR is given as the plain path, but the result carries the resolved one. What follows the
  // fixed start must be 16 lowercase hexadecimal digits, different for each of the two folders
  // made here.
  ASSERT_EQ((*d)->Path().rfind(base, 0), 0u) << (*d)->Path();
  std::string hex = (*d)->Path().substr(base.size());
  EXPECT_EQ(hex.size(), 16u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(modeOf((*d)->Path()), 0700u);
  Result<std::shared_ptr<Dir>> other = Temp();
  ASSERT_TRUE(other.ok());
  EXPECT_NE((*other)->Path(), (*d)->Path());
  // Closing leaves the folder in place.
  ASSERT_TRUE((*d)->Close().ok());
  EXPECT_TRUE(testing::exists((*d)->Path()));
}

TEST(Temp, UsesTmpWhenTMPDIRIsEmpty) {
  // Keeps the result independent of access-list entries the system's /tmp might hand down to new
  // folders. The folder lies outside any TempFolder, so the test removes it itself.
  AclReaderFake acl(&noAcl);
  EnvVar tmpdir("TMPDIR", "");
  Result<std::shared_ptr<Dir>> d = Temp();
  ASSERT_TRUE(d.ok()) << d.error().Text();
  std::string path = (*d)->Path();
  EXPECT_EQ(path.rfind(realOf("/tmp") + "/quorbit-mcp-files-", 0), 0u) << path;
  ::rmdir(path.c_str());
}

TEST(Temp, ReportsABaseThatCannotHoldIt) {
  AclReaderFake acl(&noAcl);
  TempFolder t;
  // The text from t / "missing" lives only until the end of this line, which is enough because
  // setenv copies the value.
  EnvVar tmpdir("TMPDIR", (t / "missing").c_str());
  Result<std::shared_ptr<Dir>> d = Temp();
  ASSERT_FALSE(d.ok());
  std::string text = d.error().Text();
  std::string head = "no temporary files folder: mkdir " + t.path() + "/missing/quorbit-mcp-files-";
  std::string tail = ": No such file or directory";
  EXPECT_EQ(text.rfind(head, 0), 0u) << text;
  // The random digits cannot be known, so the length stands in for them: start, 16 digits and end
  // must add up with nothing between.
  EXPECT_EQ(text.size(), head.size() + 16 + tail.size()) << text;
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

TEST(Temp, AppliesTheAccessListRule) {
  TempFolder t;
  EnvVar tmpdir("TMPDIR", t.path().c_str());
  {
    AclReaderFake acl(&denyOnly);
    EXPECT_TRUE(Temp().ok());
  }
  {
    AclReaderFake acl(&granting);
    Result<std::shared_ptr<Dir>> d = Temp();
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text().rfind("the files folder has an access list (ACL) that grants access: " +
                                         realOf(t.path()) + "/quorbit-mcp-files-",
                                     0),
              0u)
        << d.error().Text();
  }
  {
    // A list that cannot be read leads to refusal, not to acceptance as if it were empty.
    AclReaderFake acl(&unreadable);
    Result<std::shared_ptr<Dir>> d = Temp();
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().Text(), "the files folder's access list can't be read: unreadable extended security attribute");
  }
}

TEST(Temp, RefusesAFolderThatInheritsAGrantingACL) {
  TempFolder t;
  // Default entries on a folder are copied to folders made in it, so the one Temp makes receives
  // the entry without anyone touching it. The command fails, and the test is skipped, where the
  // tool or access-list support is absent.
  std::string cmd = "setfacl -d -m u:4242:rwx '" + t.path() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "no access lists here";
  EnvVar tmpdir("TMPDIR", t.path().c_str());
  Result<std::shared_ptr<Dir>> d = Temp();
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text().rfind("the files folder has an access list (ACL) that grants access: ", 0), 0u)
      << d.error().Text();
}

TEST(StrictOpen, AppliesTheFolderRulesInOrder) {
  AclReaderFake acl(&noAcl);
  TempFolder t;
  std::string base = realOf(t.path());
  ASSERT_EQ(::mkdir((base + "/good").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((base + "/shared").c_str(), 0700), 0);
  // Set by chmod because mkdir applies the umask: under 022 a requested 0770 would become 0750 and
  // no longer be writable by the group.
  ASSERT_EQ(::chmod((base + "/shared").c_str(), 0770), 0);
  ASSERT_EQ(::mkdir((base + "/open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((base + "/open").c_str(), 0702), 0);
  // Reading by others is accepted in the strict rules; writing by the group or others is what they
  // refuse.
  ASSERT_EQ(::mkdir((base + "/readable").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("good", (base + "/link").c_str()), 0);
  ASSERT_TRUE(testing::writeFile(base + "/file", ""));
  // Opening a pipe for reading normally waits for a writer, so an opening that blocked would hang
  // here instead of failing.
  ASSERT_EQ(::mkfifo((base + "/fifo").c_str(), 0600), 0);
  const std::pair<const char*, const char*> cases[] = {
      {"good", nullptr},
      {"readable", nullptr},
      {"shared", "the files folder is writable by other users (chmod go-w): "},
      {"open", "the files folder is writable by other users (chmod go-w): "},
      {"link", "the files folder is not a real directory (a link is not accepted): "},
      {"file", "the files folder is not a real directory (a link is not accepted): "},
      {"fifo", "the files folder is not a real directory (a link is not accepted): "},
      {"missing", "the files folder can't be opened: open "},
  };
  for (const auto& [name, want] : cases) {
    std::string path = base + "/" + name;
    Result<std::shared_ptr<Dir>> d = open(path, true);
    if (!want) {
      ASSERT_TRUE(d.ok()) << name << ": " << d.error().Text();
      EXPECT_EQ((*d)->Path(), path);
      EXPECT_TRUE((*d)->Temporary());
      continue;
    }
    ASSERT_FALSE(d.ok()) << name;
    std::string text = d.error().Text();
    EXPECT_EQ(text.rfind(want, 0), 0u) << text;
    // Only the wording for a failed opening contains "open " with the space; the system's own text
    // follows it, so just its start is compared. The other messages end with the path and are
    // compared whole.
    if (std::string(want).find("open ") == std::string::npos) {
      EXPECT_EQ(text, want + path);
    }
  }
}

// The third and fourth numbers count default entries and the granting ones among them. The first
// two are zero, so any refusal rests on the default entries alone.
Result<AclSummary> defaultDenyOnly(int) { return AclSummary{0, 0, 1, 0}; }
Result<AclSummary> defaultGranting(int) { return AclSummary{0, 0, 2, 1}; }

// A default entry does not open the folder itself, but files made in it inherit the entry, so
// saved downloads could become open to another user.
TEST(StrictOpen, RefusesAGrantingDefaultEntry) {
  TempFolder t;
  std::string path = realOf(t.path()) + "/folder";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  const std::string refused = "the files folder has an access list (ACL) that grants access: " + path;
  {
    AclReaderFake acl(&defaultDenyOnly);
    Result<std::shared_ptr<Dir>> d = open(path, true);
    EXPECT_TRUE(d.ok()) << d.error().Text();
  }
  {
    AclReaderFake acl(&defaultGranting);
    EXPECT_EQ(open(path, true).error().Text(), refused);
  }
  // The same with the platform's reader, where the file system takes ACLs.
  if (std::system(("setfacl -d -m u:4242:rwx '" + path + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "no access lists here";
  }
  // Both fakes ended with their blocks, so this opening goes through the platform's reader and a
  // real entry on disk.
  Result<std::shared_ptr<Dir>> d = open(path, true);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(), refused);
}

TEST(StrictOpen, RefusesAFolderOfAnotherUser) {
  AclReaderFake acl(&noAcl);
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to give a folder away";
  TempFolder t;
  std::string path = realOf(t.path()) + "/theirs";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  // The mode stays 0700 and the reader reports no entries, so ownership is the one rule left that
  // can refuse the folder.
  ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  Result<std::shared_ptr<Dir>> d = open(path, true);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Text(), "the files folder belongs to another user: " + path);
}

TEST(CheckFolder, WantsOwnerInformation) {
  AclReaderFake acl(&noAcl);
  platform::FileStatus st;
  st.mode = S_IFDIR | 0700;
  st.uid = static_cast<uint32_t>(::geteuid());
  // The user id already matches the effective user, so the first refusal can come only from the
  // missing owner information. The descriptor -1 works because the fake reader never uses it.
  st.has_owner = false;
  EXPECT_EQ(checkFolder(-1, st, "/x").Text(), "the files folder has no owner: /x");
  st.has_owner = true;
  EXPECT_TRUE(checkFolder(-1, st, "/x").ok());
}

}  // namespace
}  // namespace qm::files
