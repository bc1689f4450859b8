// The relay as an assistant app runs it, for the fault, key and load suites:
// a private home folder with the app's endpoint file, a files folder, and
// `quorbit-mcp serve --tier full` as a child process whose standard streams
// the test drives. Standard error is collected in the background; standard
// output is read in the background too, until the test makes the reader stop
// reading or go away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::faults {

// A scratch folder (0700) holding the home folder, the files folder and a
// folder outside both. Removed with everything in it at the end.
class Scratch {
 public:
  explicit Scratch(int port);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  bool ok() const { return ok_; }
  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string files() const { return root_ + "/files"; }
  std::string outside() const { return root_ + "/outside"; }
  std::string endpointFolder() const { return home() + "/.quorbit/ai-connect"; }
  std::string endpointFile() const { return endpointFolder() + "/endpoint.json"; }

  // Rewrites the endpoint file (0600, one link) for `port`, atomically.
  bool SetPort(int port);

 private:
  std::string root_;
  bool ok_ = false;
};

// Every name in `dir` except "." and "..", sorted; empty when it cannot be
// read.
std::vector<std::string> Names(const std::string& dir);
// Names in `dir` that look like download part files.
std::vector<std::string> PartFiles(const std::string& dir);
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& bytes);

// One line the relay wrote, with the members the tests look at.
struct Line {
  std::string raw;
  std::string id;  // the raw JSON id, "" when absent
  bool result = false;
  int code = 0;         // JSON-RPC error code
  std::string message;  // JSON-RPC error message
  bool toolError = false;
  std::string text;  // the first content text of a result
};
Line ParseLine(const std::string& raw);

struct RelayOptions {
  std::string home;
  std::string key;
  std::vector<std::string> args;  // after the program name
  long fileSizeLimit = -1;  // RLIMIT_FSIZE of the child, with SIGXFSZ ignored
  std::map<std::string, std::string> env;  // extra variables
  // Called on the reader's thread with every line, as it arrives.
  std::function<void(const std::string& raw)> onLine;
  // Whether to keep every line for Lines(), WaitFor() and the like.
  bool keepLines = true;
  // Standard descriptors the child starts with closed, and those it is
  // handed in non-blocking mode.
  std::vector<int> closedFds;
  std::vector<int> nonBlockingFds;
};

// The standard arguments: serve on the full tier with `files` as folder.
std::vector<std::string> ServeFull(const std::string& files);
// A relay with that command line, the home folder `home` and `key`.
RelayOptions FullTier(const std::string& home, const std::string& key, const std::string& files);

class Relay {
 public:
  explicit Relay(RelayOptions o);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes one line (a newline is added); false once standard input is
  // closed or broken.
  bool Send(const std::string& line);
  void CloseStdin();
  // Stops reading standard output: the pipe fills and writes block.
  void StopReading();
  // Reads standard output again after StopReading.
  void ResumeReading();
  // Stops reading standard output and closes its read end.
  void CloseStdout();
  // What the standard output pipe holds when full.
  size_t StdoutCapacity() const;
  // Bytes written to standard output and not yet read.
  size_t StdoutPending() const;
  void Signal(int sig);

  // Waits until a line with this raw id was written; the first such line.
  std::optional<Line> WaitFor(const std::string& id, double seconds = 30);
  // Waits until `count` lines were written in all.
  bool WaitForLines(size_t count, double seconds = 30);
  // Waits until standard error holds `text`.
  bool WaitForLog(const std::string& text, double seconds = 30);
  // Every complete line written so far.
  std::vector<Line> Lines();
  // Every line with this raw id.
  std::vector<Line> LinesFor(const std::string& id);
  std::string Stdout();
  std::string Stderr();

  // Waits for the exit; the status (128+n for signal n), or -1 after
  // `seconds` (the child is killed then). `elapsed` gets the wait's length.
  int Wait(double seconds, double* elapsed = nullptr);
  // A field of /proc/<pid>/status in KiB, or -1.
  long StatusKiB(const char* field) const;

 private:
  void readStdout();
  void readStderr();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  int wake_[2] = {-1, -1};  // tells the stdout reader to stop
  std::function<void(const std::string&)> onLine_;
  bool keepLines_ = true;
  std::thread outThread_, errThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_text_, err_text_;
  std::vector<Line> lines_;
  size_t scanned_ = 0;
  bool outEnded_ = false;
  std::mutex inMu_;
};

// Polls `cond` every few milliseconds until it holds or `seconds` pass.
bool Eventually(const std::function<bool()>& cond, double seconds = 30);

// Seconds since `t`.
double Since(std::chrono::steady_clock::time_point t);

}  // namespace qm::faults
