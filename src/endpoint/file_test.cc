/*
 * Exercises the endpoint file reader against real folders, links, pipes and access lists in a
 * temporary home. EndpointTree builds a tree that the reader accepts; the tests for refusals then
 * spoil it and compare the refusal's reason, path and rule. Tests that run a table rebuild the
 * tree or put the file back between cases, so no case sees the damage of the one before.
 * HomeVariable covers Open instead, and restores the process's HOME after changing it.
 */
#include "endpoint/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace qm::endpoint {
namespace {

namespace fs = std::filesystem;

// A temporary home with a trusted app folder, endpoint folder and file.
class EndpointTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qm-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    home_ = base_ + "/home";
    app_ = home_ + "/.quorbit";
    dir_ = app_ + "/ai-connect";
    file_ = dir_ + "/endpoint.json";
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(app_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    Write(file_, R"({"v":1,"port":47800})");
  }
  // Also called in the middle of tests, before SetUp makes a new tree. The error_code overload
  // keeps a failed removal from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  static void Write(const std::string& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // The mode is set explicitly because the umask narrows the mode of a new file, and rewriting
    // an existing file leaves its old mode in place.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  // The command goes through the shell, so callers put single quotes around the paths they insert.
  static void Sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }
  // Sets an ACL; false when this system or file system refuses ACLs.
  static bool SetACL(const std::string& entry, const std::string& path) {
    return std::system(("setfacl -m " + entry + " '" + path + "' 2>/dev/null").c_str()) == 0;
  }

  // Builds a reader for the current tree. Without an owner function it expects the effective user,
  // who also made the tree; a test passes its own function to simulate a foreign owner.
  File Reader(OwnerFunc uid = nullptr) const {
    if (!uid) uid = [](const std::string&) { return static_cast<uint32_t>(::geteuid()); };
    return File(home_, qm::Error(), "endpoint.json", uid);
  }

  // Takes the refusal out of an error. When there is none, the test is marked as failed and an
  // empty record comes back, so the caller's comparisons can still run without a null pointer.
  static Error Refusal(const qm::Error& err) {
    const Error* found = err.Find<Error>();
    EXPECT_NE(found, nullptr) << err.Text();
    return found ? *found : Error("", "", "", qm::Error());
  }

  std::string base_, home_, app_, dir_, file_;
};

TEST_F(EndpointTree, ReadsTheAnnouncedPort) {
  File f = Reader();
  EXPECT_EQ(f.Path(), file_);
  EXPECT_EQ(f.quorbit(), app_);
  Result<int> port = f.Read(Context::Background());
  ASSERT_TRUE(port.ok()) << port.error().Text();
  EXPECT_EQ(*port, 47800);

  // Read permission for others is fine everywhere; the home folder may be
  // open to all.
  ASSERT_EQ(::chmod(file_.c_str(), 0644), 0);
  // These modes would fail the strict folder rule if they allowed writing: 0755 gives others read
  // and search only. The 0777 on the home folder passes because that folder has a more relaxed
  // rule.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(home_.c_str(), 0777), 0);
  port = f.Read(Context::Background());
  ASSERT_TRUE(port.ok()) << port.error().Text();

  // Every read starts afresh: a new port is seen at once.
  Write(file_, R"({"port":1,"v":1})");
  // Port 1 is the lowest valid port, and this text also has its keys in the other order. The same
  // File object is used, so a remembered 47800 would show here.
  EXPECT_EQ(*f.Read(Context::Background()), 1);
}

// Each row breaks one rule in an otherwise good tree. The rows 0664 and 0646 separate the group's
// write bit from that of all others. The oversized file is valid JSON of 20 bytes followed by 300
// spaces, 320 in all, so only its size can be what refuses it.
TEST_F(EndpointTree, EachBrokenRuleGivesItsReasonPathAndRule) {
  // The lambdas below capture this by reference, so each setup sees the folder of its own case
  // although the table is built while the string is still empty.
  std::string other;  // a folder beside the home, made anew for each case
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* reason;
    const std::string* path;  // read after setup: each case has a fresh tree
    std::string rule;
  } cases[] = {
      {"app folder 0775", [&] { ::chmod(app_.c_str(), 0775); }, kDenied, &app_,
       "a folder on the endpoint path is writable by others"},
      {"endpoint folder 0777", [&] { ::chmod(dir_.c_str(), 0777); }, kDenied, &dir_,
       "a folder on the endpoint path is writable by others"},
      {"app folder a link to a real folder",
       [&] {
         // The real folder moves away with its contents and stays reachable through the link. A
         // check that followed the link would find nothing wrong.
         Sh("mv '" + app_ + "' '" + other + "/app'");
         ASSERT_EQ(::symlink((other + "/app").c_str(), app_.c_str()), 0);
       },
       kDenied, &app_, "a folder on the endpoint path is not a real directory"},
      {"app folder a file", [&] { Sh("rm -r '" + app_ + "' && touch '" + app_ + "'"); }, kDenied, &app_,
       "a folder on the endpoint path is not a real directory"},
      {"missing endpoint folder", [&] { Sh("rm -r '" + dir_ + "'"); }, kMissing, &dir_, ""},
      {"missing file", [&] { ::unlink(file_.c_str()); }, kMissing, &file_, ""},
      {"file a link",
       [&] {
         // The link's target is a valid endpoint file, so the refusal can come only from the link
         // itself.
         Write(other + "/real.json", R"({"v":1,"port":47800})");
         ::unlink(file_.c_str());
         ASSERT_EQ(::symlink((other + "/real.json").c_str(), file_.c_str()), 0);
       },
       kDenied, &file_, "the endpoint file is not a regular file"},
      {"file a named pipe",
       [&] {
         ::unlink(file_.c_str());
         ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
       },
       kDenied, &file_, "the endpoint file is not a regular file"},
      {"file a directory",
       [&] {
         ::unlink(file_.c_str());
         ASSERT_EQ(::mkdir(file_.c_str(), 0700), 0);
       },
       kDenied, &file_, "the endpoint file is not a regular file"},
      {"second hard link", [&] { ASSERT_EQ(::link(file_.c_str(), (other + "/copy").c_str()), 0); }, kDenied, &file_,
       "the endpoint file has more than one link"},
      {"file 0664", [&] { ::chmod(file_.c_str(), 0664); }, kDenied, &file_, "the endpoint file is writable by others"},
      {"file 0646", [&] { ::chmod(file_.c_str(), 0646); }, kDenied, &file_, "the endpoint file is writable by others"},
      {"not an object", [&] { Write(file_, "[1]"); }, kInvalid, &file_, "the endpoint file is not one JSON object"},
      {"too large", [&] { Write(file_, R"({"v":1,"port":47800})" + std::string(300, ' ')); }, kInvalid, &file_,
       "the endpoint file is larger than 256 bytes"},
      {"empty", [&] { Write(file_, ""); }, kInvalid, &file_, "the endpoint file is not one JSON object"},
      {"version 2", [&] { Write(file_, R"({"v":2,"port":47800})"); }, kInvalid, &file_,
       "the endpoint file's version is not 1"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture has already made a tree before the first case, so the old one is removed first.
    // SetUp then gives base_ and the paths derived from it new values.
    TearDown();
    SetUp();
    other = base_ + "/elsewhere";
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    c.setup();
    Result<int> port = Reader().Read(Context::Background());
    ASSERT_FALSE(port.ok());
    Error e = Refusal(port.error());
    EXPECT_EQ(e.Reason, c.reason);
    EXPECT_EQ(e.Path, *c.path);
    EXPECT_EQ(e.Rule, c.rule);
    // A broken rule or a missing object is the whole explanation, so these refusals carry no
    // underlying error.
    EXPECT_FALSE(e.Err) << e.Err.Text();
  }
}

TEST_F(EndpointTree, HomeFolderRules) {
  // HOME itself a link: refused at the first folder, however it is spelled
  // (a trailing "/" or "/." would make the status follow the link).
  const std::string link = base_ + "/home-link";
  ASSERT_EQ(::symlink(home_.c_str(), link.c_str()), 0);
  // All five spellings must be refused with the path written as the bare link, which shows that
  // the trailing parts are removed before the folder is examined.
  for (const std::string& spelling : {link, link + "/", link + "/.", link + "//", link + "/./"}) {
    SCOPED_TRACE(spelling);
    Result<int> port = File(spelling, qm::Error(), "endpoint.json", [](const std::string&) {
                         return static_cast<uint32_t>(::geteuid());
                       }).Read(Context::Background());
    ASSERT_FALSE(port.ok());
    Error e = Refusal(port.error());
    EXPECT_EQ(e.Reason, kDenied);
    EXPECT_EQ(e.Path, link);
    EXPECT_EQ(e.Rule, "a folder on the endpoint path is not a real directory");
  }
  // A real home spelled so still gets the home rule, not the strict one.
  ASSERT_EQ(::chmod(home_.c_str(), 0777), 0);
  // With mode 0777 the strict rule would refuse this folder. If "/." kept it from being recognised
  // as the home folder, this read would fail.
  EXPECT_TRUE(File(home_ + "/.", qm::Error(), "endpoint.json", [](const std::string&) {
                return static_cast<uint32_t>(::geteuid());
              }).Read(Context::Background()).ok());
  ASSERT_EQ(::chmod(home_.c_str(), 0700), 0);

  // Owners are compared with what the reader asks for, per path.
  for (const std::string& target : {home_, app_, file_}) {
    File f = Reader([target](const std::string& path) {
      // Asks for a user id one above the real one, for the target path alone. The other paths
      // still match, so the refusal must name exactly this target.
      return static_cast<uint32_t>(::geteuid()) + (path == target ? 1 : 0);
    });
    Error owned = Refusal(f.Read(Context::Background()).error());
    EXPECT_EQ(owned.Path, target);
    EXPECT_EQ(owned.Rule, target == file_ ? "the endpoint file belongs to another user"
                                          : "a folder on the endpoint path belongs to another user");
  }
}

// Shows the two levels of strictness. The home folder may carry entries that grant nothing, while
// the strict folders and the file may carry no extra entry. After each check setfacl -b removes
// the extra entries, so that the next refusal cannot come from an earlier step.
TEST_F(EndpointTree, AccessListsCountOnFoldersAndTheFile) {
  // A named entry that grants nothing stands for a deny entry here.
  if (!SetACL("u:nobody:---", home_)) GTEST_SKIP() << "setfacl is missing or this file system refuses ACLs";
  ASSERT_TRUE(Reader().Read(Context::Background()).ok());

  // setfacl -m replaces the entry for the same user, so the home folder now has one that grants
  // reading and search.
  ASSERT_TRUE(SetACL("u:nobody:r-x", home_));
  Error e = Refusal(Reader().Read(Context::Background()).error());
  EXPECT_EQ(e.Reason, kDenied);
  EXPECT_EQ(e.Path, home_);
  EXPECT_EQ(e.Rule, "the home folder has an ACL that grants access");
  Sh("setfacl -b '" + home_ + "'");

  // Any entry at all refuses a strict folder or the file.
  ASSERT_TRUE(SetACL("u:nobody:---", app_));
  e = Refusal(Reader().Read(Context::Background()).error());
  EXPECT_EQ(e.Path, app_);
  EXPECT_EQ(e.Rule, "a folder on the endpoint path has an ACL");
  Sh("setfacl -b '" + app_ + "'");

  // A default entry on a strict folder opens what is made there later; the
  // home folder is judged by its own entries only.
  ASSERT_TRUE(SetACL("d:u:nobody:---", app_));
  e = Refusal(Reader().Read(Context::Background()).error());
  EXPECT_EQ(e.Path, app_);
  EXPECT_EQ(e.Rule, "a folder on the endpoint path has an ACL");
  Sh("setfacl -b '" + app_ + "'");
  ASSERT_TRUE(SetACL("d:g:nogroup:rx", dir_));
  e = Refusal(Reader().Read(Context::Background()).error());
  EXPECT_EQ(e.Path, dir_);
  EXPECT_EQ(e.Rule, "a folder on the endpoint path has an ACL");
  Sh("setfacl -b '" + dir_ + "'");
  // Even a default entry with full rights is accepted here, because it affects only objects made
  // in the home folder later and the tree below already exists.
  ASSERT_TRUE(SetACL("d:u:nobody:rwx", home_));
  EXPECT_TRUE(Reader().Read(Context::Background()).ok());
  Sh("setfacl -b '" + home_ + "'");

  ASSERT_TRUE(SetACL("g:nogroup:r", file_));
  e = Refusal(Reader().Read(Context::Background()).error());
  EXPECT_EQ(e.Path, file_);
  EXPECT_EQ(e.Rule, "the endpoint file has an ACL");
}

// Runs the step between the status and the open through openCheckedWith, where before_open changes
// the file at the critical moment. In the first row the new file is a regular one with a single
// link, so it can be refused only for not being the file that the status described; the rule text
// is then still "not a regular file".
TEST_F(EndpointTree, FileSwappedBetweenStatusAndOpenIsRefused) {
  std::string other;  // a folder beside the home, made anew for each case
  struct Case {
    const char* name;
    std::function<void()> setup;        // before the status is taken
    std::function<void()> before_open;  // between the status and the open
    std::string rule;
  } cases[] = {
      {"another file renamed over it",
       [&] { Write(dir_ + "/swap", R"({"v":1,"port":1})"); },
       [&] { ASSERT_EQ(::rename((dir_ + "/swap").c_str(), file_.c_str()), 0); },
       "the endpoint file is not a regular file"},
      // A pipe put there in the meantime neither blocks nor passes.
      {"a pipe in its place", [] {},
       [&] {
         ::unlink(file_.c_str());
         // Nobody opens the pipe for writing, so an open for reading that waited for a writer
         // would hang the test here.
         ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);
       },
       "the endpoint file is not a regular file"},
      // The opened file has one link by then, but the status showed two.
      {"a second link removed after the status",
       [&] { ASSERT_EQ(::link(file_.c_str(), (other + "/copy").c_str()), 0); },
       [&] { ASSERT_EQ(::unlink((other + "/copy").c_str()), 0); },
       "the endpoint file has more than one link"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    other = base_ + "/elsewhere";
    ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
    // The setup has to come before the call, since openCheckedWith takes the status before it runs
    // before_open.
    c.setup();
    Result<platform::UniqueFd> fd = Reader().openCheckedWith(dir_, "endpoint.json", "the endpoint file", c.before_open);
    ASSERT_FALSE(fd.ok());
    Error e = Refusal(fd.error());
    EXPECT_EQ(e.Reason, kDenied);
    EXPECT_EQ(e.Path, file_);
    EXPECT_EQ(e.Rule, c.rule);
  }
}

// Covers system errors, as opposed to broken rules: the reason is "unreachable", the rule is empty
// and the cause keeps the errno. The 300-character name is longer than the 255 bytes that common
// Linux file systems allow, which makes the status fail with ENAMETOOLONG.
TEST_F(EndpointTree, WhatCannotBeExaminedOrOpenedIsUnreachable) {
  const std::string plain = base_ + "/plain";  // a file where a folder is expected
  Write(plain, "");
  auto uid = [](const std::string&) { return static_cast<uint32_t>(::geteuid()); };
  struct Case {
    const char* name;
    std::function<Result<int>()> read;
    std::string path;
    int code;  // the system error behind the refusal
  } cases[] = {
      {"a folder on the way whose status fails",
       [&] { return File(plain + "/home", qm::Error(), "endpoint.json", uid).Read(Context::Background()); },
       plain + "/home", ENOTDIR},
      {"an endpoint folder that cannot be opened",
       [&] {
         Result<platform::UniqueFd> fd = Reader().openChecked(plain, "endpoint.json", "the endpoint file");
         // Success is turned into a port of 0, so that the shared ASSERT_FALSE below reports an
         // open that should have failed.
         return fd.ok() ? Result<int>(0) : Result<int>(fd.error());
       },
       plain, ENOTDIR},
      {"a file whose status fails",
       [&] { return File(home_, qm::Error(), std::string(300, 'e'), uid).Read(Context::Background()); },
       dir_ + "/" + std::string(300, 'e'), ENAMETOOLONG},
      {"a file gone between the status and the open",
       [&] {
         // A file that is absent when the status is taken is "missing"; one that disappears after
         // it is "unreachable" with ENOENT. This row holds the second half of that distinction.
         Result<platform::UniqueFd> fd = Reader().openCheckedWith(dir_, "endpoint.json", "the endpoint file",
                                                                  [&] { ::unlink(file_.c_str()); });
         return fd.ok() ? Result<int>(0) : Result<int>(fd.error());
       },
       file_, ENOENT},
      {"a file that became a link before the open",
       [&] {
         // An open that refuses to follow a final link reports ELOOP. Following it would reach the
         // plain file and give no such error.
         Result<platform::UniqueFd> fd =
             Reader().openCheckedWith(dir_, "endpoint.json", "the endpoint file", [&] {
               ::unlink(file_.c_str());
               ASSERT_EQ(::symlink(plain.c_str(), file_.c_str()), 0);
             });
         return fd.ok() ? Result<int>(0) : Result<int>(fd.error());
       },
       file_, ELOOP},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<int> got = c.read();
    ASSERT_FALSE(got.ok());
    Error e = Refusal(got.error());
    EXPECT_EQ(e.Reason, kUnreachable);
    EXPECT_EQ(e.Path, c.path);
    EXPECT_EQ(e.Rule, "");
    EXPECT_EQ(platform::ErrorCode(e.Err), c.code) << e.Err.Text();
    // The file as it was, for the next case.
    ::unlink(file_.c_str());
    Write(file_, R"({"v":1,"port":47800})");
    // Confirms that the tree is accepted again, so a failure in the next case belongs to that
    // case.
    ASSERT_TRUE(Reader().Read(Context::Background()).ok());
  }
}

// Compares the number of open descriptors before and after successful reads and two kinds of
// refusal.
TEST_F(EndpointTree, ReadsLeaveNoDescriptorOpen) {
  auto open_fds = [] {
    size_t n = 0;
    // Listing the folder opens a descriptor of its own. It is counted in both totals and so
    // cancels out.
    for (auto& entry : fs::directory_iterator("/proc/self/fd")) n += entry.is_symlink() ? 1 : 0;
    return n;
  };
  File f = Reader();
  size_t before = open_fds();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f.Read(Context::Background()).ok());
  }
  ::chmod(file_.c_str(), 0666);
  ASSERT_FALSE(f.Read(Context::Background()).ok());
  // Write also sets the mode back to 0600, so this file passes the permission rule and is refused
  // only after it was opened and read.
  Write(file_, "{");
  ASSERT_FALSE(f.Read(Context::Background()).ok());
  EXPECT_EQ(open_fds(), before);
}

// Open takes HOME from the environment and the name from the namespace.
class HomeVariable : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    // Kept apart from the saved text so that TearDown can tell an unset HOME from an empty one.
    // The text is copied because a later setenv may invalidate the pointer from getenv.
    had_ = h != nullptr;
    saved_ = h ? h : "";
  }
  void TearDown() override {
    if (had_) {
      ::setenv("HOME", saved_.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  bool had_ = false;
  std::string saved_;
};

TEST_F(HomeVariable, NamespaceChoosesTheFileName) {
  ::setenv("HOME", "/home/u/", 1);
  // The trailing slash in HOME must not appear twice in the joined path.
  EXPECT_EQ(Open("release").Path(), "/home/u/.quorbit/ai-connect/endpoint.json");
  // Only the exact word "release" selects the release file: another case, an empty name or a
  // trailing space gives the dev file.
  for (const char* ns : {"dev", "Release", "", "release "}) {
    EXPECT_EQ(Open(ns).Path(), "/home/u/.quorbit/ai-connect/endpoint-dev.json") << ns;
  }
}

TEST_F(HomeVariable, UnknownHomeIsUnreachableWithItsCause) {
  // An unset and an empty HOME must give the same refusal.
  for (bool unset : {true, false}) {
    if (unset) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", "", 1);
    }
    File f = Open("release");
    Result<int> port = f.Read(Context::Background());
    ASSERT_FALSE(port.ok());
    EXPECT_EQ(port.error().Text(), "unreachable (the home directory is unknown)");
    Error e = *port.error().Find<Error>();
    EXPECT_EQ(e.Path, "");
    EXPECT_EQ(e.Rule, "");
    // The sentinel itself must be found in the chain, so callers can test for this cause without
    // comparing texts.
    EXPECT_TRUE(port.error().Is(errHomeUnknown));
  }
}

}  // namespace
}  // namespace qm::endpoint
