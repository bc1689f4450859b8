/*
 * Runs LoopbackPeerUid against real sockets and checks that it names the owner of the listening
 * end. Listen and Connect build a connection, and Answers puts the whole lookup beside its
 * sock_diag and proc halves in one string, so a fault in one half shows even when the other covers
 * for it. The tests run through the address families, a closed other end, unsuitable descriptors
 * and, as root, a listener in a child process of another user. Outside Linux nothing here is
 * compiled.
 */
#include "base/platform/peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/platform/folder.h"
#include "base/platform/peer_internal.h"

namespace qm::platform {
namespace {

#if defined(__linux__)

// kDualStack listens on every address and takes IPv4 as well. kV6 is bound to ::1 alone, so IPv4
// cannot reach it although Listen clears IPV6_V6ONLY for it too.
enum class Bind { kV4, kDualStack, kV6 };
// kMappedV4 is an IPv6 socket talking IPv4, so its own ends are reported as v4-mapped addresses.
enum class Dial { kV4, kMappedV4, kV6 };

const char* Name(Bind b) { return b == Bind::kV4 ? "127.0.0.1" : b == Bind::kDualStack ? "[::] dual-stack" : "[::1]"; }
const char* Name(Dial d) {
  return d == Dial::kV4 ? "127.0.0.1" : d == Dial::kMappedV4 ? "[::ffff:127.0.0.1]" : "[::1]";
}

// A listening socket on an ephemeral port, or the errno that stopped it.
struct Listener {
  // Go by `error`, not by this: after a failed bind or listen the descriptor is still open.
  UniqueFd fd;
  uint16_t port = 0;
  int error = 0;
};

Listener Listen(Bind how) {
  Listener l;
  l.fd = UniqueFd(::socket(how == Bind::kV4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l.fd.valid()) {
    l.error = errno;
    return l;
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (how == Bind::kV4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in;
  } else {
    // Cleared explicitly because the default is a system setting that may make IPv6 sockets refuse
    // IPv4.
    int v6only = 0;
    ::setsockopt(l.fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = how == Bind::kV6 ? in6addr_loopback : in6addr_any;
    len = sizeof *in6;
  }
  // The port in `ss` is still 0, so bind picks a free one and getsockname then overwrites `ss`
  // with the real address. The chain stops at the first failure, which leaves that call's errno to
  // be saved.
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(l.fd.get(), 8) != 0 ||
      ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    l.error = errno;
    return l;
  }
  l.port = ntohs(how == Bind::kV4 ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return l;
}

// A connected client socket, or -1 with errno set.
int Connect(Dial how, uint16_t port) {
  UniqueFd fd(::socket(how == Dial::kV4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return -1;
  sockaddr_storage ss{};
  socklen_t len;
  if (how == Dial::kV4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(port);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    if (how == Dial::kV6) {
      in6->sin6_addr = in6addr_loopback;
    } else {
      ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6->sin6_addr);
    }
    in6->sin6_port = htons(port);
    len = sizeof *in6;
  }
  // The kernel completes the handshake by itself, so this returns before anyone calls accept. The
  // tests depend on that to look at a connection still in the queue.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return -1;
  // The caller now owns the descriptor; until here every early return closed it.
  return fd.release();
}

// Which listeners each way of connecting reaches.
struct Pairing {
  Bind bind;
  Dial dial;
};
constexpr Pairing kPairings[] = {
    {Bind::kV4, Dial::kV4},        {Bind::kV4, Dial::kMappedV4},        {Bind::kDualStack, Dial::kV4},
    {Bind::kDualStack, Dial::kMappedV4}, {Bind::kDualStack, Dial::kV6}, {Bind::kV6, Dial::kV6},
};

// The answers of the whole lookup and of each of its two ways, joined as
// "whole/sock_diag//proc" (a failure as "error").
std::string Answers(int fd) {
  auto text = [](const Result<uid_t>& r) { return r.ok() ? std::to_string(*r) : std::string("error"); };
  std::string out = text(LoopbackPeerUid(fd));
  Result<peer::Connection> c = peer::ConnectionOf(fd);
  // This text never equals what Expected builds, so the comparison fails and prints the reason.
  if (!c.ok()) return out + "/no connection: " + c.error().Text();
  return out + "/" + text(peer::DiagLookup(*c)) + "/" + text(peer::ProcLookup(*c));
}

// For uid 1000 this is "1000/1000/1000": both halves must work, not just the whole, which one of
// them could carry.
std::string Expected(uid_t uid) {
  std::string u = std::to_string(uid);
  return u + "/" + u + "/" + u;
}

bool HaveIPv6() {
  UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_loopback;
  // Binding, not just opening a socket, shows that ::1 is really configured; the port of 0 avoids
  // clashes.
  return ::bind(fd.get(), reinterpret_cast<sockaddr*>(&in6), sizeof in6) == 0;
}

TEST(LoopbackPeerUid, AListenerOfOurOwnGivesOurUidBeforeAndAfterItAccepts) {
  bool v6 = HaveIPv6();
  for (const Pairing& p : kPairings) {
    if (!v6 && (p.bind != Bind::kV4 || p.dial != Dial::kV4)) continue;
    SCOPED_TRACE(std::string(Name(p.dial)) + " to " + Name(p.bind));
    Listener l = Listen(p.bind);
    ASSERT_EQ(l.error, 0) << std::strerror(l.error);
    UniqueFd client(Connect(p.dial, l.port));
    // The one pairing that may fail to connect; for the others a failed connection fails the test.
    if (!client.valid() && p.bind == Bind::kV4 && p.dial == Dial::kMappedV4) continue;  // no dual-stack client
    ASSERT_TRUE(client.valid()) << std::strerror(errno);
    // Still in the listener's queue, then accepted.
    EXPECT_EQ(Answers(client.get()), Expected(::geteuid()));
    // Until now the connection had no descriptor of its own in any process. Accepting it must not
    // change the owner reported.
    UniqueFd accepted(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    EXPECT_EQ(Answers(client.get()), Expected(::geteuid()));
  }
  // Comes after the loop, so the IPv4 pairing has been checked by then and a failure there still
  // counts.
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: only the IPv4 listener was tried";
}

// The other end closed: the kernel no longer reports its owner (for a
// closed connection it shows uid 0, which is root's), so there is no
// answer, even when running as root.
TEST(LoopbackPeerUid, AnOtherEndThatHasClosedGivesNoAnswer) {
  Listener l = Listen(Bind::kV4);
  ASSERT_EQ(l.error, 0);
  UniqueFd client(Connect(Dial::kV4, l.port));
  ASSERT_TRUE(client.valid());
  UniqueFd accepted(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted.valid());
  accepted.reset();
  // With the listener gone as well, no open socket is left on the port whose owner could be given
  // by mistake.
  l.fd.reset();
  Result<uid_t> got = LoopbackPeerUid(client.get());
  ASSERT_FALSE(got.ok()) << "gave " << *got;
  // The message must name the port, so that a reader can tell which connection had no owner.
  EXPECT_NE(got.error().Text().find(std::to_string(l.port)), std::string::npos) << got.error().Text();
}

TEST(LoopbackPeerUid, RefusesWhatIsNotAConnectedLoopbackSocket) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd a(pair[0]), b(pair[1]);
  EXPECT_FALSE(LoopbackPeerUid(a.get()).ok());
  UniqueFd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(LoopbackPeerUid(unconnected.get()).ok());
  EXPECT_FALSE(LoopbackPeerUid(-1).ok());

  // A datagram socket "connected" to an address that is not loopback (no
  // packet is sent): refused for its address.
  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in far{};
  far.sin_family = AF_INET;
  far.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &far.sin_addr);
  // Connecting a datagram socket only records the address and picks a route. Without a route it
  // fails, and the check is passed over.
  if (::connect(udp.get(), reinterpret_cast<sockaddr*>(&far), sizeof far) == 0) {
    Result<uid_t> got = LoopbackPeerUid(udp.get());
    ASSERT_FALSE(got.ok());
    // The socket is also of the wrong type, so the text is checked to show that the address was
    // the ground for refusal.
    EXPECT_NE(got.error().Text().find("loopback"), std::string::npos) << got.error().Text();
  }
}

// A listener of another user: as root, a child process becomes `nobody`
// and listens; its uid, not ours, is the answer.
TEST(LoopbackPeerUid, AListenerOfAnotherUserGivesThatUsersUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a listener as another user";
  struct passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody to become";
  // If both uids were the same, the test could not tell the child's uid from ours.
  ASSERT_NE(nobody->pw_uid, ::geteuid());
  bool v6 = HaveIPv6();
  for (Bind bind : {Bind::kV4, Bind::kDualStack}) {
    if (bind != Bind::kV4 && !v6) continue;
    SCOPED_TRACE(Name(bind));
    // The child reports its port through `ports`. Nothing is written to `done`: closing its write
    // end is the signal to stop.
    int ports[2], done[2];
    ASSERT_EQ(::pipe(ports), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ports[0]);
      ::close(done[1]);
      uint16_t port = 0;
      // The uid goes last, since without root the groups could no longer be changed. The socket is
      // made only afterwards, so that it belongs to nobody. A port of 0 tells the parent that some
      // step failed.
      if (::setgroups(0, nullptr) == 0 && ::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0) {
        Listener l = Listen(bind);
        if (l.error == 0) port = l.port;
        (void)!::write(ports[1], &port, sizeof port);
        // Listen until the parent is done (it closes its end).
        char byte;
        (void)!::read(done[0], &byte, 1);
      } else {
        (void)!::write(ports[1], &port, sizeof port);
      }
      ::_exit(0);
    }
    ::close(ports[1]);
    ::close(done[0]);
    // The parent has closed its copy of the write end of `ports`, so if the child dies early the
    // read below sees end of file and does not hang.
    UniqueFd port_in(ports[0]), release(done[1]);
    // However the test ends, the child is let go and waited for.
    struct Reap {
      pid_t pid;
      UniqueFd* release;
      ~Reap() {
        // Must come before waitpid: the child sits in a read until this end closes, so waiting
        // first would block forever.
        release->reset();
        int status;
        ::waitpid(pid, &status, 0);
      }
    } reap{pid, &release};
    uint16_t port = 0;
    ASSERT_EQ(::read(port_in.get(), &port, sizeof port), static_cast<ssize_t>(sizeof port));
    // Neither this nor "no connection" can equal the expected string, so a failed setup shows up
    // as a failure with its cause.
    std::string answers = "no listener";
    if (port != 0) {
      UniqueFd client(Connect(Dial::kV4, port));
      answers = client.valid() ? Answers(client.get()) : "no connection";
    }
    EXPECT_EQ(answers, Expected(nobody->pw_uid));
  }
}

#endif  // __linux__

}  // namespace
}  // namespace qm::platform
