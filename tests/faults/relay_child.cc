/*
 * Runs the relay program as a child process over pipes and lets a test drive its input, output,
 * signals and exit. Two reader threads collect what the child writes under `mu_` and notify `cv_`,
 * on which the waiting calls sleep; writes to the child go through a separate lock, so a blocked
 * write does not hold up the readers. The exit path kills or reaps the child first, because the
 * error reader ends only when its pipe does. The helpers around this build the scratch folders and
 * endpoint file the child starts from and turn its JSON lines into fields to compare.
 */
#include "tests/faults/relay_child.h"

#include "testing/proc_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json_text.h"
#include "testing/subprocess.h"

extern char** environ;

namespace qm::faults {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The condition is tested before the deadline, so it runs at least once even with `seconds` at 0.
bool Eventually(const std::function<bool()>& cond, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

// A file that cannot be opened gives "", the same as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> PartFiles(const std::string& dir) {
  std::vector<std::string> parts;
  for (const std::string& n : Names(dir)) {
    if (n.rfind(".quorbit-mcp-", 0) == 0 || n.find(".part") != std::string::npos) parts.push_back(n);
  }
  return parts;
}

Scratch::Scratch(int port) {
  char tmpl[] = "/tmp/qm-faults-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  root_ = tmpl;
  // Parents come before children, since mkdir makes one level at a time. An early return leaves
  // `ok_` false, and the destructor still removes what was made.
  for (const std::string& d : {home(), home() + "/.quorbit", endpointFolder(), files(), outside()}) {
    if (::mkdir(d.c_str(), 0700) != 0) return;
  }
  ok_ = SetPort(port);
}

Scratch::~Scratch() {
  if (root_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

bool Scratch::SetPort(int port) {
  // The temporary file sits in the same folder so that the rename stays on one file system: a
  // reader finds the old file or the whole new one.
  std::string tmp = endpointFolder() + "/.endpoint.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text = "{\"v\":1,\"port\":" + std::to_string(port) + "}";
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written && ::rename(tmp.c_str(), endpointFile().c_str()) == 0;
}

// A line that is not a JSON object keeps only `raw`. The id stays as written, quotes included: 7
// and "7" are different ids here.
Line ParseLine(const std::string& raw) {
  Line l;
  l.raw = raw;
  auto top = json::Members(raw);
  if (!top) return l;
  std::string result, error;
  for (auto& [n, v] : *top) {
    if (n == "id") l.id = std::string(v);
    if (n == "result") result = std::string(v), l.result = true;
    if (n == "error") error = std::string(v);
  }
  if (auto e = json::Members(error)) {
    for (auto& [n, v] : *e) {
      if (n == "code") l.code = std::atoi(std::string(v).c_str());
      if (n == "message") l.message = json::DecodeString(v).value_or("");
    }
  }
  if (auto r = json::Members(result)) {
    for (auto& [n, v] : *r) {
      // A tool failure is still a JSON-RPC result, so `result` and `toolError` are then both true.
      if (n == "isError") l.toolError = v == "true";
      if (n == "content") {
        auto items = json::Elements(v);
        if (items && !items->empty()) l.text = json::StringMember((*items)[0], "text").value_or("");
      }
    }
  }
  return l;
}

std::vector<std::string> ServeFull(const std::string& files) { return {"serve", "--tier", "full", "--files-dir", files}; }

RelayOptions FullTier(const std::string& home, const std::string& key, const std::string& files) {
  RelayOptions o;
  o.home = home;
  o.key = key;
  o.args = ServeFull(files);
  return o;
}

Relay::Relay(RelayOptions o) : onLine_(std::move(o.onLine)), keepLines_(o.keepLines) {
  // A write to a relay that has gone must fail, not end the test program.
  ::signal(SIGPIPE, SIG_IGN);
  // Index 0 is the read end, 1 the write end. The child gets in[0], out[1] and err[1]; this
  // process must close its copies of those, or the readers would never see the end of a stream.
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) || ::pipe2(wake_, O_CLOEXEC)) {
    return;
  }
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    // Inherited values are dropped so that they cannot compete with the ones added below.
    if (name == "HOME" || name == "QUORBIT_API_KEY" || name == "QUORBIT_MCP_FILES_DIR" || o.env.count(name)) continue;
    env.push_back(kv);
  }
  env.push_back("HOME=" + o.home);
  env.push_back("QUORBIT_API_KEY=" + o.key);
  for (auto& [k, v] : o.env) env.push_back(k + "=" + v);
  std::string program = testing::ProgramPath();
  std::vector<char*> argv{program.data()};
  for (auto& a : o.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Pointers into `env` are taken only once it is complete, as a growing vector moves its strings.
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);
  long limit = o.fileSizeLimit;
  std::vector<int> closed = o.closedFds;
  std::vector<int> nonBlocking = o.nonBlockingFds;

  // Everything the child needs is prepared before the fork. Other threads may hold the allocator's
  // lock at that moment, so the child must not allocate before execve.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Only the three streams: a listening socket of the test app inherited
    // here would keep its port answering after the app stopped.
    if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
      for (int fd = 3; fd < 4096; ++fd) ::close(fd);
    }
    // The flag belongs to the child's end of the pipe and survives execve; this process's end
    // stays blocking.
    for (int fd : nonBlocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (int fd : closed) ::close(fd);
    ::signal(SIGPIPE, SIG_DFL);
    // A limit of 0 counts and refuses the first byte to a file. Pipes are not subject to it.
    if (limit >= 0) {
      // Writing past the limit then fails with EFBIG, as a full disk fails
      // with ENOSPC, instead of ending the process.
      ::signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl = {static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
      ::setrlimit(RLIMIT_FSIZE, &rl);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // After a failed fork the pipe ends are already in members, so the destructor closes them.
  if (pid < 0) return;
  pid_ = pid;
  errThread_ = std::thread([this] { readStderr(); });
  outThread_ = std::thread([this] { readStdout(); });
}

Relay::~Relay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  CloseStdout();
  if (errThread_.joinable()) errThread_.join();
  CloseStdin();
  for (int* fd : {&err_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void Relay::readStdout() {
  char buf[65536];
  for (;;) {
    pollfd p[2] = {{out_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The stop is checked before reading, so unread output stays in the pipe. The wake byte stays
    // too, until ResumeReading takes it.
    if (p[1].revents) break;
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mu_);
    if (n <= 0) break;
    out_text_.append(buf, static_cast<size_t>(n));
    // With "ab\ncd" buffered, "ab" is handed on, `scanned_` becomes 3 and "cd" waits for its
    // newline.
    for (size_t nl; (nl = out_text_.find('\n', scanned_)) != std::string::npos; scanned_ = nl + 1) {
      std::string raw = out_text_.substr(scanned_, nl - scanned_);
      // The callback runs with `mu_` held: calling Lines(), Stderr() or a WaitFor from it would
      // deadlock.
      if (onLine_) onLine_(raw);
      if (keepLines_) lines_.push_back(ParseLine(raw));
    }
    if (!keepLines_) {
      // Only the unfinished line is kept, so memory does not grow with the output.
      out_text_.erase(0, scanned_);
      scanned_ = 0;
    }
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  outEnded_ = true;
  cv_.notify_all();
}

void Relay::readStderr() {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(err_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    err_text_.append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
}

bool Relay::Send(const std::string& line) {
  // Held for the whole line, so that lines from several threads do not mix when a write is
  // partial.
  std::lock_guard<std::mutex> lock(inMu_);
  if (in_ < 0) return false;
  std::string bytes = line + "\n";
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(in_, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

void Relay::CloseStdin() {
  std::lock_guard<std::mutex> lock(inMu_);
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Relay::StopReading() {
  // A second stop must not leave a second byte, which would end the resumed reader at once.
  if (!outThread_.joinable()) return;
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  outThread_.join();
}

void Relay::ResumeReading() {
  // Call this only after StopReading, since the read below blocks until there is a byte.
  if (outThread_.joinable() || out_ < 0) return;
  char b;
  (void)!::read(wake_[0], &b, 1);  // the stop that StopReading left
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Reset before the thread starts, or WaitFor would give up at once.
    outEnded_ = false;
  }
  outThread_ = std::thread([this] { readStdout(); });
}

size_t Relay::StdoutCapacity() const {
  // Both ends share one pipe size, so a change made by the child shows here.
  int n = out_ < 0 ? -1 : ::fcntl(out_, F_GETPIPE_SZ);
  return n < 0 ? 0 : static_cast<size_t>(n);
}

void Relay::CloseStdout() {
  StopReading();
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

size_t Relay::StdoutPending() const {
  int n = 0;
  if (out_ < 0 || ::ioctl(out_, FIONREAD, &n) != 0) return 0;
  return static_cast<size_t>(n);
}

void Relay::Signal(int sig) {
  // The guard matters: kill with -1 would signal every process it may reach.
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<Line> Relay::WaitFor(const std::string& id, double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  std::optional<Line> found;
  cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
    for (const Line& l : lines_) {
      if (l.id == id) {
        found = l;
        return true;
      }
    }
    // Ends the wait early with no line once the reader has ended, which includes StopReading.
    return outEnded_;
  });
  return found;
}

bool Relay::WaitForLines(size_t count, double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  // The end of the output does not cut this wait short: too few lines take the full `seconds`.
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return lines_.size() >= count; });
}

bool Relay::WaitForLog(const std::string& text, double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return err_text_.find(text) != std::string::npos; });
}

std::vector<Line> Relay::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<Line> Relay::LinesFor(const std::string& id) {
  std::vector<Line> out;
  for (Line& l : Lines()) {
    if (l.id == id) out.push_back(std::move(l));
  }
  return out;
}

std::string Relay::Stdout() {
  std::lock_guard<std::mutex> lock(mu_);
  return out_text_;
}

std::string Relay::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_text_;
}

int Relay::Wait(double seconds, double* elapsed) {
  auto start = Clock::now();
  int status = 0;
  int result = -1;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // SIGTERM (15) gives 143; a program that could not be executed gives 127.
      result = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      break;
    }
    if (Since(start) >= seconds) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (elapsed) *elapsed = Since(start);
  // The child is reaped and its pid may be reused, so Signal and the destructor must no longer use
  // it.
  pid_ = -1;
  // What the relay wrote before it ended is all there once both streams
  // reach their end.
  if (errThread_.joinable()) errThread_.join();
  if (outThread_.joinable()) outThread_.join();
  return result;
}

// Ask before Wait, which clears `pid_`.
long Relay::StatusKiB(const char* field) const { return qm::testing::ProcStatusKiB(pid_, field); }

}  // namespace qm::faults
