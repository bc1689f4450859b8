/*
 * Exercises saving on a real temporary folder, with races and failures forced at fixed points.
 * Tests either run a whole Save or drive a Part by hand, then list the folder, so that a part file
 * left behind shows up as an extra name. The hooks on the fixture's Dir run on the saving thread:
 * beforePublish after the flush, beforeLink ahead of each link attempt, and link in place of the
 * real call. A hook stays set for later saves of the same test.
 */
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/platform/folder.h"
#include "filesfolder/dir.h"
#include "filesfolder/paths.h"
#include "filesfolder/test_util.h"

namespace qm::files {
namespace {

using testing::TempFolder;
using testing::TextReader;

// The 32 hex digits come from randomHex(16) in StartSave, two for each byte.
const std::regex kPartName(R"(^\.quorbit-mcp-[0-9a-f]{32}\.part$)");

// A source that gives `good` bytes and then fails, or calls `midway` after
// its first piece.
class BrokenReader : public ByteReader {
 public:
  // `fail` is what Read answers once `good` bytes are out; with errEOF the source ends normally
  // instead of breaking.
  BrokenReader(size_t good, Error fail) : good_(good), fail_(std::move(fail)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The counter is 0 on the first Read and 1 on the second, so midway runs once, before the
    // second piece is filled. Without a hook the counter does not move.
    if (midway && reads_++ == 1) midway();
    if (given_ >= good_) return fail_;
    size_t k = std::min(n, good_ - given_);
    std::fill(buf, buf + k, 'z');
    given_ += k;
    return k;
  }
  std::function<void()> midway;

 private:
  size_t good_;
  Error fail_;
  size_t given_ = 0;
  int reads_ = 0;
};

class SaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TempFolder makes only the parent, so "files" does not exist yet when Open gets it. Links are
    // resolved first because tests compare folder_ with the path in error texts.
    folder_ = resolveLinks(t_.path()).value() + "/files";
    Result<std::shared_ptr<Dir>> d = Open(folder_, {});
    ASSERT_TRUE(d.ok()) << d.error().Text();
    dir_ = *d;
  }

  // Pieces of 1000 bytes make a longer content take several rounds of the copy loop. The hidden
  // text is empty here; tests that need one call Save themselves.
  Result<Saved> save(const std::string& name, const std::string& content) {
    TextReader source(content, 1000);
    return dir_->Save(Context::Background(), name, source, "");
  }

  // Sorted, since readdir gives names in no fixed order and tests compare whole lists.
  std::vector<std::string> names() {
    std::vector<std::string> n = testing::listNames(folder_);
    std::sort(n.begin(), n.end());
    return n;
  }
  // The first part file found, or "" when there is none; the answer is only definite while a
  // single save is under way.
  std::string partName() {
    for (const std::string& n : testing::listNames(folder_)) {
      if (std::regex_match(n, kPartName)) return n;
    }
    return "";
  }
  std::string at(const std::string& name) { return folder_ + "/" + name; }

  // Declared first and so destroyed last: the folder is deleted after dir_ has let go of its Dir.
  TempFolder t_;
  std::string folder_;
  std::shared_ptr<Dir> dir_;
};

TEST_F(SaveTest, PublishesTheCompleteFileUnderItsSafeName) {
  std::string content(300000, '\0');
  // 31 is odd, so the low byte takes all 256 values, NUL included, before the pattern repeats. A
  // piece of 1000 bytes is no multiple of 256, so pieces written in the wrong order would not
  // compare equal.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  std::string seen_part;
  mode_t part_mode = 0;
  // At this point the bytes are complete but have no final name, so the part file can be examined
  // from outside. A failed stat leaves part_mode at 0 and fails the check below.
  dir_->beforePublish = [&] {
    seen_part = partName();
    struct stat st;
    if (::stat(at(seen_part).c_str(), &st) == 0) part_mode = st.st_mode & 07777;
  };
  Result<Saved> s = save("Quarterly <report>.PDF", content);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->name, "Quarterly _report_.PDF");
  EXPECT_EQ(s->bytes, 300000);
  EXPECT_EQ(testing::readFile(at(s->name)), content);
  EXPECT_TRUE(std::regex_match(seen_part, kPartName)) << seen_part;
  EXPECT_EQ(part_mode, 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"Quarterly _report_.PDF"});
  struct stat st;
  ASSERT_EQ(::stat(at(s->name).c_str(), &st), 0);
  // The link raises the count to 2 and removing the part name brings it back to 1; a 2 here would
  // mean a second name still exists.
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST_F(SaveTest, APartDestroyedBeforePublishingLeavesNothing) {
  for (const std::string& content : {std::string(), std::string("half a download")}) {
    SCOPED_TRACE(content);
    // The file is created right here, so even a part that was never written to has a name to clean
    // up.
    Result<std::unique_ptr<Dir::Part>> part = dir_->StartSave();
    ASSERT_TRUE(part.ok()) << part.error().Text();
    // An Error is true when it holds a failure, so ASSERT_FALSE means that the write succeeded.
    if (!content.empty()) ASSERT_FALSE((*part)->Write(content.data(), content.size()));
    EXPECT_EQ((*part)->written(), static_cast<int64_t>(content.size()));
    std::string name = partName();
    ASSERT_TRUE(std::regex_match(name, kPartName)) << name;
    EXPECT_EQ(names(), std::vector<std::string>{name});
    EXPECT_EQ(testing::readFile(at(name)), content);
    part->reset();
    EXPECT_TRUE(names().empty());
  }
}

// Discard removes the part file at once, for a caller that answers next;
// what shows under the name afterwards is someone else's and stays.
TEST_F(SaveTest, ADiscardedPartIsGoneAtOnceAndNothingMoreHappensLater) {
  Result<std::unique_ptr<Dir::Part>> part = dir_->StartSave();
  ASSERT_TRUE(part.ok()) << part.error().Text();
  ASSERT_FALSE((*part)->Write("half", 4));
  std::string name = partName();
  (*part)->Discard();
  EXPECT_TRUE(names().empty());
  // The first Discard set nameGone_, so the second one and the destructor return before they look
  // at the folder, and this file is not touched.
  ASSERT_TRUE(testing::writeFile(at(name), "theirs"));
  (*part)->Discard();
  part->reset();
  EXPECT_EQ(names(), std::vector<std::string>{name});
  EXPECT_EQ(testing::readFile(at(name)), "theirs");
}

TEST_F(SaveTest, APublishedPartLeavesOnlyItsFinalName) {
  Result<std::unique_ptr<Dir::Part>> part = dir_->StartSave();
  ASSERT_TRUE(part.ok()) << part.error().Text();
  for (const char* piece : {"first ", "second ", "third"}) {
    ASSERT_FALSE((*part)->Write(piece, std::strlen(piece)));
  }
  std::string name = partName();
  // Publishing by hand leaves the part alive afterwards, which lets the test tell what Publish
  // removes from what the destructor removes.
  Result<Saved> s = (*part)->Publish(Context::Background(), "a/b.txt", "");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->name, "a_b.txt");
  // 6 + 7 + 5 bytes: the count adds up over the three writes.
  EXPECT_EQ(s->bytes, 18);
  EXPECT_EQ(testing::readFile(at("a_b.txt")), "first second third");
  // Gone as soon as the file has its name, before the part is.
  EXPECT_EQ(names(), std::vector<std::string>{"a_b.txt"});
  part->reset();
  EXPECT_EQ(names(), std::vector<std::string>{"a_b.txt"});
  EXPECT_FALSE(testing::exists(at(name)));
  struct stat st;
  ASSERT_EQ(::stat(at("a_b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

// Whatever shows under the part name when the part goes, unless it is the
// file that was written, is someone else's and stays.
TEST_F(SaveTest, APartRemovesItsNameOnlyWhileItShowsTheFileWritten) {
  // Different guards are at work. Before publishing, removeName compares the file at the name with
  // the identity taken from the descriptor, and leaves a stranger or a missing name alone. After
  // publishing, nameGone_ is already set and the name is not looked at again.
  struct Case {
    const char* name;
    bool publish;
    bool replace;  // another file under the part name, or none at all
  } cases[] = {
      {"replaced before publishing", false, true},
      {"removed before publishing", false, false},
      {"replaced after publishing", true, true},
      {"gone once published", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<Dir::Part>> part = dir_->StartSave();
    ASSERT_TRUE(part.ok()) << part.error().Text();
    ASSERT_FALSE((*part)->Write("mine", 4));
    std::string name = partName();
    if (c.publish) ASSERT_TRUE((*part)->Publish(Context::Background(), "mine.txt", "").ok());
    if (c.replace) {
      ASSERT_TRUE(testing::writeFile(at("theirs"), "theirs"));
      // The rename puts a different file under the part name in one step, while the part's
      // descriptor still refers to the file it wrote.
      ASSERT_EQ(::rename(at("theirs").c_str(), at(name).c_str()), 0);
    } else if (c.publish) {
      EXPECT_FALSE(testing::exists(at(name)));
    } else {
      ASSERT_EQ(::unlink(at(name).c_str()), 0);
    }
    part->reset();
    std::vector<std::string> want;
    if (c.publish) want.push_back("mine.txt");
    if (c.replace) want.push_back(name);
    // The part name begins with a dot and sorts before "mine.txt", so the expected list needs the
    // same sorting as names().
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(), want);
    if (c.replace) EXPECT_EQ(testing::readFile(at(name)), "theirs");
    if (c.publish) EXPECT_EQ(testing::readFile(at("mine.txt")), "mine");
    // The cases share one folder, and each expects to start with it empty.
    for (const std::string& n : testing::listNames(folder_)) ASSERT_EQ(::unlink(at(n).c_str()), 0);
  }
}

TEST_F(SaveTest, NamesThatLeadElsewhereStayInTheFolder) {
  Result<Saved> s = save("../../etc/passwd", "x");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // Each slash becomes an underscore and the two leading dots go, which leaves one plain name
  // without any folder in it.
  EXPECT_EQ(s->name, "_.._etc_passwd");
  EXPECT_EQ(names(), std::vector<std::string>{"_.._etc_passwd"});
  Result<Saved> empty = save("", "");
  ASSERT_TRUE(empty.ok());
  // An empty name falls back to a fixed one, and an empty source still publishes a file of zero
  // bytes.
  EXPECT_EQ(empty->name, "download");
  EXPECT_EQ(empty->bytes, 0);
  EXPECT_EQ(testing::readFile(at("download")), "");
}

TEST_F(SaveTest, NeverOverwritesAndNumbersTheCandidates) {
  ASSERT_TRUE(testing::writeFile(at("x.pdf"), "first"));
  Result<Saved> second = save("x.pdf", "second");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->name, "x (2).pdf");
  EXPECT_EQ(testing::readFile(at("x.pdf")), "first");
  // Save itself made "x (2).pdf", so this fills the remaining numbers up to 100, the last one
  // tried. Only the candidate with the random tail is left: 8 hex digits from randomHex(4).
  for (int n = 3; n <= 100; ++n) ASSERT_TRUE(testing::writeFile(at("x (" + std::to_string(n) + ").pdf"), "taken"));
  Result<Saved> random = save("x.pdf", "random");
  ASSERT_TRUE(random.ok());
  EXPECT_TRUE(std::regex_match(random->name, std::regex(R"(^x-[0-9a-f]{8}\.pdf$)"))) << random->name;
  EXPECT_EQ(testing::readFile(at(random->name)), "random");

  // The random candidate taken too, just before its link.
  dir_->beforeLink = [&](const std::string& candidate) {
    // Only the random candidate needs a racer, as the plain and numbered names are taken already.
    // Each publish draws a new tail, so this is not the name from the save before. Its link
    // answers EEXIST too, and the loop runs out of candidates.
    if (candidate.rfind("x-", 0) == 0) testing::writeFile(at(candidate), "raced");
  };
  Result<Saved> none = save("x.pdf", "none");
  ASSERT_FALSE(none.ok());
  ASSERT_NE(none.error().Find<Refusal>(), nullptr);
  EXPECT_EQ(none.error().Text(), "no free file name for the download in " + folder_);
  EXPECT_EQ(partName(), "");
  EXPECT_EQ(names().size(), 102u);  // x.pdf, (2) to (100), two random names
}

TEST_F(SaveTest, ACandidateTakenJustBeforeItsLinkIsSkipped) {
  dir_->beforeLink = [&](const std::string& candidate) {
    // The racer comes after the part was checked and before the link. link(2) answers EEXIST
    // instead of replacing the file, and the loop goes on to "x (2).pdf", which the hook leaves
    // free.
    if (candidate == "x.pdf") testing::writeFile(at("x.pdf"), "racer");
  };
  Result<Saved> s = save("x.pdf", "mine");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->name, "x (2).pdf");
  EXPECT_EQ(testing::readFile(at("x.pdf")), "racer");
  EXPECT_EQ(testing::readFile(at("x (2).pdf")), "mine");
  EXPECT_EQ(partName(), "");
}

TEST_F(SaveTest, APartFileSwappedBeforePublishingIsNotPublished) {
  struct Swap {
    const char* what;
    bool imposter_stays;
  };
  for (const Swap& swap : {Swap{"replaced", true}, Swap{"removed", false}}) {
    SCOPED_TRACE(swap.what);
    std::string part;
    // Publish took the identity from the open descriptor before this hook, so the swap shows when
    // publish compares the part name with it, ahead of any link. A failed ASSERT in here leaves
    // only the lambda, and the save goes on.
    dir_->beforePublish = [&] {
      part = partName();
      if (swap.imposter_stays) {
        ASSERT_TRUE(testing::writeFile(at("imposter"), "evil"));
        ASSERT_EQ(::rename(at("imposter").c_str(), at(part).c_str()), 0);
      } else {
        ASSERT_EQ(::unlink(at(part).c_str()), 0);
      }
    };
    Result<Saved> s = save("x.pdf", "good");
    ASSERT_FALSE(s.ok());
    // A changed folder is reported as a plain error, unlike a failed link or a lack of free names,
    // which are Refusals.
    EXPECT_EQ(s.error().Find<Refusal>(), nullptr);
    EXPECT_EQ(s.error().Text(), "the files folder changed while x.pdf was being published");
    EXPECT_FALSE(testing::exists(at("x.pdf")));
    // A file that is not the one written is never removed.
    if (swap.imposter_stays) {
      EXPECT_EQ(testing::readFile(at(part)), "evil");
      ASSERT_EQ(::unlink(at(part).c_str()), 0);
    }
    EXPECT_TRUE(names().empty());
  }
}

TEST_F(SaveTest, APartFileSwappedJustBeforeItsLinkIsTakenBack) {
  // Swapped after the check of the part name, the imposter itself gets linked: "x.pdf" and the
  // part name then show one file with a link count of 2, which is not the file written. publish
  // sees this and removes "x.pdf", so the imposter keeps the one name it had.
  dir_->beforeLink = [&](const std::string&) {
    std::string part = partName();
    ASSERT_TRUE(testing::writeFile(at("imposter"), "evil"));
    ASSERT_EQ(::rename(at("imposter").c_str(), at(part).c_str()), 0);
  };
  std::string part;
  // The name is noted before the swap, because the test needs it after the save has failed.
  dir_->beforePublish = [&] { part = partName(); };
  Result<Saved> s = save("x.pdf", "good");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "the files folder changed while x.pdf was being published");
  EXPECT_FALSE(testing::exists(at("x.pdf")));
  EXPECT_EQ(testing::readFile(at(part)), "evil");
  // The part's cleanup finds a file other than its own under the name and leaves it there.
  EXPECT_EQ(names(), std::vector<std::string>{part});
}

TEST_F(SaveTest, AFailedLinkGetsItsOwnReasonAndNoLeftovers) {
  const std::string no_hard_links =
      "the download could not be saved in " + folder_ +
      ": giving it its name needs a hard link, which failed there. Ask the user to choose a folder on a file system "
      "with hard links (not FAT or exFAT); nothing was saved.";
  auto failed = [&](const std::string& reason) {
    return "the download could not be saved in " + folder_ + ": giving it its name failed (" + reason +
           "); nothing was saved.";
  };
  // The first three codes share one message about hard links; on Linux ENOTSUP and EOPNOTSUPP are
  // even the same number. The others carry the system's text with its first letter in lower case,
  // so "No space left on device" becomes "no space left on device".
  const std::pair<int, std::string> cases[] = {
      // What file systems without hard links (FAT, exFAT) answer.
      {EPERM, no_hard_links},
      {ENOTSUP, no_hard_links},
      {EOPNOTSUPP, no_hard_links},
      // Anything else is told as it is.
      {ENOSPC, failed("no space left on device")},
      {EMLINK, failed("too many links")},
      {EACCES, failed("permission denied")},
      {EROFS, failed("read-only file system")},
  };
  for (const auto& [code, want] : cases) {
    SCOPED_TRACE(std::strerror(code));
    int calls = 0;
    // `code` is a structured binding, which C++17 does not let a lambda capture directly, hence
    // the copy under the same name.
    dir_->link = [&, code = code](const std::string&, const std::string&) {
      ++calls;
      return platform::Errno("link", code);
    };
    Result<Saved> s = save("x.pdf", "data");
    ASSERT_FALSE(s.ok());
    ASSERT_NE(s.error().Find<Refusal>(), nullptr);
    EXPECT_EQ(s.error().Text(), want);
    // Only EEXIST moves on to the next candidate; any other failure ends the save at the first
    // link.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(names().empty());
  }
}

TEST_F(SaveTest, AFileRenamedOntoTheNewNameIsLeftAlone) {
  std::string part;
  dir_->beforePublish = [&] { part = partName(); };
  // The replacement calls Link on the root directly, since calling dir_->link would call itself
  // again without end.
  dir_->link = [&](const std::string& old_name, const std::string& new_name) {
    if (Error e = dir_->root().Link(old_name, new_name)) return e;
    // Something else puts its own file under the name just made.
    EXPECT_TRUE(testing::writeFile(at("theirs"), "theirs"));
    EXPECT_EQ(::rename(at("theirs").c_str(), at(new_name).c_str()), 0);
    return Error();
  };
  Result<Saved> s = save("x.pdf", "mine");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "the files folder changed while x.pdf was being published");
  // The part name still shows the file written, so the stranger at "x.pdf" cannot be a second name
  // made by the link. publish reports the change but removes nothing, and only the part file goes.
  EXPECT_EQ(testing::readFile(at("x.pdf")), "theirs");
  EXPECT_EQ(names(), std::vector<std::string>{"x.pdf"});
}

// The key never shows in a name, also where replacing it once spells it
// again, and where numbering the name would spell it.
TEST_F(SaveTest, NoNameGivenHoldsTheHiddenText) {
  TextReader woven("a");
  Result<Saved> s = dir_->Save(Context::Background(), "d-abc-abc-abc.txt", woven, "d-abc");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // Replacing "d-abc" once gives "redacted-abc-abc.txt", where the final d of the new word spells
  // the hidden text again. Repeating it gives "redacteredacted-abc.txt" and then this name, which
  // no longer holds it.
  EXPECT_EQ(s->name, "redacteredacteredacted.txt");

  ASSERT_TRUE(testing::writeFile(at("x.pdf"), "first"));
  TextReader numbered("b");
  // "x.pdf" is taken and "x (2).pdf" would contain the hidden text, so the first usable candidate
  // is number 3.
  s = dir_->Save(Context::Background(), "x.pdf", numbered, "(2).pdf");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->name, "x (3).pdf");
  EXPECT_EQ(testing::readFile(at("x (3).pdf")), "b");
}

TEST_F(SaveTest, SixteenSavesOfOneNameEndUnderSixteenNames) {
  constexpr int kSaves = 16;
  std::vector<std::string> got(kSaves);
  std::vector<std::string> contents(kSaves);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSaves; ++i) {
    // Length and letter both differ, from 50000 times 'a' to 65000 times 'p', so bytes mixed
    // between two saves or a truncated file would be noticed.
    contents[i] = std::string(50000 + i * 1000, static_cast<char>('a' + i));
    threads.emplace_back([&, i] {
      TextReader source(contents[i], 4096);
      Result<Saved> s = dir_->Save(Context::Background(), "same.bin", source, "");
      // Each thread writes only its own slot, so no lock is needed, and the slots are read after
      // the joins. A failure is stored as text, which then fails the name check.
      got[i] = s.ok() ? s->name : "error: " + s.error().Text();
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<std::string> unique(got.begin(), got.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kSaves));
  EXPECT_TRUE(unique.count("same.bin"));
  for (int i = 0; i < kSaves; ++i) {
    // A name is passed over only when another save holds it. With 16 saves at most 15 names are
    // taken before the last one links, so no number goes above 16.
    EXPECT_TRUE(got[i] == "same.bin" || std::regex_match(got[i], std::regex(R"(^same \(([2-9]|1[0-6])\)\.bin$)")))
        << got[i];
    EXPECT_EQ(testing::readFile(at(got[i])), contents[i]) << got[i];
  }
  EXPECT_EQ(names().size(), static_cast<size_t>(kSaves));
  EXPECT_EQ(partName(), "");
}

TEST_F(SaveTest, CancellationDuringTheCopyLeavesNothing) {
  Context ctx = Context::Background().WithCancel();
  // 64 MiB would take 256 full buffers, so cancelling at the second Read comes long before the
  // source could end.
  BrokenReader source(64 << 20, Error::New("never reached"));
  // The piece being read is still returned and written; the check at the top of the next round
  // then ends the copy.
  source.midway = [&] { ctx.Cancel(); };
  Result<Saved> s = dir_->Save(ctx, "big.bin", source, "");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(errCanceled)) << s.error().Text();
  EXPECT_TRUE(names().empty());
}

TEST_F(SaveTest, AnEndedContextStopsPublishing) {
  // A timeout of zero has passed before Save begins, so the copy loop stops before its first Read.
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(0));
  ASSERT_TRUE(ctx.Done());
  TextReader source("late");
  Result<Saved> s = dir_->Save(ctx, "late.txt", source, "");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(errDeadlineExceeded)) << s.error().Text();

  Context cancelled = Context::Background().WithCancel();
  // Here the copy and the flush have succeeded, and the context check right after this hook has to
  // stop the save before any link.
  dir_->beforePublish = [&] { cancelled.Cancel(); };
  TextReader more("later");
  s = dir_->Save(cancelled, "later.txt", more, "");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(errCanceled));
  EXPECT_TRUE(names().empty());
}

TEST_F(SaveTest, ASourceThatFailsHalfwayLeavesNothing) {
  const Error broken = Error::New("connection reset by the app");
  // 3 MiB fill twelve buffers of 256 KiB, and the thirteenth Read fails with a part file already
  // well filled.
  BrokenReader source(3 << 20, broken);
  Result<Saved> s = dir_->Save(Context::Background(), "half.bin", source, "");
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(broken));
  EXPECT_TRUE(names().empty());
}

TEST_F(SaveTest, AFullDiskLeavesNothing) {
  // The file size limit stands in for a full disk: writes past it fail.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ignore = {}, saved = {};
  // By default SIGXFSZ ends the process; ignored, it lets the write fail with EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved), 0);
  struct rlimit small = old;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard one
  // again.
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // With a limit of 1 MiB, four writes of 256 KiB fit and the fifth fails, well before the 8 MiB
  // end.
  BrokenReader source(8 << 20, errEOF);
  Result<Saved> s = dir_->Save(Context::Background(), "huge.bin", source, "");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &saved, nullptr);
  // Limit and signal action are restored before this, since a failed ASSERT returns at once and
  // would leave both changed for later tests.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(platform::ErrorCode(s.error()), EFBIG) << s.error().Text();
  EXPECT_TRUE(names().empty());
}

TEST_F(SaveTest, KeepsSavingIntoTheOpenedFolderAfterItMoves) {
  // The new name is still inside the temporary folder and is removed with it. A new, empty folder
  // then takes the old path, so a save that went by path would land there.
  ASSERT_EQ(::rename(folder_.c_str(), (folder_ + "-moved").c_str()), 0);
  ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  Result<Saved> s = save("a.txt", "here");
  ASSERT_TRUE(s.ok()) << s.error().Text();
  // The old path now shows a different folder from the one opened, though saving into that one
  // still works.
  EXPECT_FALSE(dir_->Located());
  EXPECT_EQ(testing::readFile(folder_ + "-moved/a.txt"), "here");
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace qm::files
