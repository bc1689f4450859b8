/*
 * Checks path classification and display on plain strings, then drives Dir::OpenUpload against a
 * real temporary folder tree with a pipe and links. The fixture builds that tree and opens it. Its
 * refusal() helper turns a failed call into the exact text to compare, so the wording of the
 * refusals is fixed here too. One test swaps in other folder handles to compare how they resolve
 * names. Another uses the afterLstat hook to change the disk between the status check and the
 * open.
 */
#include "filesfolder/upload.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "filesfolder/dir.h"
#include "filesfolder/paths.h"
#include "filesfolder/test_util.h"

namespace qm::files {
namespace {

using testing::TempFolder;

TEST(Absolute, KnowsEveryCommonNotation) {
  // "z:" has no path after the drive and still counts, because two characters are enough for the
  // rule.
  for (const char* yes : {"/etc/hosts", "~/x", "~", "\\x", "C:x", "c:\\x", "z:"}) EXPECT_TRUE(absolute(yes)) << yes;
  // The letter before a colon must be ASCII and come first, so "1:x", an accented letter and
  // "a/b:c" stay relative. ".~" does too, since a tilde counts only at the start.
  for (const char* no : {"", "x", "./x", "1:x", "\u00e9:x", "a/b:c", ".~"}) EXPECT_FALSE(absolute(no)) << no;
}

TEST(Quoted, ShowsPathsSafelyAndShort) {
  EXPECT_EQ(files::quoted("line\nbreak\x7f"), "line break ");
  // A run of invalid bytes yields one "?", and the "b" between ends the first run, so the cut-off
  // "\xc3" gets its own. The literal is split because "b" is a hex digit and would extend the
  // escape.
  EXPECT_EQ(files::quoted("a\xff\xfe" "b\xc3"), "a?b?");
  EXPECT_EQ(files::quoted("\u00e9\u0301\U0001F600"), "\u00e9\u0301\U0001F600");
  // The limit is tested before a further character is added, so exactly 120 pass without the
  // ellipsis.
  std::string exact(120, 'x');
  EXPECT_EQ(files::quoted(exact), exact);
  std::string long_path(200, 'y');
  EXPECT_EQ(files::quoted(long_path), std::string(120, 'y') + "\u2026");
  // The limit counts code points, not bytes: 130 characters of three bytes each are cut to 120,
  // which is 360 bytes.
  std::string wide;
  for (int i = 0; i < 130; ++i) wide += "\u8a9e";
  std::string want;
  for (int i = 0; i < 120; ++i) want += "\u8a9e";
  EXPECT_EQ(files::quoted(wide), want + "\u2026");
}

// A files folder with files, folders, a pipe and links inside and out:
//   files/{report.pdf, a/b/report.pdf, sub/, pipe, lnk -> report.pdf,
//          in -> a, out -> ../outside}, outside/x
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = resolveLinks(t_.path()).value();
    folder_ = base_ + "/files";
    // Parents come before their children, because mkdir creates one level at a time.
    for (const char* d : {"/files", "/files/a", "/files/a/b", "/files/sub", "/outside"}) {
      ASSERT_EQ(::mkdir((base_ + d).c_str(), 0700), 0);
    }
    ASSERT_TRUE(testing::writeFile(folder_ + "/report.pdf", "top"));
    ASSERT_TRUE(testing::writeFile(folder_ + "/a/b/report.pdf", "deep"));
    ASSERT_TRUE(testing::writeFile(base_ + "/outside/x", "secret"));
    ASSERT_EQ(::mkfifo((folder_ + "/pipe").c_str(), 0600), 0);
    // Link targets are relative to the folder holding the link, so "../outside" leads from files/
    // to its sibling.
    ASSERT_EQ(::symlink("report.pdf", (folder_ + "/lnk").c_str()), 0);
    ASSERT_EQ(::symlink("a", (folder_ + "/in").c_str()), 0);
    ASSERT_EQ(::symlink("../outside", (folder_ + "/out").c_str()), 0);
    Result<std::shared_ptr<Dir>> d = Open(folder_, {});
    ASSERT_TRUE(d.ok()) << d.error().Text();
    dir_ = *d;
  }

  // A successful open returns "<opened>", which matches no expected text and so fails the caller's
  // comparison.
  std::string refusal(const std::string& path) {
    Result<Upload> u = dir_->OpenUpload(path);
    if (u.ok()) return "<opened>";
    EXPECT_NE(u.error().Find<Refusal>(), nullptr) << u.error().Text();
    return u.error().Text();
  }

  // Members are destroyed in reverse order, so dir_ is released before t_.
  TempFolder t_;
  std::string base_, folder_;
  std::shared_ptr<Dir> dir_;
};

TEST_F(UploadTest, RefusesWithASentenceForTheUser) {
  const std::string f = folder_;
  const std::string abs = "path must be relative to " + f + "; got an absolute path. Ask the user to copy the file into " + f + ".";
  // The explicit length 12 keeps the NUL inside the string, and that case shares the absolute-path
  // text because both checks sit in one branch. "report.pdf/x" fails with something other than
  // ENOENT, as its parent is a file, and so ends in the general text about links.
  const std::pair<std::string, std::string> cases[] = {
      {"   ", "path must name a file in " + f + ", relative to it"},
      {"", "path must name a file in " + f + ", relative to it"},
      {"/etc/hosts", abs},
      {"~/x", abs},
      {"\\x", abs},
      {"C:x", abs},
      {"c:\\x", abs},
      {std::string("report.pdf\0x", 12), abs},
      {"../x", "../x is outside " + f + ". Ask the user to copy the file into " + f + "."},
      {"a/../../x", "a/../../x is outside " + f + ". Ask the user to copy the file into " + f + "."},
      {"a/..", "a/.. is outside " + f + ". Ask the user to copy the file into " + f + "."},
      {"missing.txt", "there is no file missing.txt in " + f},
      {"a/missing/x", "there is no file a/missing/x in " + f},
      {"sub", "sub in " + f + " is not a regular file"},
      {"pipe", "pipe in " + f + " is not a regular file"},
      {"in/b", "in/b in " + f + " is not a regular file"},
      {"lnk", "lnk in " + f + " is a link, which is not followed. Ask the user to copy the file itself into " + f + "."},
      {"out", "out in " + f + " is a link, which is not followed. Ask the user to copy the file itself into " + f + "."},
      {"out/x", "out/x can't be reached inside " + f +
                    ": links that lead out of it are not followed. Ask the user to copy the file itself into " + f + "."},
      {"report.pdf/x", "report.pdf/x can't be reached inside " + f +
                           ": links that lead out of it are not followed. Ask the user to copy the file itself into " + f + "."},
      {"new\nline", "there is no file new line in " + f},
      {std::string(200, 'z'), "there is no file " + std::string(120, 'z') + "\u2026 in " + f},
  };
  for (const auto& [path, want] : cases) {
    EXPECT_EQ(refusal(path), want) << path;
  }
}

// Links with an absolute target are refused wherever they point, since
// where they lead depends on where the folder is; the text says so, with
// either way of resolving names the system may offer.
TEST_F(UploadTest, SaysWhenALinkOnTheWayHasAnAbsoluteTarget) {
  const std::string f = folder_;
  ASSERT_EQ(::symlink((folder_ + "/a").c_str(), (folder_ + "/abs").c_str()), 0);
  ASSERT_EQ(::symlink((base_ + "/outside").c_str(), (folder_ + "/absout").c_str()), 0);
  // A relative link whose own text runs through the absolute one: "via/report.pdf" becomes
  // "abs/b/report.pdf", and the walk then meets "abs".
  ASSERT_EQ(::symlink("abs/b", (folder_ + "/via").c_str()), 0);
  // Needs two substitutions: "in/up/b/report.pdf" becomes "a/up/b/report.pdf", then
  // "a/../abs/b/report.pdf", which cleans to "abs/b/report.pdf".
  ASSERT_EQ(::symlink("../abs", (folder_ + "/a/up").c_str()), 0);
  const std::string copy_it = " Ask the user to copy the file itself into " + f + ".";
  const std::string absolute = ": links with an absolute target are not followed." + copy_it;
  const std::string leads_out = ": links that lead out of it are not followed." + copy_it;
  const std::pair<std::string, std::string> cases[] = {
      {"abs/b/report.pdf", "abs/b/report.pdf can't be reached inside " + f + absolute},
      {"absout/x", "absout/x can't be reached inside " + f + absolute},
      {"via/report.pdf", "via/report.pdf can't be reached inside " + f + absolute},
      {"in/up/b/report.pdf", "in/up/b/report.pdf can't be reached inside " + f + absolute},
      {"out/x", "out/x can't be reached inside " + f + leads_out},
      {"abs", "abs in " + f + " is a link, which is not followed." + copy_it},
  };
  using Opener = Result<std::unique_ptr<platform::Folder>> (*)(const std::string&);
  for (Opener open : {&platform::OpenBeneathFolder, &platform::OpenWalkerFolder}) {
    Result<std::unique_ptr<platform::Folder>> root = open(folder_);
    // Only ENOSYS skips an opener; another error fails the test.
    if (!root.ok() && platform::ErrorCode(root.error()) == ENOSYS) continue;  // no beneath-resolution here
    ASSERT_TRUE(root.ok()) << root.error().Text();
    SCOPED_TRACE((*root)->Kind());
    // Read before the handle is moved into the new Dir, which replaces the one from SetUp so that
    // refusal() uses it.
    platform::FileStatus info = (*root)->StatusSelf().value();
    dir_ = std::make_shared<Dir>(folder_, false, std::move(*root), info);
    for (const auto& [path, want] : cases) {
      EXPECT_EQ(refusal(path), want) << path;
    }
  }
}

TEST_F(UploadTest, OpensRegularFilesInsideTheFolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"report.pdf", "top"},  {"./report.pdf", "top"},        {"a/./b/report.pdf", "deep"},
      {"a//b/report.pdf", "deep"}, {"in/b/report.pdf", "deep"},
  };
  // The contents tell the two files of the same name apart, "top" from "deep".
  for (const auto& [path, want] : cases) {
    Result<Upload> u = dir_->OpenUpload(path);
    ASSERT_TRUE(u.ok()) << path << ": " << u.error().Text();
    EXPECT_EQ(u->name, "report.pdf");
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = ::read(u->file.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, want) << path;
  }
}

TEST_F(UploadTest, NoticesAFileSwappedBetweenCheckAndOpen) {
  // The actions are plain function pointers, so their lambdas capture nothing and get the folder
  // as an argument. A failed ASSERT in one returns from that lambda only.
  struct Swap {
    const char* what;
    void (*act)(const std::string& folder);
    const char* text;  // after "report.pdf in <folder> "
  };
  const Swap swaps[] = {
      {"another file",
       [](const std::string& f) {
         // Written beside the original and renamed over it, so both files exist at once and cannot
         // share an inode number.
         ASSERT_TRUE(testing::writeFile(f + "/other", "imposter"));
         ASSERT_EQ(::rename((f + "/other").c_str(), (f + "/report.pdf").c_str()), 0);
       },
       "changed while it was being opened"},
      {"a named pipe",
       [](const std::string& f) {
         ASSERT_EQ(::unlink((f + "/report.pdf").c_str()), 0);
         // O_NONBLOCK lets the open return without a writer, and the status of the opened handle
         // then shows it is not regular.
         ASSERT_EQ(::mkfifo((f + "/report.pdf").c_str(), 0600), 0);
       },
       "changed while it was being opened"},
      {"a link to another file inside",
       [](const std::string& f) {
         ASSERT_EQ(::unlink((f + "/report.pdf").c_str()), 0);
         // The open follows this link and succeeds, so only the comparison with the earlier status
         // reveals the other file.
         ASSERT_EQ(::symlink("a/b/report.pdf", (f + "/report.pdf").c_str()), 0);
       },
       "changed while it was being opened"},
      {"a link out of the folder",
       [](const std::string& f) {
         ASSERT_EQ(::unlink((f + "/report.pdf").c_str()), 0);
         ASSERT_EQ(::symlink("../outside/x", (f + "/report.pdf").c_str()), 0);
       },
       "can't be opened"},
      {"nothing",
       [](const std::string& f) { ASSERT_EQ(::unlink((f + "/report.pdf").c_str()), 0); },
       "can't be opened"},
  };
  for (const Swap& s : swaps) {
    SCOPED_TRACE(s.what);
    ::unlink((folder_ + "/report.pdf").c_str());
    // The name is cleared first, as a pipe left by the previous round could block this write and a
    // link would redirect it.
    ASSERT_TRUE(testing::writeFile(folder_ + "/report.pdf", "top"));
    int calls = 0;
    dir_->afterLstat = [&] {
      ++calls;
      s.act(folder_);
    };
    EXPECT_EQ(refusal("report.pdf"), "report.pdf in " + folder_ + " " + s.text);
    // Shows the refusal came after the status check had passed, not before it.
    EXPECT_EQ(calls, 1);
    // The hook refers to the local `calls`, which ends with this round.
    dir_->afterLstat = nullptr;
  }
}

}  // namespace
}  // namespace qm::files
