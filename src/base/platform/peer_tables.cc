#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/platform/folder.h"
#include "base/platform/peer_internal.h"

namespace qm::platform::peer {

const Error errHandshake = Sentinel("the other end has not finished its handshake");

namespace {

using namespace diag;

template <class T>
T Host(std::string_view buf, size_t at) {
  T v;
  std::memcpy(&v, buf.data() + at, sizeof v);
  return v;
}

template <class T>
void Put(DiagRequest& r, size_t at, T v) {
  std::memcpy(r.bytes.data() + at, &v, sizeof v);
}

// The states in which the kernel reports a socket's owner: a full socket
// of an open connection. It reports 0 for a connection still in its
// handshake (SYN_RECV) and for one in TIME_WAIT.
bool OwnerReported(uint8_t state) { return state == kEstablished || state == kCloseWait; }

// An end in an inet_diag_sockid: `addr` at its 16 bytes, `port` at its two.
Endpoint FromDiag(uint8_t family, std::string_view id, size_t addr, size_t port) {
  uint16_t p = ntohs(Host<uint16_t>(id, port));
  if (family == kFamilyInet) return MappedV4(reinterpret_cast<const uint8_t*>(id.data() + addr), p);
  Endpoint e;
  std::memcpy(e.addr.data(), id.data() + addr, e.addr.size());
  e.port = p;
  return e;
}

// Table text: /proc/net/tcp and tcp6 print each line as
//   "sl: local remote st tx:rx tr:when retrnsmt uid timeout inode ..."
// with an address as the hex of its 32-bit words in host order (one for
// IPv4, four for IPv6), a port and the state in hex, the uid in decimal.

int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

// Exactly `digits` hex digits.
bool FixedHex(std::string_view s, size_t digits, uint32_t& out) {
  if (s.size() != digits) return false;
  out = 0;
  for (char ch : s) {
    int d = HexDigit(ch);
    if (d < 0) return false;
    out = out << 4 | static_cast<uint32_t>(d);
  }
  return true;
}

bool Decimal(std::string_view s, uint32_t& out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (v > UINT32_MAX) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

// "ADDRESS:PORT" as the table prints it.
bool TableEndpoint(std::string_view s, Endpoint& e) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view addr = s.substr(0, colon);
  uint32_t port;
  if (!FixedHex(s.substr(colon + 1), 4, port)) return false;
  if (addr.size() == 8) {
    uint32_t word;
    if (!FixedHex(addr, 8, word)) return false;
    uint8_t v4[4];
    std::memcpy(v4, &word, sizeof v4);
    e = MappedV4(v4, static_cast<uint16_t>(port));
    return true;
  }
  if (addr.size() != 32) return false;
  e = Endpoint{};
  for (size_t k = 0; k < 4; ++k) {
    uint32_t word;
    if (!FixedHex(addr.substr(8 * k, 8), 8, word)) return false;
    std::memcpy(e.addr.data() + 4 * k, &word, sizeof word);
  }
  e.port = static_cast<uint16_t>(port);
  return true;
}

// The fields of one line, split at spaces; false when there are fewer than
// `want`.
bool Fields(std::string_view line, std::string_view* out, size_t want) {
  size_t n = 0, at = 0;
  while (n < want) {
    while (at < line.size() && line[at] == ' ') ++at;
    if (at == line.size()) return false;
    size_t end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    out[n++] = line.substr(at, end - at);
    at = end;
  }
  return true;
}

}  // namespace

DiagRequest MakeDiagRequest(const Connection& c, uint32_t seq) {
  DiagRequest r;
  Put<uint32_t>(r, kLengthAt, kRequestSize);
  Put<uint16_t>(r, kTypeAt, kTypeSockDiag);
  // No dump flag: the kernel looks the one socket up by its addresses and
  // ports instead of walking its tables.
  Put<uint16_t>(r, kFlagsAt, kFlagRequest);
  Put<uint32_t>(r, kSeqAt, seq);
  // The socket looked for has our remote end as its source. An IPv4
  // connection is asked for as AF_INET: the kernel's lookup then also finds
  // a dual-stack IPv6 socket serving it.
  bool v4 = IsMappedV4(c.local) && IsMappedV4(c.remote);
  r.bytes[kReqFamilyAt] = v4 ? kFamilyInet : kFamilyInet6;
  r.bytes[kReqProtocolAt] = kProtocolTCP;
  Put<uint32_t>(r, kReqStatesAt, ~0u);
  Put<uint16_t>(r, kReqIdAt + kSportAt, htons(c.remote.port));
  Put<uint16_t>(r, kReqIdAt + kDportAt, htons(c.local.port));
  size_t from = v4 ? 12 : 0, n = v4 ? 4 : 16;
  std::memcpy(r.bytes.data() + kReqIdAt + kSrcAt, c.remote.addr.data() + from, n);
  std::memcpy(r.bytes.data() + kReqIdAt + kDstAt, c.local.addr.data() + from, n);
  // No cookie to check.
  Put<uint32_t>(r, kReqIdAt + kCookieAt, ~0u);
  Put<uint32_t>(r, kReqIdAt + kCookieAt + 4, ~0u);
  return r;
}

Result<uid_t> ParseDiagReply(std::string_view reply, uint32_t seq, const Connection& c) {
  if (reply.size() < kHeaderSize) return Error::New("short sock_diag answer");
  uint32_t length = Host<uint32_t>(reply, kLengthAt);
  if (length < kHeaderSize || length > reply.size()) return Error::New("malformed sock_diag answer");
  if (Host<uint32_t>(reply, kSeqAt) != seq) return Error::New("sock_diag answer to another request");
  std::string_view body = reply.substr(kHeaderSize, length - kHeaderSize);
  uint16_t type = Host<uint16_t>(reply, kTypeAt);
  if (type == kTypeError) {
    if (body.size() < sizeof(int32_t)) return Error::New("malformed sock_diag answer");
    int32_t code = Host<int32_t>(body, 0);
    if (code < 0 && code > -4096) return Errno("sock_diag", -code);
    return Error::New("sock_diag answered without the socket");
  }
  if (type != kTypeSockDiag) return Error::New("unexpected sock_diag answer of type " + std::to_string(type));
  if (body.size() < kMessageSize) return Error::New("malformed sock_diag answer");
  uint8_t family = static_cast<uint8_t>(body[kFamilyAt]);
  uint8_t state = static_cast<uint8_t>(body[kStateAt]);
  if (family != kFamilyInet && family != kFamilyInet6) {
    return Error::New("sock_diag answered about a socket of family " + std::to_string(family));
  }
  std::string_view id = body.substr(kIdAt);
  Endpoint src = FromDiag(family, id, kSrcAt, kSportAt);
  Endpoint dst = FromDiag(family, id, kDstAt, kDportAt);
  if (src != c.remote || dst != c.local) return Error::New("sock_diag answered about another socket");
  if (state == kSynReceived) return errHandshake;
  if (!OwnerReported(state)) {
    return Error::New("sock_diag does not report the owner of the other end in TCP state " + std::to_string(state));
  }
  return static_cast<uid_t>(Host<uint32_t>(body, kUidAt));
}

Result<std::optional<uid_t>> FindInProcTable(std::string_view table, const Connection& c) {
  const Error unreadable = Error::New("unreadable socket table");
  size_t eol = table.find('\n');
  if (eol == std::string_view::npos || table.substr(0, eol).find("local_address") == std::string_view::npos) {
    return unreadable;
  }
  std::optional<uid_t> found;
  std::optional<uint32_t> found_state;
  for (size_t at = eol + 1; at < table.size(); at = eol + 1) {
    eol = table.find('\n', at);
    if (eol == std::string_view::npos) eol = table.size();
    std::string_view line = table.substr(at, eol - at);
    if (line.empty()) continue;
    // sl, local, remote, st, tx:rx, tr:when, retrnsmt, uid
    std::string_view f[8];
    if (!Fields(line, f, 8)) return unreadable;
    Endpoint local, remote;
    uint32_t state, uid;
    if (f[0].empty() || f[0].back() != ':' || !TableEndpoint(f[1], local) || !TableEndpoint(f[2], remote) ||
        !FixedHex(f[3], 2, state) || !Decimal(f[7], uid)) {
      return unreadable;
    }
    if (local != c.remote || remote != c.local) continue;
    if (found_state) return Error::New("two sockets at the other end in the socket table");
    found_state = state;
    // Here a connection in its handshake shows its listener's owner; a
    // closed one (TIME_WAIT and the like) shows 0.
    if (state == kEstablished || state == kCloseWait || state == kSynReceived) found = uid;
  }
  if (found_state && !found) {
    return Error::New("the other end has closed (TCP state " + std::to_string(*found_state) + ")");
  }
  return found;
}

}  // namespace qm::platform::peer
