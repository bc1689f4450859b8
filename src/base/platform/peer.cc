/*
 * Reduces the two ends of a socket to endpoints that compare byte for byte, whatever the address
 * family. ConnectionOf asks the kernel for the local, then the remote address, converts each
 * through FromAddress, and accepts the pair only if the remote end is loopback. No state is kept
 * between calls.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/platform/folder.h"
#include "base/platform/peer_internal.h"

namespace qm::platform::peer {
namespace {

// The length is checked as well as the family, so a truncated address is refused rather than read
// as zeros.
Result<Endpoint> FromAddress(const sockaddr_storage& ss, socklen_t len, const char* what) {
  if (ss.ss_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, &ss, sizeof in);
    uint8_t v4[4];
    std::memcpy(v4, &in.sin_addr, sizeof v4);
    return MappedV4(v4, ntohs(in.sin_port));
  }
  if (ss.ss_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, &ss, sizeof in6);
    Endpoint e;
    std::memcpy(e.addr.data(), &in6.sin6_addr, e.addr.size());
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return Error::New(std::string(what) + " is not an internet address");
}

}  // namespace

Endpoint MappedV4(const uint8_t v4[4], uint16_t port) {
  Endpoint e;
  e.addr[10] = 0xff;
  e.addr[11] = 0xff;
  std::memcpy(e.addr.data() + 12, v4, 4);
  e.port = port;
  return e;
}

bool IsMappedV4(const Endpoint& e) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(e.addr.data(), kPrefix, sizeof kPrefix) == 0;
}

bool IsLoopback(const Endpoint& e) {
  if (IsMappedV4(e)) return e.addr[12] == 127;
  static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(e.addr.data(), kLoopback6, sizeof kLoopback6) == 0;
}

Result<Connection> ConnectionOf(int fd) {
  const std::string what = "descriptor " + std::to_string(fd);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Errno("getsockname " + what, errno);
  Result<Endpoint> local = FromAddress(ss, len, "its local address");
  if (!local.ok()) return Error::Context(what, local.error());
  ss = sockaddr_storage{};
  // getsockname overwrote len with the size it returned, 16 for IPv4; getpeername needs the full
  // capacity again.
  len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Errno("getpeername " + what, errno);
  Result<Endpoint> remote = FromAddress(ss, len, "its remote address");
  if (!remote.ok()) return Error::Context(what, remote.error());
  if (!IsLoopback(*remote)) return Error::New(what + " is not connected to a loopback address");
  return Connection{*local, *remote};
}

Error CannotTell(const Connection& c, const Error& why) {
  return Error::Context("cannot tell who owns the other end of the connection to port " + std::to_string(c.remote.port),
                        why);
}

}  // namespace qm::platform::peer
