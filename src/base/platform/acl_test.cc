/*
 * Tests the parsers on buffers built byte by byte and, on Linux, the readers on real files.
 * Filesec, Entry, Ace and NFS4 build the input; the refusal cases then damage it, or give it a
 * count or size that does not fit. The SummarizeLinuxACL test feeds in values and errno codes
 * directly, so it needs no file system support. The last test depends on setfacl and skips its
 * remaining checks where that fails.
 */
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
  // A `declared` of 0 means the size follows from `kinds`: two of them give 44 + 48 = 92.
  uint32_t n = declared ? declared : static_cast<uint32_t>(44 + 24 * kinds.size());
  // With the default offset the data starts at byte 12. The `pad` bytes lie after the total length
  // that the header states.
  std::string buf(4 + offset + n + pad, '\0');
  auto put = [&](size_t at, uint32_t v) { std::memcpy(&buf[at], &v, 4); };
  put(0, static_cast<uint32_t>(4 + offset + n));
  std::memcpy(&buf[4], &offset, 4);
  put(8, n);
  size_t start = 4 + offset;
  // Written as given and not derived from `kinds`, so that a case can make the two disagree.
  put(start + 36, count);
  // Stops at an entry whose flags would lie outside the buffer, as when `declared` leaves less
  // room than `kinds` needs.
  for (size_t k = 0; k < kinds.size() && start + 44 + 24 * k + 20 <= buf.size(); ++k) {
    put(start + 44 + 24 * k + 16, kinds[k] | 0x100);  // inheritance bits must not matter
  }
  return buf;
}

TEST(ParseFilesec, CountsEntriesAndNonDenyGrants) {
  // A size of 68 is 44 + 24, exactly one entry. In "fewer entries than room" two entries are
  // present but the count of 1 decides.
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
  // The total covers the header alone. The offset is 0 as well, which would be refused if the size
  // of 0 were not looked at first.
  uint32_t len = 12;
  std::memcpy(&none[0], &len, 4);
  Result<ACLSummary> empty = ParseFilesec(none);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->entries, 0u);
}

TEST(ParseFilesec, RejectsInconsistentBuffers) {
  // Changes one field in a copy, so `good` serves several cases.
  auto with = [](std::string buf, size_t at, uint32_t v) {
    std::memcpy(&buf[at], &v, 4);
    return buf;
  };
  std::string good = Filesec(1, {1});
  // `good` is 80 bytes long: 12 of header and 68 of data. A size of 69 therefore ends at 81, one
  // past the total. The case with 43 also lowers the total to 55, so that the data still fits and
  // only the minimum of 44 can refuse it. The last count is one below the no-ACL marker and so
  // must be treated as a real count.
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
    // The sentinel comes back with nothing added to its text.
    EXPECT_EQ(got.error().Text(), "unreadable extended security attribute");
  }
}

// One little-endian POSIX ACL entry.
std::string Entry(uint16_t tag, uint16_t perm, uint32_t id) {
  std::string e(8, '\0');
  // Shifting puts the low byte first whatever the host's byte order: tag 0x02 becomes the bytes 02
  // 00.
  e[0] = static_cast<char>(tag), e[1] = static_cast<char>(tag >> 8);
  e[2] = static_cast<char>(perm), e[3] = static_cast<char>(perm >> 8);
  for (int k = 0; k < 4; ++k) e[4 + k] = static_cast<char>(id >> (8 * k));
  return e;
}

TEST(ParsePosixACL, NamedEntriesCountAndGrantByPermission) {
  // The explicit length keeps the zero bytes, at which a C string would end.
  const std::string header("\x02\0\0\0", 4);
  std::string base = Entry(0x01, 6, ~0u) + Entry(0x04, 4, ~0u) + Entry(0x20, 4, ~0u);
  // Only tags 0x02 and 0x08 name someone. The first has no permission bit and the second has 5,
  // which makes two entries and one grant; tag 0x10 adds nothing despite its 7.
  std::string named = base + Entry(0x02, 0, 1000) + Entry(0x08, 5, 100) + Entry(0x10, 7, ~0u);

  Result<ACLSummary> only_base = ParsePosixACL(header + base);
  ASSERT_TRUE(only_base.ok());
  EXPECT_EQ(only_base->entries, 0u);
  Result<ACLSummary> got = ParsePosixACL(header + named);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->entries, 2u);
  EXPECT_EQ(got->grants, 1u);

  // In turn: a header of 3 bytes, version 1, and one byte more than a whole number of entries.
  for (std::string bad : {std::string("\x02\0\0", 3), std::string("\x01\0\0\0", 4) + base, header + base + "x"}) {
    EXPECT_TRUE(ParsePosixACL(bad).error().Is(errUnreadableACL));
  }
}

// One NFSv4 entry in XDR: type, flags, mask, then the principal padded to a
// multiple of four bytes.
std::string Ace(uint32_t type, uint32_t flags, uint32_t mask, const std::string& who) {
  auto big = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The outer remainder turns a pad of four into none: 3 bytes get 1, 4 get 0, 15 get 1.
  std::string padded = who + std::string((4 - who.size() % 4) % 4, '\0');
  // The stored length is that of the bare principal; the padding is not part of it.
  return big(type) + big(flags) + big(mask) + big(static_cast<uint32_t>(who.size())) + padded;
}

// `count` is free to disagree with `aces`, which the refusal cases use.
std::string NFS4(uint32_t count, const std::string& aces) {
  return std::string{static_cast<char>(count >> 24), static_cast<char>(count >> 16), static_cast<char>(count >> 8),
                     static_cast<char>(count)} +
         aces;
}

// Only deny is special to the parser; allow and audit both count as grants.
constexpr uint32_t kAllow = 0, kDeny = 1, kAudit = 2;
// The parser reads neither flags nor mask, so an entry that is only inherited counts like any
// other.
constexpr uint32_t kInheritOnly = 0x8 | 0x1 | 0x2;
constexpr uint32_t kReadWrite = 0x1 | 0x2;

TEST(ParseNFS4ACL, NamedPrincipalsCountAndNonDenyEntriesGrant) {
  // The deny entry for EVERYONE@ shows that the three special principals are passed over whatever
  // their type.
  const std::string mode_bits = Ace(kAllow, 0, 0x1F01FF, "OWNER@") + Ace(kAllow, 0, 0x120089, "GROUP@") +
                                Ace(kAllow, 0, 0x120089, "EVERYONE@") + Ace(kDeny, 0, kReadWrite, "EVERYONE@");
  // The count of 5 is the four entries of `mode_bits` and one named user. AUTHENTICATED@ looks
  // like the principals passed over but is not one of those three, so it counts.
  struct Case {
    std::string name;
    std::string value;
    uint32_t entries, grants;
  } cases[] = {
      {"no entries", NFS4(0, ""), 0, 0},
      {"only the mode bits", NFS4(4, mode_bits), 0, 0},
      {"a user allowed", NFS4(5, mode_bits + Ace(kAllow, 0, kReadWrite, "bob@example.org")), 1, 1},
      {"a group denied", NFS4(1, Ace(kDeny, 0x40, kReadWrite, "staff@example.org")), 1, 0},
      {"an inherit-only grant", NFS4(1, Ace(kAllow, kInheritOnly, kReadWrite, "1001")), 1, 1},
      {"an audit entry", NFS4(1, Ace(kAudit, 0x10, kReadWrite, "bob")), 1, 1},
      {"another special principal", NFS4(1, Ace(kAllow, 0, 0x1, "AUTHENTICATED@")), 1, 1},
  };
  for (const Case& c : cases) {
    Result<ACLSummary> got = ParseNFS4ACL(c.value);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->entries, c.entries) << c.name;
    EXPECT_EQ(got->grants, c.grants) << c.name;
  }

  const std::string one = Ace(kAllow, 0, 1, "bob@example.org");
  std::string long_who = Ace(kAllow, 0, 1, "bob");
  // The length fills bytes 12 to 15, high byte first. Here it grows from 3 to 9 while four bytes
  // follow.
  long_who[15] = 9;  // the principal claims more bytes than follow
  std::string huge_who = Ace(kAllow, 0, 1, "bob");
  // The same field's high byte: the length becomes 0xFF000003.
  huge_who[12] = '\xff';
  // `one` is 32 bytes: 16 fixed, 15 of principal and 1 of padding. A count of 2 passes the first
  // check, since 32 / 16 = 2, and is refused only when the second entry finds no bytes left. Cut
  // by one byte, the principal itself still fits but its padding does not; the same holds for
  // "bob" cut to 19 bytes.
  const std::pair<const char*, std::string> bad[] = {
      {"shorter than the count", std::string(3, '\0')},
      {"more entries than bytes", NFS4(2, one)},
      {"huge count", NFS4(0xFFFFFFFF, one)},
      {"cut inside an entry", NFS4(1, one.substr(0, one.size() - 1))},
      {"principal past the end", NFS4(1, long_who)},
      {"principal length near 2^32", NFS4(1, huge_who)},
      {"bytes after the entries", NFS4(1, one + "xxxx")},
      {"principal without its padding", NFS4(1, Ace(kAllow, 0, 1, "bob").substr(0, 19))},
  };
  for (const auto& [name, value] : bad) {
    Result<ACLSummary> got = ParseNFS4ACL(value);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_TRUE(got.error().Is(errUnreadableACL)) << name;
  }
}

TEST(SummarizeLinuxACL, CountsEachAttributeAndRefusesOneThatCannotBeRead) {
  const std::string header("\x02\0\0\0", 4);
  // These strings must outlive the tables below, because an XattrRead only views its value.
  const std::string base = header + Entry(0x01, 7, ~0u) + Entry(0x04, 5, ~0u) + Entry(0x20, 5, ~0u);
  const std::string named = base + Entry(0x02, 0, 1000) + Entry(0x08, 5, 100) + Entry(0x10, 5, ~0u);
  const std::string nfs4 = NFS4(2, Ace(kAllow, 0, 0x1F01FF, "OWNER@") + Ace(kAllow, 0, 1, "bob@example.org"));
  // A missing attribute and missing ACL support arrive as different errno values; both must count
  // as no ACL.
  const XattrRead none{ENODATA, {}};
  const XattrRead unsupported{EOPNOTSUPP, {}};
  struct Case {
    std::string name;
    XattrRead access, defaults, nfs4;
    // In order: entries, grants, default entries, default grants. `named` adds 2 and 1 to the pair
    // of the attribute that holds it.
    ACLSummary want;
  } cases[] = {
      {"nothing anywhere", none, none, unsupported, {}},
      {"base entries only", {0, base}, {0, base}, unsupported, {}},
      {"named access entries", {0, named}, none, unsupported, {2, 1, 0, 0}},
      {"named default entries", {0, base}, {0, named}, unsupported, {0, 0, 2, 1}},
      {"both", {0, named}, {0, named}, unsupported, {2, 1, 2, 1}},
      {"an NFSv4 grant", unsupported, unsupported, {0, nfs4}, {1, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    Result<ACLSummary> got = SummarizeLinuxACL("fgetxattr", c.access, c.defaults, c.nfs4);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->entries, c.want.entries) << c.name;
    EXPECT_EQ(got->grants, c.want.grants) << c.name;
    EXPECT_EQ(got->default_entries, c.want.default_entries) << c.name;
    EXPECT_EQ(got->default_grants, c.want.default_grants) << c.name;
  }

  // An ACL that is there but cannot be read, or does not parse, refuses.
  struct Failure {
    std::string name;
    XattrRead access, defaults, nfs4;
    std::string attribute;  // empty: the data does not parse
    int code;
  } failures[] = {
      {"access not readable", {EACCES, {}}, none, unsupported, "system.posix_acl_access", EACCES},
      {"default too large", none, {ERANGE, {}}, unsupported, "system.posix_acl_default", ERANGE},
      {"NFSv4 not readable", unsupported, unsupported, {EIO, {}}, "system.nfs4_acl", EIO},
      {"default garbled", none, {0, base + "x"}, unsupported, "", 0},
      {"NFSv4 garbled", unsupported, unsupported, {0, std::string_view("\0\0\0\1", 4)}, "", 0},
  };
  // The garbled rows carry error 0, as their reads succeeded and the parser must refuse. One has a
  // byte too many for whole entries; the other announces one entry and ends there.
  for (const Failure& f : failures) {
    Result<ACLSummary> got = SummarizeLinuxACL("fgetxattr", f.access, f.defaults, f.nfs4);
    ASSERT_FALSE(got.ok()) << f.name;
    // A parse failure is passed on as the sentinel, without the attribute's name or an errno to
    // compare.
    if (f.attribute.empty()) {
      EXPECT_TRUE(got.error().Is(errUnreadableACL)) << f.name << ": " << got.error().Text();
      continue;
    }
    EXPECT_EQ(ErrorCode(got.error()), f.code) << f.name;
    EXPECT_EQ(got.error().Text(), "fgetxattr " + f.attribute + ": " + std::strerror(f.code)) << f.name;
  }
}

#if defined(__linux__)
// The readers on real files, with entries set by setfacl where the file
// system takes them.
TEST(ACLReaders, ReadWhatSetfaclWrote) {
  // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
  char tmpl[] = "/tmp/qm-acl-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string file = dir + "/f";
  ASSERT_EQ(std::system(("touch " + file).c_str()), 0);

  Result<ACLSummary> plain = PathACL(file);
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ(plain->entries, 0u);
  // The length of 6 keeps the zero byte and the "x"; without it the path would be plain "/tmp",
  // which can be queried.
  EXPECT_EQ(ErrorCode(PathACL(std::string("/tmp\0x", 6)).error()), EINVAL);
  Result<ACLSummary> missing = PathACL(dir + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ErrorCode(missing.error()), ENOENT);

  // Two named entries, of which only the group has a permission bit: two entries, one grant. The
  // mask that setfacl adds is not counted.
  if (std::system(("setfacl -m u:nobody:---,g:nogroup:r " + file + " 2>/dev/null").c_str()) != 0) {
    // GTEST_SKIP returns from the test, so the folder must be removed first.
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
  // The same file through a descriptor must give the counts that its path gave.
  Result<ACLSummary> by_fd = FileACL(fd->get());
  ASSERT_TRUE(by_fd.ok()) << by_fd.error().Text();
  EXPECT_EQ(by_fd->entries, 2u);
  EXPECT_EQ(by_fd->grants, 1u);

  // A folder's default entries are counted apart from its own.
  if (std::system(("setfacl -d -m u:nobody:---,g:nogroup:rx " + dir + " 2>/dev/null").c_str()) == 0) {
    Result<ACLSummary> folder_acl = PathACL(dir);
    ASSERT_TRUE(folder_acl.ok()) << folder_acl.error().Text();
    // With -d only the default ACL is written, so the folder's own entries stay at none.
    EXPECT_EQ(folder_acl->entries, 0u);
    EXPECT_EQ(folder_acl->default_entries, 2u);
    EXPECT_EQ(folder_acl->default_grants, 1u);
    Result<UniqueFd> dir_fd = (*folder)->Open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dir_fd.ok());
    Result<ACLSummary> by_dir_fd = FileACL(dir_fd->get());
    ASSERT_TRUE(by_dir_fd.ok()) << by_dir_fd.error().Text();
    EXPECT_EQ(by_dir_fd->default_entries, 2u);
  } else {
    // The file's entries were accepted above, so a refusal here is a failure and not a reason to
    // skip. The test still goes on to the link.
    ADD_FAILURE() << "setfacl took an access entry but not a default entry";
  }

  // A link is examined itself, not its target.
  ASSERT_EQ(::symlink(file.c_str(), (dir + "/link").c_str()), 0);
  Result<ACLSummary> link = PathACL(dir + "/link");
  ASSERT_TRUE(link.ok()) << link.error().Text();
  // The target has two named entries, so following the link would give 2.
  EXPECT_EQ(link->entries, 0u);
  std::system(("rm -rf " + dir).c_str());
}
#endif

}  // namespace
}  // namespace qm::platform
