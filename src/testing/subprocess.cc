/*
 * Runs the program with its three standard streams on pipes, writes to its input and gathers its
 * output under a deadline. The constructor forks and keeps the parent's pipe ends. WaitForOutput
 * and Wait both append to out_, so text read by the first is still there after the second, while
 * standard error is gathered only in Wait. A descriptor of -1 means closed, and pid_ becomes -1
 * once Wait has reaped the child, which stops the destructor from closing or killing twice.
 */
#include "testing/subprocess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qm::testing {

std::string ProgramPath() {
#ifdef QM_PROGRAM
  return QM_PROGRAM;
#else
  return "build/quorbit-mcp";
#endif
}

Child::Child(const ChildOptions& o) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the new program. Without it the child would
  // hold the write end of its own input and never see end of file. The copies made by dup2 do not
  // carry the flag.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) std::abort();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string k = kv.substr(0, kv.find('='));
    // Inherited variables named in o.env are left out here, so the next loop can add the override
    // once or, for nullopt, leave the name unset.
    if (!o.env.count(k)) env.push_back(kv);
  }
  for (const auto& [k, v] : o.env) {
    if (v) env.push_back(k + "=" + *v);
  }
  std::string path = ProgramPath();
  // argv and envp point into path, args and env, so those strings must not change or move before
  // execve.
  std::vector<char*> argv{path.data()};
  std::vector<std::string> args = o.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    if (o.stdout_closed_at_start) {
      ::close(1);
    } else {
      ::dup2(out[1], 1);
    }
    ::dup2(err[1], 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (o.close_stdout_early) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_fd_, err_fd_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Child::Write(const std::string& bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + at, bytes.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

void Child::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::Signal(int sig) { ::kill(pid_, sig); }

bool Child::WaitForOutput(const std::string& text, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (out_.find(text) == std::string::npos) {
    // The early-close option leaves -1 here, so there is nothing to wait for.
    if (out_fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{out_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the time left decides whether to give
    // up.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t got = ::read(out_fd_, buf, sizeof buf);
    if (got <= 0) return false;
    out_.append(buf, static_cast<size_t>(got));
  }
  return true;
}

int Child::Wait(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  for (;;) {
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (::poll(fds, n, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      // A closed pipe also sets revents (POLLHUP), so end of file reaches read, which returns 0.
      if (!fds[i].revents) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out_fd_ ? out_ : err_;
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else {
        ::close(fds[i].fd);
        (fds[i].fd == out_fd_ ? out_fd_ : err_fd_) = -1;
      }
    }
  }
  for (;;) {
    // Polled without blocking, because a child can close its streams and go on running past the
    // deadline.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    ::usleep(2000);
  }
  pid_ = -1;
  // Follows the shell's convention: SIGTERM (15) gives 143.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace qm::testing
