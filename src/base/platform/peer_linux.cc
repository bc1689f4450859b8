#if defined(__linux__)

#include <fcntl.h>
#include <sched.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/platform/folder.h"
#include "base/platform/peer.h"
#include "base/platform/peer_internal.h"

namespace qm::platform {
namespace peer {
namespace {

using namespace diag;

// MakeDiagRequest and ParseDiagReply write and read at fixed offsets (they
// run in the tests and a fuzz target on every system); they must be the
// kernel's.
struct Request {
  nlmsghdr header;
  inet_diag_req_v2 request;
};
static_assert(sizeof(nlmsghdr) == kHeaderSize && NLMSG_HDRLEN == kHeaderSize);
static_assert(offsetof(nlmsghdr, nlmsg_len) == kLengthAt && offsetof(nlmsghdr, nlmsg_type) == kTypeAt &&
              offsetof(nlmsghdr, nlmsg_flags) == kFlagsAt && offsetof(nlmsghdr, nlmsg_seq) == kSeqAt);
static_assert(NLMSG_ERROR == kTypeError && offsetof(nlmsgerr, error) == 0);
static_assert(SOCK_DIAG_BY_FAMILY == kTypeSockDiag && NLM_F_REQUEST == kFlagRequest);
static_assert(sizeof(Request) == kRequestSize);
static_assert(offsetof(Request, request) + offsetof(inet_diag_req_v2, sdiag_family) == kReqFamilyAt);
static_assert(offsetof(Request, request) + offsetof(inet_diag_req_v2, sdiag_protocol) == kReqProtocolAt);
static_assert(offsetof(Request, request) + offsetof(inet_diag_req_v2, idiag_states) == kReqStatesAt);
static_assert(offsetof(Request, request) + offsetof(inet_diag_req_v2, id) == kReqIdAt);
static_assert(sizeof(inet_diag_msg) == kMessageSize && offsetof(inet_diag_msg, idiag_family) == kFamilyAt &&
              offsetof(inet_diag_msg, idiag_state) == kStateAt && offsetof(inet_diag_msg, id) == kIdAt &&
              offsetof(inet_diag_msg, idiag_uid) == kUidAt);
static_assert(offsetof(inet_diag_sockid, idiag_sport) == kSportAt &&
              offsetof(inet_diag_sockid, idiag_dport) == kDportAt);
static_assert(offsetof(inet_diag_sockid, idiag_src) == kSrcAt && offsetof(inet_diag_sockid, idiag_dst) == kDstAt);
static_assert(offsetof(inet_diag_sockid, idiag_cookie) == kCookieAt && INET_DIAG_NOCOOKIE == ~0u);
static_assert(AF_INET == kFamilyInet && AF_INET6 == kFamilyInet6 && IPPROTO_TCP == kProtocolTCP);
static_assert(TCP_ESTABLISHED == kEstablished && TCP_SYN_RECV == kSynReceived && TCP_CLOSE_WAIT == kCloseWait);

std::atomic<uint32_t> next_seq{1};

// A whole file of /proc, which reports no size ahead.
Result<std::string> ReadProcFile(const char* path) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Errno(std::string("open ") + path, errno);
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno(std::string("read ") + path, errno);
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Each thread keeps its netlink socket between lookups: making and closing
// one costs more than the lookup itself. A forked child makes its own, and
// a socket is dropped after any failure, so that nothing left over from one
// lookup can be read as the answer to the next.
struct DiagSocket {
  UniqueFd fd;
  pid_t owner = 0;
};
thread_local DiagSocket diag_socket;

Result<uid_t> AskKernel(int nl, const Connection& c) {
  uint32_t seq = next_seq.fetch_add(1, std::memory_order_relaxed);
  DiagRequest req = MakeDiagRequest(c, seq);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(nl, req.bytes.data(), req.bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return Errno("sock_diag send", errno);
  // The kernel answers while it handles the request, so the answer is
  // already queued: never wait for it.
  alignas(nlmsghdr) char buf[8192];
  sockaddr_nl from{};
  socklen_t from_len = sizeof from;
  ssize_t got;
  do {
    got = ::recvfrom(nl, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Errno("sock_diag receive", errno);
  if (from_len < sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) {
    return Error::New("sock_diag answer not from the kernel");
  }
  return ParseDiagReply(std::string_view(buf, static_cast<size_t>(got)), seq, c);
}

}  // namespace

Result<uid_t> DiagLookup(const Connection& c) {
  const pid_t pid = ::getpid();
  if (!diag_socket.fd.valid() || diag_socket.owner != pid) {
    diag_socket.fd = UniqueFd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag_socket.fd.valid()) return Errno("sock_diag socket", errno);
    diag_socket.owner = pid;
  }
  Result<uid_t> uid = AskKernel(diag_socket.fd.get(), c);
  if (!uid.ok()) diag_socket.fd.reset();
  return uid;
}

Result<uid_t> ProcLookup(const Connection& c) {
  // An IPv4 connection's other end may be an IPv4 socket or a dual-stack
  // IPv6 one; an IPv6 connection's is only ever in tcp6.
  const char* tables[2] = {"/proc/net/tcp", "/proc/net/tcp6"};
  size_t first = IsMappedV4(c.remote) ? 0 : 1;
  for (size_t k = first; k < 2; ++k) {
    Result<std::string> text = ReadProcFile(tables[k]);
    // Without IPv6 there is no tcp6 table, and no socket in it.
    if (!text.ok() && k == 1 && ErrorCode(text.error()) == ENOENT) break;
    if (!text.ok()) return text.error();
    Result<std::optional<uid_t>> found = FindInProcTable(*text, c);
    if (!found.ok()) return Error::Context(tables[k], found.error());
    if (*found) return **found;
  }
  return Error::New("no socket at the other end in /proc/net");
}

}  // namespace peer

// The exact sock_diag lookup costs a few system calls whatever the number
// of sockets. The tables under /proc/net are read only when sock_diag is
// refused (a sandbox that forbids netlink, a kernel without it) or cannot
// report the owner: reading them walks every bucket of the kernel's
// connection tables, milliseconds even on an idle system.
Result<uid_t> LoopbackPeerUid(int fd) {
  Result<peer::Connection> c = peer::ConnectionOf(fd);
  if (!c.ok()) return Error::Context("cannot tell who owns the other end of the connection", c.error());
  Result<uid_t> diag = peer::DiagLookup(*c);
  // Our end is connected once the other end's answer arrives; the other end
  // finishes its handshake a moment later, when our acknowledgement reaches
  // it. Until then sock_diag cannot tell its owner.
  for (int retry = 0; retry < 3 && !diag.ok() && diag.error().Is(peer::errHandshake); ++retry) {
    ::sched_yield();
    diag = peer::DiagLookup(*c);
  }
  if (diag.ok()) return diag;
  Result<uid_t> proc = peer::ProcLookup(*c);
  if (proc.ok()) return proc;
  return peer::CannotTell(*c, Error::New(diag.error().Text() + "; " + proc.error().Text()));
}

}  // namespace qm::platform

#endif  // __linux__
