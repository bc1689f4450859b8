#if defined(__APPLE__)

#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "base/platform/folder.h"
#include "base/platform/peer.h"
#include "base/platform/peer_internal.h"

// Why the user's processes rather than the kernel's connection list: the
// list (sysctl net.inet.tcp.pcblist_n) comes only whole, every TCP socket
// of the system on each call, in records (xinpcb_n, xsocket_n, ...) that the
// system's public headers do not describe, so their layout could not be
// checked here. libproc's records are public and checked below, and once
// the app's process is known a call looks at that one process's sockets.
// What it cannot do is look into another user's processes: an other end
// held there is simply not found, and the caller sends nothing.

namespace qm::platform {
namespace peer {
namespace {

using namespace darwin;

// The fixed offsets that ParseSocketRecord and the search read (they run in
// the Linux tests too) must be the system's.
static_assert(sizeof(struct proc_fdinfo) == kFdEntrySize);
static_assert(offsetof(struct proc_fdinfo, proc_fd) == kFdAt);
static_assert(offsetof(struct proc_fdinfo, proc_fdtype) == kFdTypeAt);
static_assert(PROX_FDTYPE_SOCKET == kFdTypeSocket);
static_assert(sizeof(struct socket_fdinfo) == kSocketRecordSize);
static_assert(offsetof(struct socket_fdinfo, psi.soi_stat.vst_uid) == kUidAt && sizeof(uid_t) == 4);
static_assert(offsetof(struct socket_fdinfo, psi.soi_family) == kFamilyAt);
static_assert(offsetof(struct socket_fdinfo, psi.soi_kind) == kKindAt && SOCKINFO_TCP == kKindTCP);
constexpr size_t kInet = offsetof(struct socket_fdinfo, psi.soi_proto.pri_tcp.tcpsi_ini);
static_assert(kInet + offsetof(struct in_sockinfo, insi_fport) == kForeignPortAt);
static_assert(kInet + offsetof(struct in_sockinfo, insi_lport) == kLocalPortAt);
static_assert(kInet + offsetof(struct in_sockinfo, insi_vflag) == kVersionAt);
static_assert(kInet + offsetof(struct in_sockinfo, insi_faddr) == kForeignAddrAt);
static_assert(kInet + offsetof(struct in_sockinfo, insi_laddr) == kLocalAddrAt);
static_assert(sizeof(in_sockinfo::insi_faddr) == 16 && offsetof(struct in4in6_addr, i46a_addr4) == 12);
static_assert(INI_IPV4 == kVersionIPv4 && INI_IPV6 == kVersionIPv6);
static_assert(AF_INET == kFamilyInet && AF_INET6 == kFamilyInet6);

// A descriptor list larger than this (a million descriptors) is searched
// only as far as it goes.
constexpr size_t kMaxListBytes = size_t{8} << 20;

class Libproc : public ProcessTable {
 public:
  Result<std::vector<int>> Processes() override {
    const uid_t uid = ::geteuid();
    for (int attempt = 0; attempt < 4; ++attempt) {
      int need = ::proc_listpids(PROC_UID_ONLY, uid, nullptr, 0);
      if (need <= 0) return Errno("proc_listpids", errno);
      // Room for processes started meanwhile.
      std::vector<int> pids(static_cast<size_t>(need) / sizeof(int) + 64);
      int bytes = static_cast<int>(pids.size() * sizeof(int));
      int got = ::proc_listpids(PROC_UID_ONLY, uid, pids.data(), bytes);
      if (got <= 0) return Errno("proc_listpids", errno);
      if (got < bytes) {
        pids.resize(static_cast<size_t>(got) / sizeof(int));
        return pids;
      }
    }
    return Error::New("proc_listpids: the list of processes keeps growing");
  }

  Result<std::string_view> Descriptors(int pid) override {
    for (;;) {
      int got = ::proc_pidinfo(pid, PROC_PIDLISTFDS, 0, list_.data(), static_cast<int>(list_.size()));
      if (got <= 0) return Errno("proc_pidinfo " + std::to_string(pid), errno);
      // A full buffer may have cut the list short.
      if (static_cast<size_t>(got) < list_.size() || list_.size() >= kMaxListBytes) {
        return std::string_view(list_.data(), static_cast<size_t>(got));
      }
      list_.resize(list_.size() * 2);
    }
  }

  Result<std::string_view> Socket(int pid, int fd) override {
    int got = ::proc_pidfdinfo(pid, fd, PROC_PIDFDSOCKETINFO, &record_, sizeof record_);
    if (got <= 0) return Errno("proc_pidfdinfo", errno);
    return std::string_view(reinterpret_cast<const char*>(&record_), static_cast<size_t>(got));
  }

 private:
  std::vector<char> list_ = std::vector<char>(size_t{512} * kFdEntrySize);
  struct socket_fdinfo record_;
};

// The process where the last other end was found: the app's.
std::atomic<int> app_pid{0};

}  // namespace

Result<uid_t> DiagLookup(const Connection&) { return Error::New("no sock_diag on this system"); }
Result<uid_t> ProcLookup(const Connection&) { return Error::New("no /proc/net tables on this system"); }

}  // namespace peer

Result<uid_t> LoopbackPeerUid(int fd) {
  Result<peer::Connection> c = peer::ConnectionOf(fd);
  if (!c.ok()) return Error::Context("cannot tell who owns the other end of the connection", c.error());
  peer::Libproc table;
  Result<uid_t> uid = peer::FindAmongProcesses(table, *c, peer::app_pid);
  if (!uid.ok()) return peer::CannotTell(*c, uid.error());
  return uid;
}

}  // namespace qm::platform

#endif  // __APPLE__
