#include "base/platform/acl.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/platform/folder.h"

namespace qm::platform {
namespace {

// A getattrlist result buffer: header (L, O, N) and, at 4 + O, a filesec
// with `count` in its entry-count field and the given entry kinds.
std::string Filesec(uint32_t count, const std::vector<uint32_t>& kinds, int32_t offset = 8,
                    uint32_t declared = 0, size_t pad = 0) {
  uint32_t n = declared ? declared : static_cast<uint32_t>(44 + 24 * kinds.size());
  std::string buf(4 + offset + n + pad, '\0');
  auto put = [&](size_t at, uint32_t v) { std::memcpy(&buf[at], &v, 4); };
  put(0, static_cast<uint32_t>(4 + offset + n));
  std::memcpy(&buf[4], &offset, 4);
  put(8, n);
  size_t start = 4 + offset;
  put(start + 36, count);
  for (size_t k = 0; k < kinds.size() && start + 44 + 24 * k + 20 <= buf.size(); ++k) {
    put(start + 44 + 24 * k + 16, kinds[k] | 0x100);  // inheritance bits must not matter
  }
  return buf;
}

TEST(ParseFilesec, CountsEntriesAndNonDenyGrants) {
  struct Case {
    std::string name;
    std::string buf;
    uint32_t entries, grants;
  } cases[] = {
      {"permit, deny, audit", Filesec(3, {1, 2, 3}), 3, 2},
      {"deny only", Filesec(1, {2}), 1, 0},
      {"unknown kind grants", Filesec(1, {0xF}), 1, 1},
      {"no ACL marker", Filesec(0xFFFFFFFF, {}), 0, 0},
      {"empty ACL", Filesec(0, {}), 0, 0},
      {"N 68 holds one entry", Filesec(1, {1}, 8, 68), 1, 1},
      {"fewer entries than room", Filesec(1, {1, 1}), 1, 1},
      {"larger buffer than L", Filesec(1, {2}, 8, 0, 100), 1, 0},
  };
  for (const Case& c : cases) {
    Result<ACLSummary> got = ParseFilesec(c.buf);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->entries, c.entries) << c.name;
    EXPECT_EQ(got->grants, c.grants) << c.name;
  }

  // No extended security at all: N = 0, whatever follows.
  std::string none(16, '\0');
  uint32_t len = 12;
  std::memcpy(&none[0], &len, 4);
  Result<ACLSummary> empty = ParseFilesec(none);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->entries, 0u);
}

TEST(ParseFilesec, RejectsInconsistentBuffers) {
  auto with = [](std::string buf, size_t at, uint32_t v) {
    std::memcpy(&buf[at], &v, 4);
    return buf;
  };
  std::string good = Filesec(1, {1});
  struct Case {
    std::string name;
    std::string buf;
  } cases[] = {
      {"shorter than the header", std::string(11, '\0')},
      {"L past the buffer", with(good, 0, static_cast<uint32_t>(good.size() + 1))},
      {"L under 12", with(good, 0, 11)},
      {"offset under 8", Filesec(1, {1}, 4)},
      {"negative offset", with(good, 4, 0xFFFFFFF0)},
      {"data past L", with(good, 8, 69)},
      {"N under 44", with(with(good, 8, 43), 0, 4 + 8 + 43)},
      {"N 44 cannot hold one entry", Filesec(1, {}, 8, 44)},
      {"more entries than room", Filesec(3, {1, 1})},
      {"huge entry count", Filesec(0xFFFFFFFE, {1})},
  };
  for (const Case& c : cases) {
    Result<ACLSummary> got = ParseFilesec(c.buf);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_TRUE(got.error().Is(errUnreadableACL)) << c.name;
    EXPECT_EQ(got.error().Text(), "unreadable extended security attribute");
  }
}

// One little-endian POSIX ACL entry.
std::string Entry(uint16_t tag, uint16_t perm, uint32_t id) {
  std::string e(8, '\0');
  e[0] = static_cast<char>(tag), e[1] = static_cast<char>(tag >> 8);
  e[2] = static_cast<char>(perm), e[3] = static_cast<char>(perm >> 8);
  for (int k = 0; k < 4; ++k) e[4 + k] = static_cast<char>(id >> (8 * k));
  return e;
}

TEST(ParsePosixACL, NamedEntriesCountAndGrantByPermission) {
  const std::string header("\x02\0\0\0", 4);
  std::string base = Entry(0x01, 6, ~0u) + Entry(0x04, 4, ~0u) + Entry(0x20, 4, ~0u);
  std::string named = base + Entry(0x02, 0, 1000) + Entry(0x08, 5, 100) + Entry(0x10, 7, ~0u);

  Result<ACLSummary> only_base = ParsePosixACL(header + base);
  ASSERT_TRUE(only_base.ok());
  EXPECT_EQ(only_base->entries, 0u);
  Result<ACLSummary> got = ParsePosixACL(header + named);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->entries, 2u);
  EXPECT_EQ(got->grants, 1u);

  for (std::string bad : {std::string("\x02\0\0", 3), std::string("\x01\0\0\0", 4) + base, header + base + "x"}) {
    EXPECT_TRUE(ParsePosixACL(bad).error().Is(errUnreadableACL));
  }
}

#if defined(__linux__)
// The readers on real files, with entries set by setfacl where the file
// system takes them.
TEST(ACLReaders, ReadWhatSetfaclWrote) {
  char tmpl[] = "/tmp/qm-acl-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string file = dir + "/f";
  ASSERT_EQ(std::system(("touch " + file).c_str()), 0);

  Result<ACLSummary> plain = PathACL(file);
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ(plain->entries, 0u);
  EXPECT_EQ(ErrorCode(PathACL(std::string("/tmp\0x", 6)).error()), EINVAL);
  Result<ACLSummary> missing = PathACL(dir + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ErrorCode(missing.error()), ENOENT);

  if (std::system(("setfacl -m u:nobody:---,g:nogroup:r " + file + " 2>/dev/null").c_str()) != 0) {
    std::system(("rm -rf " + dir).c_str());
    GTEST_SKIP() << "setfacl failed here (no acl package, or the file system refuses ACLs)";
  }
  Result<ACLSummary> by_path = PathACL(file);
  ASSERT_TRUE(by_path.ok()) << by_path.error().Text();
  EXPECT_EQ(by_path->entries, 2u);
  EXPECT_EQ(by_path->grants, 1u);

  Result<std::unique_ptr<Folder>> folder = OpenFolder(dir);
  ASSERT_TRUE(folder.ok());
  Result<UniqueFd> fd = (*folder)->Open("f", O_RDONLY);
  ASSERT_TRUE(fd.ok());
  Result<ACLSummary> by_fd = FileACL(fd->get());
  ASSERT_TRUE(by_fd.ok()) << by_fd.error().Text();
  EXPECT_EQ(by_fd->entries, 2u);
  EXPECT_EQ(by_fd->grants, 1u);

  // A link is examined itself, not its target.
  ASSERT_EQ(::symlink(file.c_str(), (dir + "/link").c_str()), 0);
  Result<ACLSummary> link = PathACL(dir + "/link");
  ASSERT_TRUE(link.ok()) << link.error().Text();
  EXPECT_EQ(link->entries, 0u);
  std::system(("rm -rf " + dir).c_str());
}
#endif

}  // namespace
}  // namespace qm::platform
