/*
 * Turns raw ACL bytes into counts of entries and grants. Each parser checks a length against the
 * bytes it has before it reads there, and answers errUnreadableACL when the numbers do not add up.
 * SummarizeLinuxACL chooses the parser for each Linux attribute and adds up the results;
 * ParseFilesec works on its own, on the macOS buffer.
 */
#include <cerrno>
#include <cstring>

#include "base/platform/acl.h"
#include "base/platform/folder.h"

namespace qm::platform {

const Error errUnreadableACL = Sentinel("unreadable extended security attribute");

namespace {

// Like the three loaders below, checks no bounds: the caller must have made sure that the bytes
// are there. The copy allows any alignment.
uint32_t HostU32(std::string_view buf, size_t at) {
  uint32_t v;
  std::memcpy(&v, buf.data() + at, sizeof v);
  return v;
}

uint32_t LittleU32(std::string_view buf, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + at);
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

uint32_t BigU32(std::string_view buf, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + at);
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

uint16_t LittleU16(std::string_view buf, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + at);
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

}  // namespace

Result<ACLSummary> ParseFilesec(std::string_view buf) {
  constexpr size_t kHeader = 12;       // length, offset, size
  constexpr uint64_t kFilesec = 44;    // magic, two GUIDs, count, flags
  constexpr uint64_t kEntry = 24;      // GUID, flags, rights
  constexpr uint32_t kNoACL = 0xFFFFFFFF;
  constexpr uint32_t kDeny = 2;

  if (buf.size() < kHeader) return errUnreadableACL;
  uint64_t total = HostU32(buf, 0);
  int32_t offset;
  std::memcpy(&offset, buf.data() + 4, sizeof offset);
  uint64_t size = HostU32(buf, 8);
  // Bytes after `total` are unused buffer, so the data is held to `total` and not to the buffer's
  // size.
  if (total > buf.size() || total < kHeader) return errUnreadableACL;
  if (size == 0) return ACLSummary{};
  // The offset counts from the reference itself, at byte 4.
  if (offset < 8) return errUnreadableACL;
  // With an offset of 8 the data starts at byte 12, right after the header. The sums are 64-bit,
  // so a large offset and size cannot wrap past the check.
  uint64_t start = 4 + static_cast<uint64_t>(offset);
  if (start + size > total) return errUnreadableACL;
  if (size < kFilesec) return errUnreadableACL;

  uint32_t count = HostU32(buf, start + 36);
  // Must come before the room check, which would refuse the marker as a huge count.
  if (count == kNoACL) return ACLSummary{};
  // Dividing avoids a product that could overflow: a size of 68 has room for (68 - 44) / 24 = 1
  // entry. Unused room is accepted.
  if (count > (size - kFilesec) / kEntry) return errUnreadableACL;
  ACLSummary sum;
  sum.entries = count;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t flags = HostU32(buf, start + kFilesec + k * kEntry + 16);
    // The low four bits hold the kind. Anything but deny counts as a grant, kinds unknown here
    // included.
    if ((flags & 0xF) != kDeny) ++sum.grants;
  }
  return sum;
}

Result<ACLSummary> ParsePosixACL(std::string_view value) {
  constexpr uint32_t kVersion = 2;
  constexpr uint16_t kNamedUser = 0x02;
  constexpr uint16_t kNamedGroup = 0x08;
  if (value.size() < 4 || (value.size() - 4) % 8 != 0) return errUnreadableACL;
  if (LittleU32(value, 0) != kVersion) return errUnreadableACL;
  ACLSummary sum;
  for (size_t at = 4; at < value.size(); at += 8) {
    uint16_t tag = LittleU16(value, at);
    uint16_t perm = LittleU16(value, at + 2);
    if (tag != kNamedUser && tag != kNamedGroup) continue;
    ++sum.entries;
    // The mask entry is not applied: a named entry counts by its own bits.
    if (perm & 07) ++sum.grants;
  }
  return sum;
}

Result<ACLSummary> ParseNFS4ACL(std::string_view value) {
  constexpr uint32_t kDeny = 1;
  constexpr size_t kFixed = 16;  // type, flags, mask, principal length
  if (value.size() < 4) return errUnreadableACL;
  uint32_t count = BigU32(value, 0);
  // An entry takes at least 16 bytes, so this bounds the loop before it starts.
  if (count > (value.size() - 4) / kFixed) return errUnreadableACL;
  ACLSummary sum;
  size_t at = 4;
  for (uint32_t k = 0; k < count; ++k) {
    if (value.size() - at < kFixed) return errUnreadableACL;
    uint32_t type = BigU32(value, at);
    uint32_t length = BigU32(value, at + 12);
    at += kFixed;
    // Rounds up to a multiple of four: 15 becomes 16, and 16 stays.
    size_t padded = (static_cast<size_t>(length) + 3) & ~size_t{3};
    // `length` is tested by itself too, because the rounding can wrap to 0 where size_t has 32
    // bits. Passing both keeps `at` within the value, so the subtractions cannot wrap.
    if (length > value.size() - at || padded > value.size() - at) return errUnreadableACL;
    std::string_view who = value.substr(at, length);
    at += padded;
    // The owner, the owning group and everyone are the permission bits in
    // ACL form; the mode rules judge those.
    if (who == "OWNER@" || who == "GROUP@" || who == "EVERYONE@") continue;
    ++sum.entries;
    if (type != kDeny) ++sum.grants;
  }
  if (at != value.size()) return errUnreadableACL;
  return sum;
}

Result<ACLSummary> SummarizeLinuxACL(const std::string& what, const XattrRead& access, const XattrRead& defaults,
                                     const XattrRead& nfs4) {
  // Absent attribute, or a file system without that kind of ACL.
  auto absent = [](int err) { return err == ENODATA || err == ENOTSUP || err == EOPNOTSUPP; };
  struct Part {
    const char* name;
    const XattrRead& read;
    Result<ACLSummary> (*parse)(std::string_view);
  } parts[] = {
      {"system.posix_acl_access", access, &ParsePosixACL},
      {"system.posix_acl_default", defaults, &ParsePosixACL},
      {"system.nfs4_acl", nfs4, &ParseNFS4ACL},
  };
  ACLSummary sum;
  for (const Part& part : parts) {
    if (part.read.error != 0) {
      if (absent(part.read.error)) continue;
      // One unreadable attribute refuses the whole object; counts gathered so far are not
      // returned.
      return Errno(what + " " + part.name, part.read.error);
    }
    Result<ACLSummary> got = part.parse(part.read.value);
    if (!got.ok()) return got;
    // Tells the default ACL by address, so Part must refer to the caller's object and not hold a
    // copy.
    if (&part.read == &defaults) {
      sum.default_entries += got->entries;
      sum.default_grants += got->grants;
    } else {
      sum.entries += got->entries;
      sum.grants += got->grants;
    }
  }
  return sum;
}

}  // namespace qm::platform
