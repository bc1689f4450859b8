#include "testing/foreign_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/stream.h"

namespace qm::testing {
namespace {

// The child is a fork of a process with threads: it may only make system
// calls, so everything it keeps is in fixed storage made before the fork.
constexpr int kMaxConns = 64;
// Both processes rely on this cap: the child sends min(total, kKept) bytes and Stop works out the
// same length from the total, so no separate length is sent.
constexpr size_t kKept = size_t{1} << 20;

// Slot 0 of `polled` is the listener, slot 1 the done pipe, and slot 2 + i belongs to conns[i].
// Live descriptors fill conns[0] up to conns[open - 1] without gaps.
struct ChildState {
  pollfd polled[2 + kMaxConns];
  int conns[kMaxConns];
  int open = 0;
  int32_t accepted = 0;
  uint64_t total = 0;  // bytes read, also those past what is kept
  char bytes[kKept];
};
// Only the child writes here, in its own copy after the fork, so each new child starts from zeros.
ChildState child;

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Near the cap only part is copied: with 1048570 bytes taken and 10 more arriving, 6 are stored
// and the total becomes 1048580. After that the room is 0 and only the total grows.
void Keep(const char* data, size_t n) {
  size_t kept = child.total < kKept ? static_cast<size_t>(child.total) : kKept;
  size_t room = kKept - kept;
  std::memcpy(child.bytes + kept, data, n < room ? n : room);
  child.total += n;
}

// Reads what `fd` has now; false once its connection has ended.
bool ReadFd(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      Keep(buf, static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // A drained non-blocking socket ends the loop here with the connection still alive; end of
    // stream or another error falls through to false.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

void DropConn(int i) {
  ::close(child.conns[i]);
  // The last entry fills the gap, so order is not kept and a caller looping over the connections
  // must go from the top down.
  child.conns[i] = child.conns[--child.open];
}

void AcceptAll(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Counted before the room check, so connections past kMaxConns are in the report too.
    ++child.accepted;
    if (child.open == kMaxConns) {
      // No room to watch it: take what it has sent so far.
      ReadFd(fd);
      ::close(fd);
      continue;
    }
    child.conns[child.open++] = fd;
  }
}

// Listens until `done` closes, then reports on `report` and exits.
[[noreturn]] void RunChild(uid_t uid, gid_t gid, int report, int done) {
  // Copies of the parent's sockets would keep its connections and
  // listeners open: only this child's own stay.
  rlimit lim{};
  int top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 65536 ? static_cast<int>(lim.rlim_cur) : 65536;
  for (int fd = 3; fd < top; ++fd) {
    struct stat st;
    if (fd != report && fd != done && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) ::close(fd);
  }
  int32_t port = 0;
  // The user id goes last: once it is given up, the process may no longer change its groups.
  if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0 || ::geteuid() != uid) {
    port = -errno;
    WriteAll(report, &port, sizeof port);
    ::_exit(1);
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  // The port stays 0, so the kernel picks a free one, and getsockname reads it back into `addr`.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    port = -errno;
    WriteAll(report, &port, sizeof port);
    ::_exit(1);
  }
  port = ntohs(addr.sin_port);
  if (!WriteAll(report, &port, sizeof port)) ::_exit(1);

  for (;;) {
    child.polled[0] = pollfd{listener, POLLIN, 0};
    child.polled[1] = pollfd{done, POLLIN, 0};
    for (int i = 0; i < child.open; ++i) child.polled[2 + i] = pollfd{child.conns[i], POLLIN, 0};
    int n = ::poll(child.polled, static_cast<nfds_t>(2 + child.open), -1);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    // Connections first: one accepted below is not in this poll's list.
    for (int i = child.open - 1; i >= 0; --i) {
      // Going down keeps slots and connections matched: with 3 open, dropping 1 moves connection 2
      // into its place, already handled, and the loop goes on to 0.
      if (child.polled[2 + i].revents != 0 && !ReadFd(child.conns[i])) DropConn(i);
    }
    if (child.polled[0].revents != 0) AcceptAll(listener);
    if (child.polled[1].revents != 0) break;
  }
  // The parent is done: what is queued or still in flight counts too.
  AcceptAll(listener);
  for (int i = child.open - 1; i >= 0; --i) {
    ReadFd(child.conns[i]);
    DropConn(i);
  }
  size_t kept = child.total < kKept ? static_cast<size_t>(child.total) : kKept;
  uint64_t total = child.total;
  bool ok = WriteAll(report, &child.accepted, sizeof child.accepted) && WriteAll(report, &total, sizeof total) &&
            WriteAll(report, child.bytes, kept);
  ::_exit(ok ? 0 : 1);
}

}  // namespace

ForeignListener::~ForeignListener() { (void)Stop(); }

Error ForeignListener::Start() {
  if (::geteuid() != 0) return Error::New("only root can run a listener as another user");
  uid_t uid = 65534;
  gid_t gid = 65534;
  // Looked up before the fork, as the child may make only system calls. Without an entry, 65534
  // stands for both ids.
  if (struct passwd* nobody = ::getpwnam("nobody")) {
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  if (uid == ::geteuid()) return Error::New("nobody is this process's own user");
  int report[2], done[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return SystemError("pipe", errno);
  if (::pipe2(done, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return SystemError("pipe", e);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(done[1]);
    RunChild(uid, gid, report[1], done[0]);
  }
  // Saved before the closes below, which could overwrite the reason fork failed.
  int e = errno;
  ::close(report[1]);
  ::close(done[0]);
  report_ = report[0];
  done_ = done[1];
  if (pid < 0) {
    (void)Stop();
    return SystemError("fork", e);
  }
  pid_ = pid;
  uid_ = uid;
  int32_t port = 0;
  // The parent's copy of the write end is closed by now, so a child that dies early gives end of
  // file here, not an endless wait.
  if (!ReadAll(report_, &port, sizeof port) || port <= 0) {
    (void)Stop();
    return port < 0 ? SystemError("listening as nobody", -port) : Error::New("the listener did not start");
  }
  port_ = port;
  return Error();
}

// A second call finds both pipes closed and no child, so it returns an error and never the earlier
// result.
Result<ForeignListener::Received> ForeignListener::Stop() {
  if (done_ >= 0) {
    ::close(done_);
    done_ = -1;
  }
  Received got;
  bool read = false;
  if (report_ >= 0 && pid_ > 0) {
    uint64_t total = 0;
    // Read before waitpid: a report larger than the pipe holds blocks the child until it is
    // drained, and waiting first would hang both.
    read = ReadAll(report_, &got.connections, sizeof got.connections) && ReadAll(report_, &total, sizeof total);
    if (read) {
      got.bytes.resize(total < kKept ? static_cast<size_t>(total) : kKept);
      read = ReadAll(report_, got.bytes.data(), got.bytes.size());
      // Past what the child kept, only the count is known: pad to it.
      if (total > got.bytes.size()) got.bytes.resize(static_cast<size_t>(total), '?');
    }
  }
  if (report_ >= 0) {
    ::close(report_);
    report_ = -1;
  }
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (!read) return Error::New("the listener's report did not arrive");
  return got;
}

}  // namespace qm::testing
