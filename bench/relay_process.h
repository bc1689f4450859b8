// The relay as an assistant app starts it, for benchmarks: a private home
// folder with an endpoint file, and `quorbit-mcp serve` as a child process
// with pipes for its standard streams.
#pragma once

#include <algorithm>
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

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef QM_PROGRAM
#define QM_PROGRAM "build/quorbit-mcp"
#endif

extern char** environ;

namespace qm::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A private home folder laid out as the desktop app leaves it: the folders
// 0700, the endpoint file 0600 with the app's port.
class PrivateHome {
 public:
  explicit PrivateHome(int port) {
    char tmpl[] = "/tmp/qm-relay-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return;
    path_ = tmpl;
    std::string app = path_ + "/.quorbit";
    std::string folder = app + "/ai-connect";
    if (::mkdir(app.c_str(), 0700) != 0 || ::mkdir(folder.c_str(), 0700) != 0) return;
    std::string file = folder + "/endpoint.json";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = "{\"v\":1,\"port\":" + std::to_string(port) + "}";
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    ok_ = written;
  }
  ~PrivateHome() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

// The relay as a child process. Standard error goes to a file in the home
// folder, for the message when something goes wrong.
class RelayProcess {
 public:
  // `args` follow the program's name; "serve --tier small" by default.
  RelayProcess(const std::string& home, const std::string& key,
                std::vector<std::string> args = {"serve", "--tier", "small"})
      : log_(home + "/relay.log") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view kv = *e;
      std::string_view name = kv.substr(0, kv.find('='));
      if (name == "HOME" || name == "QUORBIT_API_KEY" || name == "QUORBIT_MCP_FILES_DIR") continue;
      env.emplace_back(kv);
    }
    env.push_back("HOME=" + home);
    env.push_back("QUORBIT_API_KEY=" + key);
    std::vector<char*> envp;
    for (auto& kv : env) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::string program = QM_PROGRAM;
    std::vector<char*> argv = {program.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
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

  ~RelayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  bool running() const { return pid_ > 0; }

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

  // A line read without being kept: its length, its first 256 and last 16
  // bytes, and when its first byte arrived. The reader's own memory stays
  // small, so the figures are the relay's and not the cost of holding the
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
    s.tail.assign(buf_.data() + (*end >= 16 ? *end - 16 : 0), std::min<size_t>(16, *end));
    return s;
  }

  // Reads until a line end is in the buffer and returns its offset; a line
  // starts at the front of the buffer. With `skim`, all but the last bytes
  // of a long unfinished line are dropped as they come (their count in
  // skim->size, the first ones in skim->head).
  std::optional<size_t> NextLine(Clock::duration limit, Skim* skim, Clock::time_point* firstByte) {
    constexpr size_t kRead = size_t{1} << 20, kKeep = 16;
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

  // A field of the child's /proc status in KiB, or -1.
  long StatusKiB(const char* field) const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    size_t len = std::strlen(field);
    while (std::getline(in, line)) {
      if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':') {
        return std::atol(line.c_str() + len + 1);
      }
    }
    return -1;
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
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // CPU time (ns) and context switches of all the child's live threads.
  struct Usage {
    double cpuNs = 0, switches = 0;
  };
  Usage ThreadUsage() const {
    Usage u;
    std::error_code ec;
    std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream sched(t.path() / "schedstat");
      double run = 0;
      if (sched >> run) u.cpuNs += run;
      std::ifstream status(t.path() / "status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
          u.switches += std::atof(line.c_str() + line.find(':') + 1);
        }
      }
    }
    return u;
  }

  std::string Log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  size_t len_ = 0, consumed_ = 0, scanned_ = 0;
};

}  // namespace qm::bench
