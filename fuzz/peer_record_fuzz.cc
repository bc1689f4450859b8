// Fuzz target for the reader of macOS socket records (socket_fdinfo from
// proc_pidfdinfo) and the search among the user's processes built on it
// (libFuzzer; built by fuzz/CMakeLists.txt, run by scripts/fuzz.sh):
//   build-fuzz/peer_record_fuzz fuzz/corpus/peer_record
//
// The input is read as one record as it comes, which must agree with a
// plain reading at the layout's offsets: refused unless of the record's
// size; a TCP socket only when its kind, family, IP version flags and ports
// agree, with the addresses, ports and uid found there. The input also
// describes a process table (four processes with up to 48 descriptors of
// several kinds, each socket a record of chosen ends, form and uid, the
// process searched last time), where the search must give the uid of the
// first process in search order to hold the other end, and remember that
// process.
#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/platform/peer_internal.h"

namespace {

using namespace qm::platform::peer;
using namespace qm::platform::peer::darwin;
using qm::Result;

void Require(bool ok) {
  if (!ok) std::abort();
}

int32_t I32(std::string_view s, size_t at) {
  int32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

void CheckAsComes(std::string_view in) {
  Result<std::optional<SocketRecord>> got = ParseSocketRecord(in);
  if (in.size() != kSocketRecordSize) {
    Require(!got.ok() && got.error().Is(errUnreadableSocketRecord));
    return;
  }
  Require(got.ok());
  int32_t family = I32(in, kFamilyAt), lport = I32(in, kLocalPortAt), fport = I32(in, kForeignPortAt);
  uint8_t version = static_cast<uint8_t>(in[kVersionAt]);
  bool v4 = version & 1, v6 = version & 2;
  bool tcp = I32(in, kKindAt) == 2 && (family == 2 ? v4 : family == 30 && (v4 || v6)) && lport >= 0 &&
             lport <= 0xffff && fport >= 0 && fport <= 0xffff;
  Require(got->has_value() == tcp);
  if (!tcp) return;
  const SocketRecord& r = **got;
  uint32_t uid;
  std::memcpy(&uid, in.data() + kUidAt, 4);
  Require(r.uid == uid);
  Require(r.conn.local.port == ntohs(static_cast<uint16_t>(lport)));
  Require(r.conn.remote.port == ntohs(static_cast<uint16_t>(fport)));
  for (auto [end, at] : {std::pair{&r.conn.local, kLocalAddrAt}, std::pair{&r.conn.remote, kForeignAddrAt}}) {
    if (v4) {
      Require(IsMappedV4(*end) && std::memcmp(end->addr.data() + 12, in.data() + at + 12, 4) == 0);
    } else {
      Require(std::memcmp(end->addr.data(), in.data() + at, 16) == 0);
    }
  }
}

const uint8_t kLocalhost[4] = {127, 0, 0, 1};
const Connection kOurs{MappedV4(kLocalhost, 40000), MappedV4(kLocalhost, 8080)};

// A record of the given ends, as the kernel fills it. (Plain arrays and
// memcpy: the fuzzer's instrumented string copies would cost most of the
// time.)
using RecordBytes = std::array<char, kSocketRecordSize>;
void Record(RecordBytes& r, const Endpoint& local, const Endpoint& remote, bool dual_stack, int32_t kind,
            uint32_t uid) {
  std::memset(r.data(), 0, r.size());
  int32_t family = dual_stack ? 30 : 2;
  std::memcpy(&r[kFamilyAt], &family, 4);
  std::memcpy(&r[kKindAt], &kind, 4);
  r[kVersionAt] = 1;
  std::memcpy(&r[kUidAt], &uid, 4);
  int32_t lport = htons(local.port), fport = htons(remote.port);
  std::memcpy(&r[kLocalPortAt], &lport, 4);
  std::memcpy(&r[kForeignPortAt], &fport, 4);
  std::memcpy(&r[kLocalAddrAt + 12], local.addr.data() + 12, 4);
  std::memcpy(&r[kForeignAddrAt + 12], remote.addr.data() + 12, 4);
}

class Table : public ProcessTable {
 public:
  struct Fd {
    uint32_t type;
    bool open;       // false: closed before its record is read
    bool other_end;  // made as the other end's record
    RecordBytes record;
  };
  std::vector<int> order;                     // as proc_listpids gives them
  std::map<int, std::vector<Fd>> processes;   // descriptors by number
  std::map<int, bool> gone;

  Result<std::vector<int>> Processes() override { return order; }
  Result<std::string_view> Descriptors(int pid) override {
    if (gone[pid] || !processes.count(pid)) return qm::Error::New("gone");
    list_.clear();
    const std::vector<Fd>& fds = processes[pid];
    for (size_t fd = 0; fd < fds.size(); ++fd) {
      int32_t n = static_cast<int32_t>(fd);
      list_.append(reinterpret_cast<const char*>(&n), 4);
      list_.append(reinterpret_cast<const char*>(&fds[fd].type), 4);
    }
    return std::string_view(list_);
  }
  Result<std::string_view> Socket(int pid, int fd) override {
    const std::vector<Fd>& fds = processes[pid];
    if (fd < 0 || static_cast<size_t>(fd) >= fds.size() || !fds[fd].open) return qm::Error::New("closed");
    return std::string_view(fds[fd].record.data(), fds[fd].record.size());
  }

 private:
  std::string list_;
};

// Each input byte pair is a descriptor (up to 48 of them): byte one picks
// the process (of four), the kind of descriptor and the ends, byte two the
// uid.
void CheckSearch(std::string_view in) {
  if (in.size() < 2) return;
  in = in.substr(0, 2 + 2 * 48);
  Table t;
  int last_pid = static_cast<uint8_t>(in[0]) % 6;  // 0: none; 5: not a process
  uint8_t layout = static_cast<uint8_t>(in[1]);
  in.remove_prefix(2);
  for (int pid = 1; pid <= 4; ++pid) {
    // The order of the list varies with the input; pid 5 never exists.
    t.order.push_back((pid + layout) % 4 + 1);
    t.processes[pid];
  }
  t.order.push_back(5);
  t.gone[1 + layout % 4] = (layout & 0x80) != 0;
  for (; in.size() >= 2; in.remove_prefix(2)) {
    uint8_t a = static_cast<uint8_t>(in[0]);
    uint32_t uid = 1000 + static_cast<uint8_t>(in[1]);
    int pid = a % 4 + 1;
    unsigned what = (a >> 2) % 8;
    Endpoint local = kOurs.remote, remote = kOurs.local;  // the other end
    uint32_t type = 2;
    int32_t kind = 2;
    switch (what) {
      case 0: case 1: break;                                  // the other end
      case 2: std::swap(local, remote); break;                // our own end
      case 3: remote.port = static_cast<uint16_t>(remote.port + 1); break;  // another connection
      case 4: kind = 1; break;                                // not TCP
      case 5: type = 1; break;                                // not a socket
      case 6: type = 2; break;
      case 7: remote.port = 0; break;                         // the listener
    }
    Table::Fd& fd = t.processes[pid].emplace_back();
    fd.type = type;
    fd.open = what != 6;
    fd.other_end = what <= 1;
    Record(fd.record, local, remote, (a & 0x40) != 0, kind, uid);
  }

  // The answer in search order: the remembered process, then the list.
  std::optional<uint32_t> want;
  int found_in = 0;
  auto search = [&](int pid) {
    if (want || pid <= 0 || t.gone[pid] || !t.processes.count(pid)) return;
    for (const Table::Fd& fd : t.processes[pid]) {
      if (fd.other_end) {
        std::memcpy(&want.emplace(), fd.record.data() + kUidAt, 4);
        found_in = pid;
        return;
      }
    }
  };
  search(last_pid);
  for (int pid : t.order) search(pid);

  std::atomic<int> last{last_pid};
  Result<uid_t> got = FindAmongProcesses(t, kOurs, last);
  Require(got.ok() == want.has_value());
  if (got.ok()) {
    Require(*got == *want);
    // Remembered for next time.
    Require(last.load() == found_in);
  } else {
    Require(last.load() == last_pid);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckAsComes(in);
  CheckSearch(in);
  return 0;
}
