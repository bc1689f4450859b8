// A program started the way an assistant app starts an MCP server: a child
// process with pipes for standard input and output, standard error to a
// file, and a given environment. Lines go in and come out; long output
// lines can be read without being kept. The process and everything it
// started can be measured from /proc: peak resident memory (resettable) and
// CPU time.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/proc_status.h"

extern char** environ;

namespace qm::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The calling process's environment less the names in `drop`, then `add`
// ("NAME=value" each).
inline std::vector<std::string> EnvironmentWith(const std::vector<std::string>& drop,
                                                const std::vector<std::string>& add) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    std::string_view name = kv.substr(0, kv.find('='));
    if (std::find(drop.begin(), drop.end(), name) != drop.end()) continue;
    env.emplace_back(kv);
  }
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

// The processes of the tree rooted at `root` (root first), from the parent
// links in /proc.
inline std::vector<pid_t> ProcessTree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> links;  // (pid, parent)
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      size_t close = text.rfind(')');  // the command name may hold spaces and parentheses
      if (close == std::string::npos) continue;
      char state = 0;
      long parent = 0;
      if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2) {
        links.emplace_back(pid, static_cast<pid_t>(parent));
      }
    }
    ::closedir(d);
  }
  std::vector<pid_t> tree = {root};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (auto [pid, parent] : links) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

// User plus system CPU seconds of one process (all its threads, live and
// ended), or a negative number.
inline double ProcessCPUSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields from the third on: state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime.
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(text.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                  &stime) != 2) {
    return -1;
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Counters of a process summed over its live threads, from
// /proc/PID/task/*: CPU time from schedstat (nanoseconds, unlike the 10 ms
// ticks of stat) and voluntary plus involuntary context switches. A thread
// that has ended is no longer counted.
struct ThreadCounters {
  double cpuSeconds = 0;
  long switches = 0;
  bool ok = false;  // schedstat was there for at least one thread
};

inline ThreadCounters ProcessThreadCounters(pid_t pid) {
  ThreadCounters c;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (!d) return c;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string task = tasks + "/" + e->d_name;
    unsigned long long ns = 0;
    if (std::ifstream sched(task + "/schedstat"); sched >> ns) {
      c.cpuSeconds += static_cast<double>(ns) / 1e9;
      c.ok = true;
    }
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        c.switches += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  ::closedir(d);
  return c;
}

class StdioChild {
 public:
  struct Launch {
    std::string program;
    std::vector<std::string> args;  // after the program's name
    std::vector<std::string> env;   // the whole environment, "NAME=value" each
    std::string stderrPath;         // where standard error goes
  };

  explicit StdioChild(Launch launch) : log_(launch.stderrPath) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<char*> envp;
    for (std::string& kv : launch.env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {launch.program.data()};
    for (std::string& a : launch.args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    started_ = Clock::now();
    int rc = ::posix_spawn(&pid, launch.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
      ::close(in[1]);
      ::close(out[0]);
      return;
    }
    pid_ = pid;
    in_ = in[1];
    out_ = out[0];
    // Reads and writes try first and wait (with a limit) only when they
    // must.
    ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
    ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
  }

  ~StdioChild() {
    if (pid_ > 0) {
      for (pid_t p : ProcessTree(pid_)) ::kill(p, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  StdioChild(const StdioChild&) = delete;
  StdioChild& operator=(const StdioChild&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Just before the process was spawned.
  Clock::time_point started() const { return started_; }

  // Writes one line to standard input; false when it is closed or takes
  // more than `limit`.
  bool Send(std::string_view line, Clock::duration limit = 30s) {
    std::string bytes(line);
    bytes += '\n';
    std::string_view left = bytes;
    Clock::time_point deadline = Clock::now() + limit;
    while (!left.empty()) {
      ssize_t n = ::write(in_, left.data(), left.size());
      if (n > 0) {
        left.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) return false;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (wait.count() <= 0) return false;
      pollfd p{in_, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) return false;
    }
    return true;
  }

  // The next line of standard output without its line end, valid until the
  // next call; nothing at the end of output or after `limit`.
  std::optional<std::string_view> ReadLine(Clock::duration limit = 30s) {
    std::optional<size_t> end = NextLine(limit, nullptr, nullptr);
    if (!end) return std::nullopt;
    return std::string_view(buf_.data(), *end);
  }

  // A line read without being kept: its length, its first and last 256
  // bytes, and when its first byte arrived. The reader's own memory stays
  // small, so the figures are the child's and not the cost of holding the
  // line here.
  struct Skim {
    size_t size = 0;
    std::string head, tail;
    Clock::time_point firstByte;
  };
  std::optional<Skim> SkimLine(Clock::duration limit) {
    Skim s;
    std::optional<size_t> end = NextLine(limit, &s, &s.firstByte);
    if (!end) return std::nullopt;
    if (s.head.empty()) s.head.assign(buf_.data(), std::min<size_t>(256, *end));
    s.size += *end;
    s.tail.assign(buf_.data() + (*end >= 256 ? *end - 256 : 0), std::min<size_t>(256, *end));
    return s;
  }

  // Ends standard input, reads what is left of standard output and waits
  // up to `limit` for the exit status (-1, after killing it, when it did
  // not end in time).
  int Finish(Clock::duration limit = 15s) {
    if (pid_ <= 0) return -1;
    ::close(in_);
    in_ = -1;
    Clock::time_point deadline = Clock::now() + limit;
    while (ReadLine(std::max(Clock::duration(1ms), deadline - Clock::now()))) {
    }
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (Clock::now() >= deadline) {
        for (pid_t p : ProcessTree(pid_)) ::kill(p, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Starts the peak resident memory of every process of the tree over from
  // its current level.
  void ResetPeak() const {
    for (pid_t p : ProcessTree(pid_)) {
      std::ofstream("/proc/" + std::to_string(p) + "/clear_refs") << "5";
    }
  }

  // The sum of the tree's peak resident memory (VmHWM) in KiB, or -1. For
  // a tree of more than one process this is an upper bound of the tree's
  // peak at any one moment.
  long PeakKiB() const {
    long sum = 0;
    for (pid_t p : ProcessTree(pid_)) {
      long k = qm::testing::ProcStatusKiB(p, "VmHWM");
      if (k < 0) return -1;
      sum += k;
    }
    return sum;
  }

  // User plus system CPU seconds of the tree's live processes.
  double CPUSeconds() const {
    double sum = 0;
    for (pid_t p : ProcessTree(pid_)) {
      double s = ProcessCPUSeconds(p);
      if (s > 0) sum += s;
    }
    return sum;
  }

  // ThreadCounters summed over the tree's live processes.
  ThreadCounters Counters() const {
    ThreadCounters sum;
    for (pid_t p : ProcessTree(pid_)) {
      ThreadCounters c = ProcessThreadCounters(p);
      sum.cpuSeconds += c.cpuSeconds;
      sum.switches += c.switches;
      sum.ok |= c.ok;
    }
    return sum;
  }

  // Standard error so far, at most its last `max` bytes.
  std::string Log(size_t max = 4096) const {
    std::ifstream in(log_);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > max ? all.substr(all.size() - max) : all;
  }

 private:
  // Reads until a line end is in the buffer and returns its offset; a line
  // starts at the front of the buffer. With `skim`, all but the last bytes
  // of a long unfinished line are dropped as they come (their count in
  // skim->size, the first ones in skim->head).
  std::optional<size_t> NextLine(Clock::duration limit, Skim* skim, Clock::time_point* firstByte) {
    constexpr size_t kRead = size_t{1} << 20, kKeep = 256;
    if (out_ < 0) return std::nullopt;
    if (consumed_ > 0) {
      std::memmove(buf_.data(), buf_.data() + consumed_, len_ - consumed_);
      len_ -= consumed_;
      scanned_ = scanned_ > consumed_ ? scanned_ - consumed_ : 0;
      consumed_ = 0;
    }
    Clock::time_point deadline = Clock::now() + limit;
    if (firstByte) *firstByte = Clock::now();  // when part of the line came with an earlier one
    for (;;) {
      if (const void* nl = std::memchr(buf_.data() + scanned_, '\n', len_ - scanned_)) {
        size_t end = static_cast<size_t>(static_cast<const char*>(nl) - buf_.data());
        consumed_ = end + 1;
        scanned_ = consumed_;
        return end;
      }
      scanned_ = len_;
      if (skim && len_ > kRead) {
        if (skim->head.empty()) skim->head.assign(buf_.data(), 256);
        std::memmove(buf_.data(), buf_.data() + len_ - kKeep, kKeep);
        skim->size += len_ - kKeep;
        len_ = scanned_ = kKeep;
      }
      // Room for a large read; the buffer keeps its size between lines.
      if (buf_.size() - len_ < kRead) buf_.resize(std::max(buf_.size() * 2, len_ + kRead));
      ssize_t n = ::read(out_, buf_.data() + len_, kRead);
      if (n > 0) {
        if (firstByte && len_ == 0) *firstByte = Clock::now();
        len_ += static_cast<size_t>(n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) < 0 && errno != EINTR) {
        return std::nullopt;
      }
    }
  }

  std::string log_;
  pid_t pid_ = -1;
  Clock::time_point started_;
  int in_ = -1, out_ = -1;
  std::string buf_;
  size_t len_ = 0, consumed_ = 0, scanned_ = 0;
};

}  // namespace qm::bench
