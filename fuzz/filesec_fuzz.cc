// Fuzz target for the access-list parsers, parseFilesec (the macOS
// extended security attribute), the Linux POSIX ACL value and the NFSv4
// ACL value (libFuzzer; built by fuzz/CMakeLists.txt, run by
// scripts/fuzz.sh):
//   build-fuzz/filesec_fuzz fuzz/corpus/filesec
//
// The input is read as an attribute buffer as it comes. The parser must
// return, give the same answer twice, never count more grants than entries
// nor more entries than the buffer holds, ignore every byte past the
// buffer's declared length, and agree with a plain reading of the layout
// through structures. The input also describes a well-formed buffer (entry
// kinds, padding, slack), which must parse to exactly its entries and
// grants. The same bytes as a POSIX ACL value must parse only in that
// value's shape, with as many entries as it has named ones; as an NFSv4
// ACL value they must parse only when the entries fill the value exactly,
// counting every principal but OWNER@, GROUP@ and EVERYONE@.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/platform/acl.h"
#include "endpoint/acl.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

// The layout as the system's headers describe it.
struct AttrHeader {
  uint32_t length;       // of the whole returned buffer
  int32_t data_offset;   // from the start of this reference
  uint32_t data_length;
};
struct Ace {
  uint8_t applicable[16];
  uint32_t flags;  // the kind in the low four bits
  uint32_t rights;
};
struct FilesecHead {
  uint32_t magic;
  uint8_t owner[16];
  uint8_t group[16];
  uint32_t entry_count;  // ~0 for no list at all
  uint32_t acl_flags;
};
static_assert(sizeof(AttrHeader) == 12 && sizeof(Ace) == 24 && sizeof(FilesecHead) == 44);
constexpr uint32_t kDenyKind = 2;

struct Want {
  bool ok;
  uint32_t entries = 0, grants = 0;
};

Want PlainReading(std::string_view buf) {
  if (buf.size() < sizeof(AttrHeader)) return {false};
  AttrHeader h;
  std::memcpy(&h, buf.data(), sizeof h);
  if (h.length < sizeof h || h.length > buf.size()) return {false};
  if (h.data_length == 0) return {true};
  // The data lies after the header and within the declared length.
  int64_t start = int64_t{4} + h.data_offset;
  if (start < int64_t{sizeof h}) return {false};
  if (static_cast<uint64_t>(start) + h.data_length > h.length) return {false};
  if (h.data_length < sizeof(FilesecHead)) return {false};
  FilesecHead f;
  std::memcpy(&f, buf.data() + start, sizeof f);
  if (f.entry_count == 0xFFFFFFFFu) return {true};
  if (sizeof(FilesecHead) + uint64_t{f.entry_count} * sizeof(Ace) > h.data_length) return {false};
  Want w{true, f.entry_count, 0};
  for (uint32_t k = 0; k < f.entry_count; ++k) {
    Ace a;
    std::memcpy(&a, buf.data() + start + sizeof f + k * sizeof(Ace), sizeof a);
    if ((a.flags & 0xF) != kDenyKind) ++w.grants;
  }
  return w;
}

void RequireSame(const qm::Result<qm::platform::ACLSummary>& a, const qm::Result<qm::platform::ACLSummary>& b) {
  Require(a.ok() == b.ok());
  if (a.ok()) Require(a->entries == b->entries && a->grants == b->grants);
}

void CheckAsComes(std::string_view buf) {
  qm::Result<qm::platform::ACLSummary> got = qm::endpoint::parseFilesec(buf);
  RequireSame(got, qm::endpoint::parseFilesec(buf));
  if (!got.ok()) Require(got.error().Is(qm::platform::errUnreadableACL));
  if (got.ok()) {
    Require(got->grants <= got->entries);
    if (got->entries > 0) Require(sizeof(AttrHeader) + sizeof(FilesecHead) + uint64_t{got->entries} * 24 <= buf.size());
  }
  Want want = PlainReading(buf);
  Require(got.ok() == want.ok);
  if (got.ok()) Require(got->entries == want.entries && got->grants == want.grants);

  // Bytes past the declared length never matter.
  if (buf.size() >= 4) {
    uint32_t length;
    std::memcpy(&length, buf.data(), sizeof length);
    if (length >= sizeof(AttrHeader) && length < buf.size()) {
      RequireSame(got, qm::endpoint::parseFilesec(buf.substr(0, length)));
      std::string changed(buf);
      for (size_t i = length; i < changed.size(); ++i) changed[i] = static_cast<char>(~changed[i]);
      RequireSame(got, qm::endpoint::parseFilesec(changed));
    }
  }
}

// A well-formed buffer from the input: up to 32 entries whose kinds come
// from the input bytes, some padding before the data and some slack at the
// end of it.
void CheckWellFormed(std::string_view in) {
  if (in.size() < 3) return;
  uint32_t count = static_cast<uint8_t>(in[0]) % 33;
  uint32_t pad = static_cast<uint8_t>(in[1]) % 16;
  uint32_t slack = static_cast<uint8_t>(in[2]) % 16;
  in.remove_prefix(3);
  bool no_list = count == 32 && !in.empty() && (in[0] & 1);

  uint32_t data_length = sizeof(FilesecHead) + count * sizeof(Ace) + slack;
  std::string buf(sizeof(AttrHeader) + pad + data_length, '\x5a');
  AttrHeader h{static_cast<uint32_t>(buf.size()), static_cast<int32_t>(8 + pad), data_length};
  std::memcpy(buf.data(), &h, sizeof h);
  FilesecHead f{};
  f.entry_count = no_list ? 0xFFFFFFFFu : count;
  size_t start = sizeof h + pad;
  std::memcpy(buf.data() + start, &f, sizeof f);
  uint32_t grants = 0;
  for (uint32_t k = 0; k < count; ++k) {
    Ace a{};
    a.flags = k < in.size() ? static_cast<uint8_t>(in[k]) : 1;
    a.rights = 0xFFFFFFFFu;
    if ((a.flags & 0xF) != kDenyKind) ++grants;
    std::memcpy(buf.data() + start + sizeof f + k * sizeof(Ace), &a, sizeof a);
  }
  qm::Result<qm::platform::ACLSummary> got = qm::endpoint::parseFilesec(buf);
  Require(got.ok());
  if (no_list) {
    Require(got->entries == 0 && got->grants == 0);
  } else {
    Require(got->entries == count && got->grants == grants);
  }
}

void CheckPosix(std::string_view value) {
  qm::Result<qm::platform::ACLSummary> got = qm::platform::ParsePosixACL(value);
  RequireSame(got, qm::platform::ParsePosixACL(value));
  bool shape = value.size() >= 4 && (value.size() - 4) % 8 == 0 && value.substr(0, 4) == std::string_view("\2\0\0\0", 4);
  Require(got.ok() == shape);
  if (!got.ok()) return;
  uint32_t named = 0, open = 0;
  for (size_t at = 4; at < value.size(); at += 8) {
    auto byte = [&](size_t k) { return static_cast<uint8_t>(value[at + k]); };
    bool is_named = (byte(0) == 0x02 || byte(0) == 0x08) && byte(1) == 0;
    if (is_named) {
      ++named;
      if (byte(2) & 07) ++open;
    }
  }
  Require(got->entries == named && got->grants == open);
}

uint32_t Big(std::string_view v, size_t at) {
  return uint32_t{static_cast<uint8_t>(v[at])} << 24 | uint32_t{static_cast<uint8_t>(v[at + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(v[at + 2])} << 8 | uint32_t{static_cast<uint8_t>(v[at + 3])};
}

void CheckNFS4(std::string_view value) {
  qm::Result<qm::platform::ACLSummary> got = qm::platform::ParseNFS4ACL(value);
  RequireSame(got, qm::platform::ParseNFS4ACL(value));
  if (!got.ok()) Require(got.error().Is(qm::platform::errUnreadableACL));
  // A plain reading: entry by entry, in 64-bit arithmetic.
  Want want{value.size() >= 4};
  if (want.ok) {
    uint64_t count = Big(value, 0), at = 4;
    for (uint64_t k = 0; want.ok && k < count; ++k) {
      if (at + 16 > value.size()) {
        want.ok = false;
        break;
      }
      uint64_t length = Big(value, at + 12);
      uint64_t padded = (length + 3) / 4 * 4;
      if (at + 16 + padded > value.size()) {
        want.ok = false;
        break;
      }
      std::string_view who = value.substr(at + 16, length);
      if (who != "OWNER@" && who != "GROUP@" && who != "EVERYONE@") {
        ++want.entries;
        if (Big(value, at) != 1) ++want.grants;
      }
      at += 16 + padded;
    }
    if (want.ok && at != value.size()) want.ok = false;
  }
  Require(got.ok() == want.ok);
  if (got.ok()) Require(got->entries == want.entries && got->grants == want.grants && got->grants <= got->entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view buf(reinterpret_cast<const char*>(data), size);
  CheckAsComes(buf);
  CheckWellFormed(buf);
  CheckPosix(buf);
  CheckNFS4(buf);
  return 0;
}
