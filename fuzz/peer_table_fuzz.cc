// Fuzz target for the readers of the Linux socket tables that tell who owns
// the other end of a loopback connection: the sock_diag answer and the
// text of /proc/net/tcp and tcp6 (libFuzzer; built by fuzz/CMakeLists.txt,
// run by scripts/fuzz.sh):
//   build-fuzz/peer_table_fuzz fuzz/corpus/peer_table
//
// The input is read as it comes, for an IPv4 and an IPv6 connection:
//  - as an answer, which must give a uid exactly when a plain reading at the
//    kernel's offsets finds an answer to the request about the other end in
//    a state whose owner is reported, and then that uid;
//  - as table text, which must give the same answer twice, and a uid only
//    when a line holds the other end's two ends and that uid. For the IPv4
//    connection also: the same answer with the hex digits in the other
//    case, and with a line added: the same answer for an unrelated line, a
//    second match refused, a lone match found.
// The input also describes a table the kernel's way (rows of chosen ends,
// states and uids, in either width), which must give exactly the expected
// answer.
#include <arpa/inet.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <algorithm>

#include "base/platform/peer_internal.h"

namespace {

using qm::Result;
using qm::platform::peer::Connection;
using qm::platform::peer::Endpoint;
using qm::platform::peer::FindInProcTable;
using qm::platform::peer::MappedV4;
using qm::platform::peer::ParseDiagReply;

void Require(bool ok) {
  if (!ok) std::abort();
}

const uint8_t kLocalhost[4] = {127, 0, 0, 1};
const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

Endpoint V6(uint16_t port) {
  Endpoint e;
  std::memcpy(e.addr.data(), kLoopback6, 16);
  e.port = port;
  return e;
}

// 127.0.0.1:40000 to 127.0.0.1:8080, and the same over ::1.
const Connection kV4{MappedV4(kLocalhost, 40000), MappedV4(kLocalhost, 8080)};
const Connection kV6{V6(40000), V6(8080)};
constexpr uint32_t kSeq = 7;

uint32_t U32(std::string_view s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}
uint16_t Be16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) << 8 | static_cast<uint8_t>(s[at + 1]));
}

// The answer read at the kernel's offsets: nlmsghdr (16 bytes: length,
// type, flags, seq, pid), then inet_diag_msg (family, state, timer,
// retrans; sport, dport, src[16], dst[16], if, cookie[8]; expires, rqueue,
// wqueue, uid, inode).
std::optional<uint32_t> PlainAnswer(std::string_view in, const Connection& c) {
  if (in.size() < 16) return std::nullopt;
  uint32_t length = U32(in, 0);
  uint16_t type;
  std::memcpy(&type, in.data() + 4, 2);
  if (length < 16 || length > in.size() || U32(in, 8) != kSeq || type != 20) return std::nullopt;
  if (length - 16 < 72) return std::nullopt;
  std::string_view m = in.substr(16);
  uint8_t family = static_cast<uint8_t>(m[0]), state = static_cast<uint8_t>(m[1]);
  if (family != 2 && family != 10) return std::nullopt;
  if (Be16(m, 4) != c.remote.port || Be16(m, 6) != c.local.port) return std::nullopt;
  if (family == 2) {
    if (std::memcmp(m.data() + 8, c.remote.addr.data() + 12, 4) != 0) return std::nullopt;
    if (std::memcmp(m.data() + 24, c.local.addr.data() + 12, 4) != 0) return std::nullopt;
    if (!qm::platform::peer::IsMappedV4(c.remote) || !qm::platform::peer::IsMappedV4(c.local)) return std::nullopt;
  } else {
    if (std::memcmp(m.data() + 8, c.remote.addr.data(), 16) != 0) return std::nullopt;
    if (std::memcmp(m.data() + 24, c.local.addr.data(), 16) != 0) return std::nullopt;
  }
  if (state != 1 && state != 8) return std::nullopt;
  return U32(m, 64);
}

void CheckAnswer(std::string_view in, const Connection& c) {
  Result<uid_t> got = ParseDiagReply(in, kSeq, c);
  std::optional<uint32_t> want = PlainAnswer(in, c);
  Require(got.ok() == want.has_value());
  if (got.ok()) Require(*got == *want);
}

// An end as the kernel prints it in a table of either width.
std::string Token(const Endpoint& e, bool wide) {
  char buf[64];
  if (!wide) {
    uint32_t w;
    std::memcpy(&w, e.addr.data() + 12, 4);
    std::snprintf(buf, sizeof buf, "%08X:%04X", w, e.port);
  } else {
    uint32_t w[4];
    std::memcpy(w, e.addr.data(), 16);
    std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], e.port);
  }
  return buf;
}

std::string Row(const Endpoint& local, const Endpoint& remote, bool wide, unsigned state, uint32_t uid) {
  char buf[96];
  std::snprintf(buf, sizeof buf, " %02X 00000000:00000000 00:00000000 00000000 %5u        0 4242 1 ", state, uid);
  return "   0: " + Token(local, wide) + " " + Token(remote, wide) + buf + "0000000000000000 20 4 30 10 -1\n";
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// Whether some line of the table has the other end's ends as its second
// and third fields (in either width where the end is an IPv4 one) and
// `uid` as its eighth.
bool Holds(std::string_view table, const Connection& c, uint32_t uid) {
  auto forms = [](const Endpoint& e) {
    std::string wide = Token(e, true);
    return qm::platform::peer::IsMappedV4(e) ? std::pair{Token(e, false), wide} : std::pair{wide, wide};
  };
  auto [remote8, remote32] = forms(c.remote);
  auto [local8, local32] = forms(c.local);
  size_t at = 0;
  while (at < table.size()) {
    size_t eol = table.find('\n', at);
    if (eol == std::string_view::npos) eol = table.size();
    std::string_view line = table.substr(at, eol - at);
    at = eol + 1;
    std::string fields[8];
    size_t n = 0, i = 0;
    while (n < 8) {
      while (i < line.size() && line[i] == ' ') ++i;
      if (i == line.size()) break;
      size_t end = std::min(line.find(' ', i), line.size());
      fields[n++] = Upper(line.substr(i, end - i));
      i = end;
    }
    if (n < 8) continue;
    bool digits = !fields[7].empty() && fields[7].find_first_not_of("0123456789") == std::string::npos;
    if ((fields[1] == remote8 || fields[1] == remote32) && (fields[2] == local8 || fields[2] == local32) && digits &&
        fields[7].size() <= 10 && std::stoull(fields[7]) == uid) {
      return true;
    }
  }
  return false;
}

bool Same(const Result<std::optional<uid_t>>& a, const Result<std::optional<uid_t>>& b) {
  return a.ok() == b.ok() && (!a.ok() || *a == *b);
}

// `changes`: also the changed tables (done for one connection only: each
// is another pass over the input).
void CheckTable(std::string_view in, const Connection& c, bool changes) {
  Result<std::optional<uid_t>> got = FindInProcTable(in, c);
  Require(Same(got, FindInProcTable(in, c)));
  const bool wide = !qm::platform::peer::IsMappedV4(c.remote);
  if (got.ok() && got->has_value()) Require(Holds(in, c, **got));
  if (!changes) return;
  // Hex digits in either case read the same. (Only the table's own bytes
  // change: the header keeps its lower-case name.)
  size_t eol = in.find('\n');
  if (eol != std::string_view::npos) {
    std::string other(in);
    for (size_t i = eol; i < other.size(); ++i) {
      char ch = other[i];
      if (ch >= 'a' && ch <= 'f') other[i] = static_cast<char>(ch - 'a' + 'A');
      else if (ch >= 'A' && ch <= 'F') other[i] = static_cast<char>(ch - 'A' + 'a');
    }
    Require(Same(got, FindInProcTable(other, c)));
  }
  if (!got.ok() || in.empty() || in.back() != '\n') return;
  // A line for another connection changes nothing.
  Endpoint stranger = c.remote;
  stranger.port = static_cast<uint16_t>(c.remote.port + 1);
  Require(Same(got, FindInProcTable(std::string(in) + Row(stranger, c.local, wide, 1, 4242), c)));
  // The other end added: found when it was absent, two of them refused.
  Result<std::optional<uid_t>> added = FindInProcTable(std::string(in) + Row(c.remote, c.local, wide, 1, 4243), c);
  if (got->has_value()) {
    Require(!added.ok());
  } else {
    Require(added.ok() && added->has_value() && **added == 4243);
  }
}

// A table the kernel's way, from the input: up to 12 rows, each of the
// other end, our own end, an unrelated connection or the listener, with a
// state and a uid.
void CheckBuilt(std::string_view in) {
  if (in.size() < 2) return;
  bool v6 = in[0] & 1;
  bool wide = v6 || (in[0] & 2);
  bool lower = in[0] & 4;
  const Connection& c = v6 ? kV6 : kV4;
  size_t rows = static_cast<uint8_t>(in[1]) % 13;
  in.remove_prefix(2);
  static const unsigned kStates[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  size_t matches = 0;
  bool owner_shown = false;
  uint32_t uid = 0;
  for (size_t k = 0; k < rows && in.size() >= 3; ++k, in.remove_prefix(3)) {
    unsigned which = static_cast<uint8_t>(in[0]) % 4;
    unsigned state = kStates[static_cast<uint8_t>(in[1]) % 11];
    uint32_t row_uid = 1000 + static_cast<uint8_t>(in[2]);
    Endpoint local = c.remote, remote = c.local;
    if (which == 1) std::swap(local, remote);
    if (which == 2) remote.port = static_cast<uint16_t>(remote.port + 1 + static_cast<uint8_t>(in[2]) % 3);
    if (which == 3) remote = Endpoint{v6 ? V6(0) : MappedV4(std::array<uint8_t, 4>{}.data(), 0)};
    std::string row = Row(local, remote, wide, state, row_uid);
    if (lower) {
      // The hex digits only: the fields after the ends hold none of a-f
      // but in the trailing pointer, which is all zeros.
      for (char& ch : row) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    table += row;
    if (which == 0) {
      ++matches;
      owner_shown = state == 1 || state == 3 || state == 8;
      uid = row_uid;
    }
  }
  Result<std::optional<uid_t>> got = FindInProcTable(table, c);
  if (matches == 0) {
    Require(got.ok() && !got->has_value());
  } else if (matches > 1 || !owner_shown) {
    Require(!got.ok());
  } else {
    Require(got.ok() && got->has_value() && **got == uid);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckAnswer(in, kV4);
  CheckAnswer(in, kV6);
  // A dozen lines show all a table can hold; longer inputs only slow the
  // passes down.
  std::string_view table = in.substr(0, 1536);
  CheckTable(table, kV4, true);
  CheckTable(table, kV6, false);
  CheckBuilt(in);
  return 0;
}
