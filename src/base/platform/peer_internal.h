// The pieces of LoopbackPeerUid (peer.h): a connection's two ends, the
// readers of the records each system keeps about its sockets, and the
// searches. The readers work at fixed offsets of their own and are built
// on every system, so that the tests and the fuzz targets run them all;
// each system's own file checks the offsets against its headers.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::platform::peer {

// One end of a TCP connection: the address in IPv6 form, an IPv4 address as
// its v4-mapped form (::ffff:a.b.c.d), and the port in host byte order.
struct Endpoint {
  std::array<uint8_t, 16> addr{};
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// `v4` holds the four address bytes in network order.
Endpoint MappedV4(const uint8_t v4[4], uint16_t port);
// Whether the address is an IPv4 one in its mapped form.
bool IsMappedV4(const Endpoint& e);
bool IsLoopback(const Endpoint& e);

// A connection as one socket sees it. The socket at the other end sees the
// same two ends the other way round.
struct Connection {
  Endpoint local;
  Endpoint remote;
  bool operator==(const Connection&) const = default;
};

// The ends of `fd` (getsockname, getpeername). Fails unless `fd` is a
// connected AF_INET or AF_INET6 socket whose remote end is a loopback
// address.
Result<Connection> ConnectionOf(int fd);

// `why` as the failure of LoopbackPeerUid for the connection `c`.
Error CannotTell(const Connection& c, const Error& why);

// Linux: the kernel's socket tables.
//
// Where the fields lie in a sock_diag request (struct nlmsghdr, then
// struct inet_diag_req_v2) and answer (struct nlmsghdr, then
// struct inet_diag_msg). The Linux build checks each against the system's
// headers; the records are in host byte order apart from the ports and
// addresses, which are in network order.
namespace diag {
inline constexpr size_t kHeaderSize = 16;        // nlmsghdr
inline constexpr size_t kLengthAt = 0;           // nlmsg_len
inline constexpr size_t kTypeAt = 4;             // nlmsg_type (16 bits)
inline constexpr size_t kFlagsAt = 6;            // nlmsg_flags (16 bits)
inline constexpr size_t kSeqAt = 8;              // nlmsg_seq
inline constexpr uint16_t kTypeError = 2;        // NLMSG_ERROR: an int, the negated errno
inline constexpr uint16_t kTypeSockDiag = 20;    // SOCK_DIAG_BY_FAMILY
inline constexpr uint16_t kFlagRequest = 1;      // NLM_F_REQUEST
inline constexpr size_t kRequestSize = 72;       // nlmsghdr + inet_diag_req_v2
inline constexpr size_t kReqFamilyAt = 16;       // sdiag_family
inline constexpr size_t kReqProtocolAt = 17;     // sdiag_protocol
inline constexpr size_t kReqStatesAt = 20;       // idiag_states
inline constexpr size_t kReqIdAt = 24;           // id (inet_diag_sockid)
inline constexpr size_t kMessageSize = 72;       // inet_diag_msg
inline constexpr size_t kFamilyAt = 0;           // idiag_family
inline constexpr size_t kStateAt = 1;            // idiag_state
inline constexpr size_t kIdAt = 4;               // id (inet_diag_sockid)
inline constexpr size_t kUidAt = 64;             // idiag_uid
// In an inet_diag_sockid. An IPv4 address is the first 4 of the 16 bytes.
inline constexpr size_t kSportAt = 0;            // idiag_sport
inline constexpr size_t kDportAt = 2;            // idiag_dport
inline constexpr size_t kSrcAt = 4;              // idiag_src
inline constexpr size_t kDstAt = 20;             // idiag_dst
inline constexpr size_t kCookieAt = 40;          // idiag_cookie, two words
inline constexpr uint8_t kFamilyInet = 2;        // AF_INET
inline constexpr uint8_t kFamilyInet6 = 10;      // AF_INET6 on Linux
inline constexpr uint8_t kProtocolTCP = 6;       // IPPROTO_TCP
// TCP states as the kernel numbers them.
inline constexpr uint8_t kEstablished = 1;       // TCP_ESTABLISHED
inline constexpr uint8_t kSynReceived = 3;       // TCP_SYN_RECV
inline constexpr uint8_t kCloseWait = 8;         // TCP_CLOSE_WAIT
}  // namespace diag

// The sock_diag request for the one TCP socket at the other end of `c`, by
// its exact addresses and ports.
struct DiagRequest {
  std::array<unsigned char, diag::kRequestSize> bytes{};
};
DiagRequest MakeDiagRequest(const Connection& c, uint32_t seq);
// The uid in the kernel's answer to that request. Fails when the answer is
// an error (ENOENT: no such socket), is not an answer to request `seq`, is
// malformed, names another socket, or holds a socket whose owner it does
// not report (the kernel leaves the uid at 0 for those): one whose
// handshake the other end has not finished yet (errHandshake), or one that
// has closed.
extern const Error errHandshake;
Result<uid_t> ParseDiagReply(std::string_view reply, uint32_t seq, const Connection& c);
// The uid of the socket at the other end of `c` in the text of
// /proc/net/tcp or /proc/net/tcp6; empty when no line holds it. Fails when
// the text is not such a table, or the socket has closed.
Result<std::optional<uid_t>> FindInProcTable(std::string_view table, const Connection& c);

// The two Linux lookups, tried in this order by LoopbackPeerUid (elsewhere
// they fail).
Result<uid_t> DiagLookup(const Connection& c);
Result<uid_t> ProcLookup(const Connection& c);

// macOS: the user's own processes, through libproc.
//
// Where the fields lie in the records the kernel fills: an array of
// struct proc_fdinfo from proc_pidinfo(PROC_PIDLISTFDS), and one
// struct socket_fdinfo from proc_pidfdinfo(PROC_PIDFDSOCKETINFO). The
// macOS build checks each against the system's headers; the records are
// in host byte order apart from the ports and addresses.
namespace darwin {
inline constexpr size_t kFdEntrySize = 8;         // proc_fdinfo
inline constexpr size_t kFdAt = 0;                // proc_fd
inline constexpr size_t kFdTypeAt = 4;            // proc_fdtype
inline constexpr uint32_t kFdTypeSocket = 2;      // PROX_FDTYPE_SOCKET
inline constexpr size_t kSocketRecordSize = 792;  // socket_fdinfo
inline constexpr size_t kUidAt = 40;              // psi.soi_stat.vst_uid
inline constexpr size_t kFamilyAt = 184;          // psi.soi_family
inline constexpr size_t kKindAt = 256;            // psi.soi_kind
inline constexpr int32_t kKindTCP = 2;            // SOCKINFO_TCP
// In psi.soi_proto.pri_tcp.tcpsi_ini. A port is an int holding the
// network-order 16 bits; an address is 16 bytes, an IPv4 one in the last
// four (in4in6_addr).
inline constexpr size_t kForeignPortAt = 264;   // insi_fport
inline constexpr size_t kLocalPortAt = 268;     // insi_lport
inline constexpr size_t kVersionAt = 288;       // insi_vflag
inline constexpr size_t kForeignAddrAt = 296;   // insi_faddr
inline constexpr size_t kLocalAddrAt = 312;     // insi_laddr
inline constexpr uint8_t kVersionIPv4 = 0x1;    // INI_IPV4
inline constexpr uint8_t kVersionIPv6 = 0x2;    // INI_IPV6
inline constexpr int32_t kFamilyInet = 2;       // AF_INET
inline constexpr int32_t kFamilyInet6 = 30;     // AF_INET6 on macOS
}  // namespace darwin

// Why a record could not be understood: the layout is not the one above.
extern const Error errUnreadableSocketRecord;

// What a socket record says about a TCP socket.
struct SocketRecord {
  Connection conn;  // as that socket sees it
  uid_t uid = 0;
};
// A socket_fdinfo. Empty for anything but an internet TCP socket whose
// family, IP version and ports agree; fails with errUnreadableSocketRecord
// when the record is not of the expected size.
Result<std::optional<SocketRecord>> ParseSocketRecord(std::string_view record);

// The calls the macOS search makes. The views stay valid until the next
// call.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // This user's processes (proc_listpids with PROC_UID_ONLY).
  virtual Result<std::vector<int>> Processes() = 0;
  // A process's proc_fdinfo array; fails when the process has gone or may
  // not be examined.
  virtual Result<std::string_view> Descriptors(int pid) = 0;
  // The socket_fdinfo of a descriptor; fails when it is no longer open.
  virtual Result<std::string_view> Socket(int pid, int fd) = 0;
};

// The uid of the socket at the other end of `c` among the sockets of
// `table`'s processes. The process in `last` is searched first and the one
// where the socket is found is kept there: the app holds every connection
// it accepts, so later calls mostly search that one process. Fails when no
// process holds the socket, or a record is unreadable.
Result<uid_t> FindAmongProcesses(ProcessTable& table, const Connection& c, std::atomic<int>& last);

}  // namespace qm::platform::peer
