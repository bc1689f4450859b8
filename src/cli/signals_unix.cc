/*
 * Turns SIGINT and SIGTERM into a cancelled context through a pipe: the handler writes to it, and
 * the loop's watch reads it and cancels. The pipe belongs to the whole process; the constructor
 * makes it and the destructor closes it.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "cli/signals.h"

namespace qm::cli {
namespace {

int g_signal_pipe[2] = {-1, -1};

extern "C" void OnSignal(int) {
  // write may change errno, which the interrupted code may still need.
  int saved = errno;
  char b = 1;
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

struct SignalNotifier::Set {
  Loop& loop;
  Loop::WatchId watch = 0;
};

SignalNotifier::SignalNotifier(Context ctx) : ctx_(std::move(ctx)) {
  // The handler only writes a byte to a pipe; the loop watches the pipe.
  if (::pipe(g_signal_pipe) != 0) return;
  // Without O_NONBLOCK a full pipe would block the handler, and the drain loop below would hang
  // once the pipe is empty.
  for (int fd : g_signal_pipe) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  set_ = std::make_shared<Set>(Set{Loop::Here()});
  int read_end = g_signal_pipe[0];
  Context target = ctx_;
  set_->watch = set_->loop.Watch(read_end, POLLIN, [read_end, target](short) {
    char buf[16];
    while (::read(read_end, buf, sizeof buf) > 0) {
    }
    target.Cancel();
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

SignalNotifier::~SignalNotifier() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  if (set_) set_->loop.Unwatch(set_->watch);
  for (int& fd : g_signal_pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

}  // namespace qm::cli
