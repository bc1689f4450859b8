#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/platform/peer_internal.h"

namespace qm::platform::peer {
namespace {

using namespace darwin;

const uint8_t kLocalhost[4] = {127, 0, 0, 1};
const uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const uint8_t kMapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

// Our socket: 127.0.0.1:40000 to the app on 127.0.0.1:8080.
const Connection kOurs{MappedV4(kLocalhost, 40000), MappedV4(kLocalhost, 8080)};

Endpoint V6(const uint8_t addr[16], uint16_t port) {
  Endpoint e;
  std::memcpy(e.addr.data(), addr, 16);
  e.port = port;
  return e;
}

// A socket_fdinfo as the kernel fills it, from the fields the search reads.
struct RecordSpec {
  int32_t family = kFamilyInet;
  uint8_t version = kVersionIPv4;
  int32_t kind = kKindTCP;
  // 16 bytes; with kVersionIPv4 only the last four are stored.
  const uint8_t* local = kMapped;
  int32_t local_port = 8080;  // in host order; stored as the kernel does
  const uint8_t* foreign = kMapped;
  int32_t foreign_port = 40000;
  uint32_t uid = 501;
  size_t size = kSocketRecordSize;
  bool raw_ports = false;  // store the ports as given
};

std::string Record(const RecordSpec& s) {
  std::string r(std::max(s.size, kSocketRecordSize), '\x5a');
  auto put = [&](size_t at, const void* v, size_t n) { std::memcpy(&r[at], v, n); };
  put(kFamilyAt, &s.family, 4);
  put(kKindAt, &s.kind, 4);
  r[kVersionAt] = static_cast<char>(s.version);
  put(kUidAt, &s.uid, 4);
  int32_t lport = s.raw_ports ? s.local_port : htons(static_cast<uint16_t>(s.local_port));
  int32_t fport = s.raw_ports ? s.foreign_port : htons(static_cast<uint16_t>(s.foreign_port));
  put(kLocalPortAt, &lport, 4);
  put(kForeignPortAt, &fport, 4);
  if (s.version & kVersionIPv4) {
    // in4in6_addr: three zero words, then the address.
    std::memset(&r[kLocalAddrAt], 0, 16);
    std::memset(&r[kForeignAddrAt], 0, 16);
    put(kLocalAddrAt + 12, s.local + 12, 4);
    put(kForeignAddrAt + 12, s.foreign + 12, 4);
  } else {
    put(kLocalAddrAt, s.local, 16);
    put(kForeignAddrAt, s.foreign, 16);
  }
  r.resize(s.size);
  return r;
}

// The app's end of our connection.
RecordSpec AppEnd(uint32_t uid) {
  RecordSpec s;
  s.uid = uid;
  return s;
}
// Our own end, seen from our process: the ends the other way round.
RecordSpec OurEnd(uint32_t uid) {
  RecordSpec s;
  s.local_port = 40000;
  s.foreign_port = 8080;
  s.uid = uid;
  return s;
}

// Processes with descriptors: sockets with their records, and others.
class FakeTable : public ProcessTable {
 public:
  struct Fd {
    int fd;
    uint32_t type;
    std::string record;  // what proc_pidfdinfo gives; empty: it fails
  };
  std::map<int, std::vector<Fd>> processes;
  std::map<int, std::string> odd_lists;  // a process whose list is these bytes
  bool list_fails = false;
  std::vector<int> searched;

  void Add(int pid, int fd, const RecordSpec& s) { processes[pid].push_back({fd, kFdTypeSocket, Record(s)}); }

  Result<std::vector<int>> Processes() override {
    if (list_fails) return Error::New("proc_listpids: refused");
    // In order of pid, with entries the kernel's list may hold: zero, and a
    // process gone before it is examined.
    std::set<int> known{0, 999};
    for (const auto& [pid, fds] : processes) known.insert(pid);
    for (const auto& [pid, list] : odd_lists) known.insert(pid);
    return std::vector<int>(known.begin(), known.end());
  }
  Result<std::string_view> Descriptors(int pid) override {
    searched.push_back(pid);
    if (auto odd = odd_lists.find(pid); odd != odd_lists.end()) return std::string_view(odd->second);
    auto it = processes.find(pid);
    if (it == processes.end()) return Error::New("proc_pidinfo: no such process");
    list_.clear();
    for (const Fd& f : it->second) {
      int32_t fd = f.fd;
      list_.append(reinterpret_cast<const char*>(&fd), 4);
      list_.append(reinterpret_cast<const char*>(&f.type), 4);
    }
    return std::string_view(list_);
  }
  Result<std::string_view> Socket(int pid, int fd) override {
    for (const Fd& f : processes[pid]) {
      if (f.fd == fd && !f.record.empty()) return std::string_view(f.record);
    }
    return Error::New("proc_pidfdinfo: bad descriptor");
  }

 private:
  std::string list_;
};

TEST(FindAmongProcesses, FindsTheAppsEndAndNotOurOwn) {
  FakeTable t;
  RecordSpec listener = AppEnd(502);
  listener.foreign_port = 0;
  t.Add(100, 3, OurEnd(501));  // our process
  t.Add(200, 5, listener);
  RecordSpec unrelated = AppEnd(503);
  unrelated.foreign_port = 40001;
  t.Add(200, 6, unrelated);
  // A socket closed between the list and its record.
  t.processes[200].push_back({8, kFdTypeSocket, ""});
  t.Add(200, 7, AppEnd(504));
  std::atomic<int> last{0};
  Result<uid_t> got = FindAmongProcesses(t, kOurs, last);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, 504u);
  EXPECT_EQ(last.load(), 200);
}

TEST(FindAmongProcesses, ReadsEachFormOfTheAddresses) {
  struct Case {
    const char* name;
    RecordSpec app;
    Connection ours;
  } cases[] = {
      // A dual-stack listener's socket serving an IPv4 connection: AF_INET6
      // with the IPv4 flag and the address in IPv4 form.
      {"dual-stack", [] { RecordSpec s = AppEnd(601); s.family = kFamilyInet6; return s; }(), kOurs},
      {"IPv6",
       [] {
         RecordSpec s = AppEnd(602);
         s.family = kFamilyInet6;
         s.version = kVersionIPv6;
         s.local = s.foreign = kLoopback6;
         return s;
       }(),
       Connection{V6(kLoopback6, 40000), V6(kLoopback6, 8080)}},
      {"highest port",
       [] {
         RecordSpec s = AppEnd(603);
         s.local_port = 65535;
         return s;
       }(),
       Connection{MappedV4(kLocalhost, 40000), MappedV4(kLocalhost, 65535)}},
      // Flagged IPv6 but holding ::ffff:127.0.0.1 in full: the same ends.
      {"IPv6 holding the mapped address",
       [] {
         RecordSpec s = AppEnd(604);
         s.family = kFamilyInet6;
         s.version = kVersionIPv6;
         return s;
       }(),
       kOurs},
  };
  for (const Case& c : cases) {
    FakeTable t;
    t.Add(300, 4, c.app);
    std::atomic<int> last{0};
    Result<uid_t> got = FindAmongProcesses(t, c.ours, last);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.app.uid) << c.name;
  }
}

TEST(FindAmongProcesses, IgnoresRecordsThatAreNotTheOtherEnd) {
  struct Case {
    const char* name;
    RecordSpec s;
    uint32_t fd_type = kFdTypeSocket;
  } cases[] = {
      {"not a TCP socket", [] { RecordSpec s = AppEnd(701); s.kind = 1; return s; }()},
      {"IPv4 family without the IPv4 flag", [] { RecordSpec s = AppEnd(702); s.version = kVersionIPv6; return s; }()},
      {"no IP version", [] { RecordSpec s = AppEnd(703); s.version = 0; return s; }()},
      {"not an internet family", [] { RecordSpec s = AppEnd(704); s.family = 1; return s; }()},
      {"a port past 16 bits",
       [] {
         RecordSpec s = AppEnd(705);
         s.raw_ports = true;
         s.local_port = htons(8080) | 0x10000;
         s.foreign_port = htons(40000);
         return s;
       }()},
      {"a negative port",
       [] {
         RecordSpec s = AppEnd(706);
         s.raw_ports = true;
         s.local_port = htons(8080) - 0x10000;
         s.foreign_port = htons(40000);
         return s;
       }()},
      {"ports in host order",
       [] {
         RecordSpec s = AppEnd(707);
         s.raw_ports = true;
         s.local_port = 8080;
         s.foreign_port = 40000;
         return s;
       }()},
      {"a matching record behind a descriptor that is not a socket", AppEnd(709), 1},
  };
  for (const Case& c : cases) {
    FakeTable t;
    t.processes[300].push_back({4, c.fd_type, Record(c.s)});
    std::atomic<int> last{0};
    Result<uid_t> got = FindAmongProcesses(t, kOurs, last);
    EXPECT_FALSE(got.ok()) << c.name << " gave " << (got.ok() ? *got : 0);
  }
}

TEST(FindAmongProcesses, RefusesRecordsOfAnotherLayout) {
  struct Case {
    const char* name;
    std::string list;  // empty: a list with the one socket
    size_t record_size;
  } cases[] = {
      {"a record one byte short", "", kSocketRecordSize - 1},
      {"a record one byte long", "", kSocketRecordSize + 1},
      {"a record of an older, smaller layout", "", 600},
      {"a descriptor list cut inside an entry", std::string(12, '\0'), kSocketRecordSize},
  };
  for (const Case& c : cases) {
    FakeTable t;
    if (!c.list.empty()) {
      t.odd_lists[300] = c.list;
    } else {
      RecordSpec s = AppEnd(801);
      s.size = c.record_size;
      t.Add(300, 4, s);
    }
    // The app's end, well formed, in a later process: the search stops at
    // the unreadable record rather than go on with a layout it misreads.
    t.Add(400, 4, AppEnd(802));
    std::atomic<int> last{0};
    Result<uid_t> got = FindAmongProcesses(t, kOurs, last);
    ASSERT_FALSE(got.ok()) << c.name << " gave " << *got;
    EXPECT_TRUE(got.error().Is(errUnreadableSocketRecord)) << c.name << ": " << got.error().Text();
  }
}

TEST(FindAmongProcesses, SearchesTheLastProcessFirstAndFallsBackToAllOfThem) {
  FakeTable t;
  t.Add(100, 3, OurEnd(501));
  t.Add(200, 9, AppEnd(502));
  t.list_fails = true;
  // Found in the remembered process without listing the others.
  std::atomic<int> last{200};
  Result<uid_t> got = FindAmongProcesses(t, kOurs, last);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, 502u);
  EXPECT_EQ(t.searched, std::vector<int>{200});

  // The remembered process no longer holds it (the app restarted as 300).
  t.processes.erase(200);
  t.Add(300, 9, AppEnd(503));
  t.list_fails = false;
  t.searched.clear();
  got = FindAmongProcesses(t, kOurs, last);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(*got, 503u);
  EXPECT_EQ(last.load(), 300);
  EXPECT_EQ(t.searched, (std::vector<int>{200, 100, 300}));

  // Listing the processes fails: no answer.
  last = 200;
  t.list_fails = true;
  EXPECT_FALSE(FindAmongProcesses(t, kOurs, last).ok());
}

TEST(FindAmongProcesses, NotFoundSaysSo) {
  FakeTable t;
  t.Add(100, 3, OurEnd(501));
  std::atomic<int> last{0};
  Result<uid_t> got = FindAmongProcesses(t, kOurs, last);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find("another user"), std::string::npos) << got.error().Text();
  EXPECT_EQ(last.load(), 0);
}

}  // namespace
}  // namespace qm::platform::peer
