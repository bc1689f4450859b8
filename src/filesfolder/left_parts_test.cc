#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/platform/folder.h"
#include "filesfolder/dir.h"
#include "filesfolder/paths.h"
#include "filesfolder/test_util.h"

namespace qm::files {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::TempFolder;

const std::string kDigits = "0123456789abcdef0123456789abcdef";

// The part name made of `digits` with the character at `at` replaced.
std::string PartWith(size_t at, char c) {
  std::string digits = kDigits;
  digits[at] = c;
  return PartName(digits);
}

TEST(PartFileName, OnlyTheExactFormSaveMakes) {
  EXPECT_EQ(PartName(kDigits), ".quorbit-mcp-" + kDigits + ".part");
  const std::pair<std::string, bool> cases[] = {
      {PartName(kDigits), true},
      {PartWith(0, 'f'), true},
      {PartWith(5, 'A'), false},  // Save writes lower case only
      {PartWith(31, 'g'), false},
      {".quorbit-mcp-" + kDigits.substr(1) + ".part", false},
      {".quorbit-mcp-" + kDigits + "0.part", false},
      {PartName(kDigits) + ".x", false},
      {PartName(kDigits).substr(1), false},
      {".quorbit-mcp-" + kDigits + ".pdf", false},
      {"", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(PartFileName(name), want) << name;
}

class LeftPartsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = resolveLinks(t_.path()).value() + "/files";
    ASSERT_EQ(::mkdir(folder_.c_str(), 0700), 0);
  }

  // The folder as a Dir through the given resolution; nothing when the
  // system lacks it.
  std::shared_ptr<Dir> open(Result<std::unique_ptr<platform::Folder>> (*opener)(const std::string&)) {
    Result<std::unique_ptr<platform::Folder>> root = opener(folder_);
    if (!root.ok()) return nullptr;
    platform::FileStatus info = (*root)->StatusSelf().value();
    return std::make_shared<Dir>(folder_, false, std::move(*root), info);
  }

  std::string at(const std::string& name) const { return folder_ + "/" + name; }

  std::vector<std::string> names() const {
    std::vector<std::string> n = testing::listNames(folder_);
    std::sort(n.begin(), n.end());
    return n;
  }

  // Moves a file's content time `ahead` of the clock, as a download that is
  // still writing to it would keep it.
  void touchAhead(const std::string& name, std::chrono::seconds ahead) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec =
        std::chrono::duration_cast<std::chrono::seconds>((system_clock::now() + ahead).time_since_epoch()).count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, at(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
  }

  TempFolder t_;
  std::string folder_;
};

// Only what a killed run of this program can have left is removed: regular
// files of the user under a part name, unchanged for long. A part name
// that is also a published download (the run was killed between the link
// and the removal of the part name) loses only its part name.
TEST_F(LeftPartsTest, RemovesOnlyOldPartFilesOfTheUser) {
  using Opener = Result<std::unique_ptr<platform::Folder>> (*)(const std::string&);
  for (Opener opener : {&platform::OpenBeneathFolder, &platform::OpenWalkerFolder}) {
    std::shared_ptr<Dir> dir = open(opener);
    if (!dir) continue;  // no beneath-resolution here
    SCOPED_TRACE(dir->root().Kind());
    for (const std::string& n : testing::listNames(folder_)) {
      std::string cmd = "rm -rf '" + at(n) + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    const std::string left = PartWith(0, 'a'), published = PartWith(0, 'b'), link = PartWith(0, 'c'),
                      folder = PartWith(0, 'd'), pipe = PartWith(0, 'e'), fresh = PartWith(0, 'f'),
                      foreign = PartWith(1, 'a');
    ASSERT_TRUE(testing::writeFile(at(left), "half a download", 0600));
    ASSERT_TRUE(testing::writeFile(at(published), "a whole download", 0600));
    ASSERT_EQ(::link(at(published).c_str(), at("report.pdf").c_str()), 0);
    ASSERT_TRUE(testing::writeFile(at("target.txt"), "not ours to remove"));
    ASSERT_EQ(::symlink("target.txt", at(link).c_str()), 0);
    ASSERT_EQ(::mkdir(at(folder).c_str(), 0700), 0);
    ASSERT_EQ(::mkfifo(at(pipe).c_str(), 0600), 0);
    ASSERT_TRUE(testing::writeFile(at(fresh), "still being written", 0600));
    touchAhead(fresh, 2h);
    for (const std::string& other : {PartWith(5, 'A'), PartName(kDigits).substr(1), PartName(kDigits) + ".x",
                                     ".quorbit-mcp-" + kDigits.substr(1) + ".part"}) {
      ASSERT_TRUE(testing::writeFile(at(other), "another name", 0600));
    }
    std::vector<std::string> kept = {"report.pdf", "target.txt", link, folder, pipe, fresh, PartWith(5, 'A'),
                                     PartName(kDigits).substr(1), PartName(kDigits) + ".x",
                                     ".quorbit-mcp-" + kDigits.substr(1) + ".part"};
    if (::geteuid() == 0) {
      // Another user's file under a part name (only root can make one).
      ASSERT_TRUE(testing::writeFile(at(foreign), "someone else's", 0600));
      ASSERT_EQ(::chown(at(foreign).c_str(), 65534, 65534), 0);
      kept.push_back(foreign);
    }
    std::sort(kept.begin(), kept.end());

    // An hour from now every file above is older than the limit and its
    // margin, but for the one whose time was moved ahead.
    Result<int> removed = dir->RemoveLeftParts(system_clock::now() + 1h, 600s);
    ASSERT_TRUE(removed.ok()) << removed.error().Text();
    EXPECT_EQ(*removed, 2);
    EXPECT_EQ(names(), kept);
    EXPECT_EQ(testing::readFile(at("report.pdf")), "a whole download");
    EXPECT_EQ(testing::readFile(at("target.txt")), "not ours to remove");

    // Nothing is left to remove a second time.
    removed = dir->RemoveLeftParts(system_clock::now() + 1h, 600s);
    ASSERT_TRUE(removed.ok());
    EXPECT_EQ(*removed, 0);
    EXPECT_EQ(names(), kept);
  }
}

// A part file that changed within the transfer limit and its margin may
// belong to a download of a run still going: it stays until both passed.
TEST_F(LeftPartsTest, KeepsAPartFileThatChangedWithinTheLimitAndItsMargin) {
  std::shared_ptr<Dir> dir = open(&platform::OpenFolder);
  ASSERT_TRUE(dir);
  const std::string part = PartName(kDigits);
  ASSERT_TRUE(testing::writeFile(at(part), "bytes", 0600));
  system_clock::time_point now = system_clock::now();
  const auto margin = std::chrono::duration_cast<std::chrono::seconds>(kLeftPartMargin);
  for (std::chrono::seconds later : {0s, 60s, 600s, 600s + margin - 2s}) {
    Result<int> removed = dir->RemoveLeftParts(now + later, 600s);
    ASSERT_TRUE(removed.ok()) << removed.error().Text();
    EXPECT_EQ(*removed, 0) << later.count();
    EXPECT_TRUE(testing::exists(at(part))) << later.count();
  }
  // The limit is the transfer's own, not a fixed one.
  Result<int> removed = dir->RemoveLeftParts(now + 60s + margin + 2s, 60s);
  ASSERT_TRUE(removed.ok());
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE(testing::exists(at(part)));
}

}  // namespace
}  // namespace qm::files
