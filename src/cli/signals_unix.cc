#include <cerrno>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "cli/signals.h"

namespace qm::cli {
namespace {

int g_signal_pipe[2] = {-1, -1};

extern "C" void OnSignal(int) {
  int saved = errno;
  char b = 1;
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

SignalNotifier::SignalNotifier(Context ctx) : ctx_(std::move(ctx)) {
  if (::pipe(g_signal_pipe) != 0) return;
  ::fcntl(g_signal_pipe[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(g_signal_pipe[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
  int read_end = g_signal_pipe[0];
  Context target = ctx_;
  std::thread([read_end, target] {
    char b;
    for (;;) {
      ssize_t n = ::read(read_end, &b, 1);
      if (n == 1) {
        target.Cancel();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // the write end closed: notification stopped
    }
    ::close(read_end);
  }).detach();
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
  if (g_signal_pipe[1] >= 0) ::close(g_signal_pipe[1]);
  g_signal_pipe[1] = -1;
}

}  // namespace qm::cli
