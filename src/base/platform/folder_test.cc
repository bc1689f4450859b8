/*
 * Checks that both folder resolutions give the same answers, down to the errno, and that neither
 * reaches a file outside its folder. FolderTest builds a fresh tree under /tmp for each test,
 * opens its root with the opener it gets as parameter, and skips where that opener reports ENOSYS.
 * The tests then work through folder_ and compare with what plain paths show. Two tests stand
 * apart from the fixture: one walks through a folder that is searchable but not readable, in a
 * child process when run as root, and one checks which resolution OpenFolder picks.
 */
#include "base/platform/folder.h"

#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

using Opener = Result<std::unique_ptr<Folder>> (*)(const std::string&);

// A failed ASSERT leaves only this helper, not the test that called it; the test goes on with a
// failure recorded.
void writeFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// Reads from the descriptor's current offset. A read error ends the loop just as the end of the
// file does, so the text so far is returned.
std::string readAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The marker keeps a file that cannot be opened apart from an empty one, so a comparison with
// expected content fails visibly.
std::string readPath(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd.valid() ? readAll(fd.get()) : "<missing>";
}

// A tree with links that stay inside the folder and links that leave it:
//   base/root/{f, d/, d/g, d/up -> ../f, d/esc -> ../../outside/secret,
//              in -> d, in_file -> f, out -> ../outside, abs -> /etc,
//              loop -> loop, empty/}
//   base/outside/secret
class FolderTest : public ::testing::TestWithParam<std::pair<const char*, Opener>> {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/qm-folder-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root";
    ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root_ + "/d").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root_ + "/empty").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((base_ + "/outside").c_str(), 0700), 0);
    writeFile(root_ + "/f", "data");
    writeFile(root_ + "/d/g", "gee");
    writeFile(base_ + "/outside/secret", "secret");
    link("../f", "d/up");
    link("../../outside/secret", "d/esc");
    link("d", "in");
    link("f", "in_file");
    link("../outside", "out");
    link("/etc", "abs");
    link("loop", "loop");
    // This comes after the tree is complete, as the opener needs an existing root. When it skips,
    // gtest leaves out the test body but still runs TearDown, which removes the tree.
    Result<std::unique_ptr<Folder>> opened = GetParam().second(root_);
    if (!opened.ok() && ErrorCode(opened.error()) == ENOSYS) GTEST_SKIP() << "no beneath-resolution here";
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    folder_ = std::move(*opened);
  }
  void TearDown() override {
    // folder_ is null here when SetUp skipped or failed before the move; reset accepts that.
    folder_.reset();
    std::string cmd = "rm -rf '" + base_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // The target is stored as written and later read from the folder that holds the link: "../f" in
  // d/up means root/f.
  void link(const char* target, const char* name) {
    ASSERT_EQ(::symlink(target, (root_ + "/" + name).c_str()), 0) << name;
  }

  std::string base_, root_;
  std::unique_ptr<Folder> folder_;
};

enum class Kind { kFile, kDir, kLink };

// For a row with an error, `kind` is a filler that the loop does not look at.
struct StatusCase {
  const char* name;
  int err;  // 0: succeeds with `kind`
  Kind kind;
};

TEST_P(FolderTest, StatusResolvesInsideAndNeverFollowsAFinalLink) {
  // A link counts as final or as passed through depending on its place: "out" is examined as a
  // link and succeeds, while "out/secret" has to follow it and gives EXDEV. A ".." is judged by
  // where it leads: "in/../f" goes to d, back to the root and on to f, but
  // "d/../../outside/secret" climbs one step too far.
  const StatusCase cases[] = {
      {"f", 0, Kind::kFile},
      {"d", 0, Kind::kDir},
      {"d/g", 0, Kind::kFile},
      {"./d//g", 0, Kind::kFile},
      {"in", 0, Kind::kLink},
      {"in/g", 0, Kind::kFile},
      {"in/up", 0, Kind::kLink},
      {"d/../f", 0, Kind::kFile},
      {"in/../f", 0, Kind::kFile},
      {"out", 0, Kind::kLink},
      {"abs", 0, Kind::kLink},
      {".", 0, Kind::kDir},
      {"d/..", 0, Kind::kDir},
      {"..", EXDEV, Kind::kDir},
      {"../outside/secret", EXDEV, Kind::kFile},
      {"d/../../outside/secret", EXDEV, Kind::kFile},
      {"out/secret", EXDEV, Kind::kFile},
      {"abs/hosts", EXDEV, Kind::kFile},
      {"/etc/hosts", EXDEV, Kind::kFile},
      {"loop/x", ELOOP, Kind::kFile},
      {"missing", ENOENT, Kind::kFile},
      {"missing/x", ENOENT, Kind::kFile},
      {"f/x", ENOTDIR, Kind::kFile},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FileStatus> st = folder_->Status(c.name);
    if (c.err != 0) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(ErrorCode(st.error()), c.err) << st.error().Text();
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(st->IsRegular(), c.kind == Kind::kFile);
    EXPECT_EQ(st->IsDir(), c.kind == Kind::kDir);
    EXPECT_EQ(st->IsLink(), c.kind == Kind::kLink);
    EXPECT_TRUE(st->has_owner);
    // The test process made the whole tree, so its effective user owns each entry.
    EXPECT_EQ(st->uid, ::geteuid());
  }
  Result<FileStatus> self = folder_->StatusSelf();
  Result<FileStatus> up = folder_->Status("d/..");
  ASSERT_TRUE(self.ok() && up.ok());
  // "d/.." must arrive at the very inode the handle holds, which shows that climbing back to the
  // top is allowed and ends there.
  EXPECT_TRUE(SameFile(*self, *up));
  EXPECT_FALSE(SameFile(*self, *folder_->Status("d")));
}

// With err 0 and a null `content`, only the opening and the close-on-exec flag are checked.
struct OpenCase {
  const char* name;
  int flags;
  int err;
  const char* content;  // expected content when read
};

TEST_P(FolderTest, OpenFollowsOnlyLinksThatStayInside) {
  // Unlike Status, Open follows a final link, so "d/esc" fails with EXDEV here. O_NOFOLLOW turns a
  // final link into ELOOP, and O_CREAT with O_EXCL refuses an existing link with EEXIST without
  // looking at its target.
  const OpenCase cases[] = {
      {"f", O_RDONLY, 0, "data"},
      {"in/g", O_RDONLY, 0, "gee"},
      {"in_file", O_RDONLY, 0, "data"},
      {"d/up", O_RDONLY, 0, "data"},
      {"in_file", O_RDONLY | O_NOFOLLOW, ELOOP, nullptr},
      {"d/esc", O_RDONLY, EXDEV, nullptr},
      {"out/secret", O_RDONLY, EXDEV, nullptr},
      {"../outside/secret", O_RDONLY, EXDEV, nullptr},
      {"abs", O_RDONLY | O_DIRECTORY, EXDEV, nullptr},
      {"missing", O_RDONLY, ENOENT, nullptr},
      {"f", O_WRONLY | O_CREAT | O_EXCL, EEXIST, nullptr},
      {"in_file", O_WRONLY | O_CREAT | O_EXCL, EEXIST, nullptr},
      {"d", O_RDONLY | O_DIRECTORY | O_NONBLOCK, 0, nullptr},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<UniqueFd> fd = folder_->Open(c.name, c.flags, 0600);
    if (c.err != 0) {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(ErrorCode(fd.error()), c.err) << fd.error().Text();
      continue;
    }
    ASSERT_TRUE(fd.ok()) << fd.error().Text();
    // No row asks for O_CLOEXEC, so the flag seen here was added by Open.
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
    if (c.content) {
      EXPECT_EQ(readAll(fd->get()), c.content);
    }
  }
  EXPECT_EQ(readPath(base_ + "/outside/secret"), "secret");
}

TEST_P(FolderTest, CreatesExclusivelyWithTheGivenMode) {
  // The creation mode is cut by the umask, so a known one is set: 0600 without the bits of 022
  // stays 0600. It is put back before the first assertion, so that a failure cannot leave it
  // changed for later tests.
  mode_t old = ::umask(022);
  Result<UniqueFd> fd = folder_->Open("d/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ::umask(old);
  ASSERT_TRUE(fd.ok()) << fd.error().Text();
  Result<FileStatus> st = StatusOfFd(fd->get());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Permissions(), 0600u);
  // Created as d/new and looked up through the link "in", it must be the same inode.
  EXPECT_TRUE(SameFile(*st, *folder_->Status("in/new")));
  EXPECT_FALSE(folder_->Open("in/new", O_WRONLY | O_CREAT | O_EXCL, 0600).ok());
}

TEST_P(FolderTest, LinkNeverReplacesNorLeaves) {
  ASSERT_TRUE(folder_->Link("f", "f2").ok());
  Result<FileStatus> f = folder_->Status("f");
  Result<FileStatus> f2 = folder_->Status("f2");
  ASSERT_TRUE(f.ok() && f2.ok());
  EXPECT_TRUE(SameFile(*f, *f2));
  EXPECT_EQ(f->nlink, 2u);

  EXPECT_EQ(ErrorCode(folder_->Link("d/g", "f")), EEXIST);
  // in_file points to an existing file, but the name itself is taken, so the link is refused
  // without being followed.
  EXPECT_EQ(ErrorCode(folder_->Link("f", "in_file")), EEXIST);
  EXPECT_EQ(ErrorCode(folder_->Link("f", "out/stolen")), EXDEV);
  EXPECT_EQ(ErrorCode(folder_->Link("../outside/secret", "stolen")), EXDEV);
  EXPECT_EQ(ErrorCode(folder_->Link("out/secret", "stolen")), EXDEV);
  // A final ".." names no entry that could be made, so it gives EINVAL and not the EXDEV of a path
  // that leaves.
  EXPECT_EQ(ErrorCode(folder_->Link("f", "..")), EINVAL);
  // The refused calls must leave nothing behind, neither here nor, as the next check shows,
  // outside.
  EXPECT_EQ(ErrorCode(folder_->Status("stolen").error()), ENOENT);
  EXPECT_NE(::access((base_ + "/outside/stolen").c_str(), F_OK), 0);

  // Through an inside link, and a final link is linked as itself.
  ASSERT_TRUE(folder_->Link("in/g", "in/g2").ok());
  EXPECT_TRUE(SameFile(*folder_->Status("d/g"), *folder_->Status("d/g2")));
  ASSERT_TRUE(folder_->Link("in_file", "link2").ok());
  EXPECT_TRUE(folder_->Status("link2")->IsLink());
}

// Removing "in" must take away the link and spare d with its content. For "out/secret" the final
// piece is an ordinary file; it is the way to it that leaves the folder, hence EXDEV.
TEST_P(FolderTest, RemoveActsOnTheFinalPieceItself) {
  ASSERT_TRUE(folder_->Remove("in").ok());
  EXPECT_TRUE(folder_->Status("d/g").ok());
  EXPECT_EQ(ErrorCode(folder_->Status("in").error()), ENOENT);
  ASSERT_TRUE(folder_->Remove("d/g").ok());
  EXPECT_EQ(ErrorCode(folder_->Status("d/g").error()), ENOENT);
  ASSERT_TRUE(folder_->Remove("empty").ok());
  EXPECT_EQ(ErrorCode(folder_->Remove("out/secret")), EXDEV);
  EXPECT_EQ(ErrorCode(folder_->Remove("../outside/secret")), EXDEV);
  EXPECT_EQ(ErrorCode(folder_->Remove("d/..")), EINVAL);
  EXPECT_EQ(ErrorCode(folder_->Remove("missing")), ENOENT);
  EXPECT_EQ(::access((base_ + "/outside/secret").c_str(), F_OK), 0);
}

TEST_P(FolderTest, KeepsWorkingOnTheOpenedFolderAfterItMoves) {
  ASSERT_EQ(::rename(root_.c_str(), (base_ + "/moved").c_str()), 0);
  // An empty folder now stands at the old path. A handle that looked its path up again would find
  // no "f" there, while the descriptor still leads to the moved folder.
  ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);
  Result<FileStatus> f = folder_->Status("f");
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(SameFile(*f, *LstatPath(base_ + "/moved/f")));
  ASSERT_TRUE(folder_->Close().ok());
  EXPECT_TRUE(folder_->Close().ok());
  // After Close the handle holds -1, so name lookups must fail instead of using a stale
  // descriptor.
  EXPECT_FALSE(folder_->Status("f").ok());
}

TEST_P(FolderTest, OpeningRefusesAFinalLinkAndNonFolders) {
  Result<std::unique_ptr<Folder>> link = GetParam().second(root_ + "/in");
  ASSERT_FALSE(link.ok());
  // Linux reports the refused final link as "not a directory".
  int code = ErrorCode(link.error());
  EXPECT_TRUE(code == ELOOP || code == ENOTDIR) << link.error().Text();
  Result<std::unique_ptr<Folder>> file = GetParam().second(root_ + "/f");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(ErrorCode(file.error()), ENOTDIR);
  // Only a final link is refused. Here "in" is passed on the way: it leads to d, ".." back to the
  // root, and the last piece is the real folder d.
  Result<std::unique_ptr<Folder>> through = GetParam().second(root_ + "/in/../d");
  ASSERT_TRUE(through.ok()) << through.error().Text();
  EXPECT_STREQ((*through)->Kind(), GetParam().first);
}

TEST_P(FolderTest, NeverLeavesWhileLinksAreSwappedUnderneath) {
  // "sw" flips between a link to a folder inside and a link out of the
  // folder, each flip one atomic rename; no open may ever reach outside.
  writeFile(root_ + "/d/secret", "inside");
  link("d", "to_in");
  link("../outside", "to_out");
  std::atomic<bool> stop{false};
  // symlink fails on an existing name, so the temporary one is unlinked first. Even rounds point
  // it outside and odd rounds inside, starting with outside.
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); ++i) {
      std::string tmp = root_ + "/sw.tmp";
      ::unlink(tmp.c_str());
      ::symlink(i % 2 ? "d" : "../outside", tmp.c_str());
      ::rename(tmp.c_str(), (root_ + "/sw").c_str());
    }
  });
  // Both states must be met for the run to prove anything: opens through
  // the inside link, and opens refused while the link led out. Past 3000
  // opens the loop goes on (within a bound) until each was seen.
  int inside = 0, refused = 0;
  for (int i = 0; i < 3000 || ((inside == 0 || refused == 0) && i < 300000); ++i) {
    Result<UniqueFd> fd = folder_->Open("sw/secret", O_RDONLY);
    if (!fd.ok()) {
      // Other errors are passed over uncounted, such as ENOENT before the first rename has put
      // "sw" in place.
      refused += ErrorCode(fd.error()) == EXDEV;
      continue;
    }
    std::string got = readAll(fd->get());
    // Both folders hold a file called "secret", but with different text, so the content tells
    // which one was opened.
    ASSERT_EQ(got, "inside");
    ++inside;
  }
  // The swapper must have ended before TearDown, or it would go on creating links in the tree
  // while that is being deleted.
  stop = true;
  swapper.join();
  EXPECT_EQ(readPath(base_ + "/outside/secret"), "secret");
  EXPECT_GT(inside, 0);
  EXPECT_GT(refused, 0);
  RecordProperty("opened_inside", inside);
  RecordProperty("refused_outside", refused);
}

INSTANTIATE_TEST_SUITE_P(Resolutions, FolderTest,
                         ::testing::Values(std::make_pair("beneath", &OpenBeneathFolder),
                                           std::make_pair("walker", &OpenWalkerFolder)),
                         [](const auto& info) { return std::string(info.param.first); });

// What a user without read permission on folders along the way gets from
// both resolutions, as one text per failed step (empty when all passed).
std::string SearchOnlyFailures(const std::string& root) {
  // Failures are gathered as text because this may run in a forked child, where a gtest failure
  // would not reach the parent's results.
  std::string failures;
  auto fail = [&](const std::string& what) { failures += what + "\n"; };
  if (DIR* d = ::opendir((root + "/locked").c_str())) {
    ::closedir(d);
    fail("the search-only folder can be listed: the check would prove nothing");
  }
  for (auto [kind, open] : {std::make_pair("beneath", &OpenBeneathFolder), std::make_pair("walker", &OpenWalkerFolder)}) {
    Result<std::unique_ptr<Folder>> opened = open(root);
    if (!opened.ok() && ErrorCode(opened.error()) == ENOSYS) continue;
    std::string at = std::string(kind) + ": ";
    if (!opened.ok()) {
      fail(at + "open: " + opened.error().Text());
      continue;
    }
    const Folder& folder = **opened;
    Result<FileStatus> st = folder.Status("locked/f");
    if (!st.ok() || !st->IsRegular()) fail(at + "status of locked/f");
    // "via" links to locked/sub, so "via/g" crosses the unreadable folder while a link is being
    // followed.
    for (auto [name, want] : {std::make_pair("locked/f", "data"), std::make_pair("via/g", "gee")}) {
      Result<UniqueFd> fd = folder.Open(name, O_RDONLY);
      if (!fd.ok()) {
        fail(at + "open " + name + ": " + fd.error().Text());
      } else if (readAll(fd->get()) != want) {
        fail(at + "content of " + name);
      }
    }
    // New names go into locked/sub because locked itself grants no write permission. Both are
    // removed again below, so the second resolution starts from the same tree; a leftover "new"
    // would make its O_EXCL create fail.
    Result<UniqueFd> made = folder.Open("locked/sub/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!made.ok()) fail(at + "create locked/sub/new: " + made.error().Text());
    if (Error e = folder.Link("locked/f", "locked/sub/f2")) fail(at + "link: " + e.Text());
    if (Error e = folder.Remove("locked/sub/f2")) fail(at + "remove f2: " + e.Text());
    if (Error e = folder.Remove("locked/sub/new")) fail(at + "remove new: " + e.Text());
  }
  return failures;
}

// A folder with search but no read permission on the way to a name must not
// stop either resolution. Permissions do not bind root, so as root the
// check runs in a child process that has become `nobody`.
TEST(FolderPermissions, SearchOnlyFoldersOnTheWayArePassed) {
  bool root = ::geteuid() == 0;
  struct passwd* nobody = root ? ::getpwnam("nobody") : nullptr;
  if (root && !nobody) GTEST_SKIP() << "running as root, and there is no user nobody to become";
  char tmpl[] = "/tmp/qm-search-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string base = tmpl, top = base + "/root";
  ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((top + "/locked").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((top + "/locked/sub").c_str(), 0700), 0);
  writeFile(top + "/locked/f", "data");
  writeFile(top + "/locked/sub/g", "gee");
  ASSERT_EQ(::symlink("locked/sub", (top + "/via").c_str()), 0);
  if (root) {
    // The base folder has mode 0700, so it must change owner too or nobody could not enter it.
    // With -h the link "via" itself is changed, not its target.
    std::string chown = "chown -hR " + std::to_string(nobody->pw_uid) + ":" + std::to_string(nobody->pw_gid) + " " + base;
    ASSERT_EQ(std::system(chown.c_str()), 0);
  }
  // 0100 leaves the owner search permission alone. It is set last because creating the entries
  // above needs write permission on the folder.
  ASSERT_EQ(::chmod((top + "/locked").c_str(), 0100), 0);

  std::string failures;
  if (!root) {
    failures = SearchOnlyFailures(top);
  } else {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child gives up its groups and group id before its user id, because after setuid it would
    // no longer be allowed to change them. It leaves by _exit, so it never runs the rest of the
    // test or the parent's exit handlers.
    if (pid == 0) {
      ::close(fds[0]);
      std::string out;
      // As root, setgid and setuid change the real, effective and saved ids.
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
        out = "could not become nobody\n";
      } else {
        out = SearchOnlyFailures(top);
      }
      (void)!::write(fds[1], out.data(), out.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    // The parent's copy of the write end is closed first, or read would never see the end of the
    // pipe. Reading comes before waitpid because a child with more text than the pipe holds would
    // block until someone reads.
    failures = readAll(fds[0]);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that crashed could send no text at all, which would look like success; its exit
    // status tells the two apart.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ::chmod((top + "/locked").c_str(), 0700);
  // With its full mode back, the locked folder can be listed and emptied by rm. The result is
  // compared only after this, so a failed check leaves no tree behind.
  ASSERT_EQ(std::system(("rm -rf '" + base + "'").c_str()), 0);
  EXPECT_EQ(failures, "");
}

TEST(OpenFolder, PicksTheSystemsResolution) {
  Result<std::unique_ptr<Folder>> f = OpenFolder("/tmp");
  ASSERT_TRUE(f.ok()) << f.error().Text();
#if defined(__linux__)
  // Opening the beneath kind directly tells whether this system has it, and so which answer to
  // expect from OpenFolder.
  if (OpenBeneathFolder("/tmp").ok()) {
    EXPECT_STREQ((*f)->Kind(), "beneath");
    return;
  }
#endif
  EXPECT_STREQ((*f)->Kind(), "walker");
}

}  // namespace
}  // namespace qm::platform
