/*
 * Finds the uid owning the other end of a TCP connection by going through the descriptors of
 * processes for a socket whose two ends mirror ours. FindAmongProcesses tries the process that
 * matched last, then the rest, and hands each to SearchProcess, which has ParseSocketRecord decode
 * each socket's raw bytes. A record that is merely irrelevant is passed over, but one of an
 * unexpected size ends the whole search with errUnreadableSocketRecord.
 */
#include <arpa/inet.h>

#include <cstring>

#include "base/platform/peer_internal.h"

namespace qm::platform::peer {

const Error errUnreadableSocketRecord = Sentinel("unreadable socket record");

namespace {

using namespace darwin;

// Copies because `at` need not be aligned, and checks no bounds: callers verify the buffer's size
// first.
uint32_t HostU32(std::string_view buf, size_t at) {
  uint32_t v;
  std::memcpy(&v, buf.data() + at, sizeof v);
  return v;
}

int32_t HostI32(std::string_view buf, size_t at) {
  int32_t v;
  std::memcpy(&v, buf.data() + at, sizeof v);
  return v;
}

// The kernel copies the port as it keeps it, 16 bits in network order,
// into an int.
bool Port(int32_t raw, uint16_t& port) {
  if (raw < 0 || raw > 0xffff) return false;
  // On a little-endian host port 8080 (0x1f90) arrives as 0x901f, and ntohs restores it.
  port = ntohs(static_cast<uint16_t>(raw));
  return true;
}

// IPv4 occupies the last four of the 16 bytes; the mapped form lets ends compare equal whichever
// socket family holds them.
Endpoint Address(std::string_view record, size_t at, bool v4, uint16_t port) {
  const auto* p = reinterpret_cast<const uint8_t*>(record.data() + at);
  if (v4) return MappedV4(p + 12, port);
  Endpoint e;
  std::memcpy(e.addr.data(), p, e.addr.size());
  e.port = port;
  return e;
}

enum class Outcome { kFound, kAbsent, kUnreadable };

// `uid` means something only with kFound.
struct Search {
  Outcome outcome;
  uid_t uid = 0;
};

// The socket whose ends are `c`'s the other way round, among the sockets
// of one process.
Search SearchProcess(ProcessTable& table, int pid, const Connection& c) {
  Result<std::string_view> list = table.Descriptors(pid);
  if (!list.ok()) return {Outcome::kAbsent};
  // A partial entry means another layout; whole entries also keep the reads below in bounds.
  if (list->size() % kFdEntrySize != 0) return {Outcome::kUnreadable};
  for (size_t at = 0; at < list->size(); at += kFdEntrySize) {
    if (HostU32(*list, at + kFdTypeAt) != kFdTypeSocket) continue;
    int fd = HostI32(*list, at + kFdAt);
    // `list` is still read after this call, so a ProcessTable must not reuse its buffer for the
    // record.
    Result<std::string_view> record = table.Socket(pid, fd);
    // Closed, or the process gone, since the list was taken.
    if (!record.ok()) continue;
    Result<std::optional<SocketRecord>> socket = ParseSocketRecord(*record);
    if (!socket.ok()) return {Outcome::kUnreadable};
    if (*socket && (*socket)->conn.local == c.remote && (*socket)->conn.remote == c.local) {
      return {Outcome::kFound, (*socket)->uid};
    }
  }
  return {Outcome::kAbsent};
}

}  // namespace

Result<std::optional<SocketRecord>> ParseSocketRecord(std::string_view record) {
  // A wrong size is an error; a well-formed record of no use here gives an empty optional.
  if (record.size() != kSocketRecordSize) return errUnreadableSocketRecord;
  if (HostI32(record, kKindAt) != kKindTCP) return std::optional<SocketRecord>();
  int32_t family = HostI32(record, kFamilyAt);
  uint8_t version = static_cast<uint8_t>(record[kVersionAt]);
  // An IPv4 connection, on an IPv4 socket or a dual-stack IPv6 one, has its
  // addresses in IPv4 form.
  bool v4 = (version & kVersionIPv4) != 0;
  bool agrees = family == kFamilyInet ? v4 : family == kFamilyInet6 && (v4 || (version & kVersionIPv6) != 0);
  uint16_t local_port, foreign_port;
  if (!agrees || !Port(HostI32(record, kLocalPortAt), local_port) ||
      !Port(HostI32(record, kForeignPortAt), foreign_port)) {
    return std::optional<SocketRecord>();
  }
  SocketRecord r;
  r.conn.local = Address(record, kLocalAddrAt, v4, local_port);
  r.conn.remote = Address(record, kForeignAddrAt, v4, foreign_port);
  r.uid = static_cast<uid_t>(HostU32(record, kUidAt));
  return std::optional<SocketRecord>(r);
}

Result<uid_t> FindAmongProcesses(ProcessTable& table, const Connection& c, std::atomic<int>& last) {
  // Only a hint, hence relaxed order: a stale pid costs one extra search.
  const int tried = last.load(std::memory_order_relaxed);
  if (tried > 0) {
    Search s = SearchProcess(table, tried, c);
    if (s.outcome == Outcome::kFound) return s.uid;
    if (s.outcome == Outcome::kUnreadable) return errUnreadableSocketRecord;
  }
  Result<std::vector<int>> pids = table.Processes();
  if (!pids.ok()) return pids.error();
  for (int pid : *pids) {
    if (pid <= 0 || pid == tried) continue;
    Search s = SearchProcess(table, pid, c);
    if (s.outcome == Outcome::kUnreadable) return errUnreadableSocketRecord;
    if (s.outcome == Outcome::kFound) {
      last.store(pid, std::memory_order_relaxed);
      return s.uid;
    }
  }
  return Error::New(
      "no process of this user holds the other end: its listener belongs to another user, or has closed");
}

}  // namespace qm::platform::peer
