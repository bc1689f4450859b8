// The relay as an assistant app starts it, for benchmarks: a private home
// folder with an endpoint file, and `quorbit-mcp serve` as a child process
// with pipes for its standard streams (stdio_child.h).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stdio_child.h"

#ifndef QM_PROGRAM
#define QM_PROGRAM "build/quorbit-mcp"
#endif

namespace qm::bench {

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
class RelayProcess : public StdioChild {
 public:
  // `args` follow the program's name; "serve --tier small" by default.
  RelayProcess(const std::string& home, const std::string& key,
               std::vector<std::string> args = {"serve", "--tier", "small"})
      : StdioChild(Launch{QM_PROGRAM, std::move(args),
                        EnvironmentWith({"HOME", "QUORBIT_API_KEY", "QUORBIT_MCP_FILES_DIR"},
                                        {"HOME=" + home, "QUORBIT_API_KEY=" + key}),
                        home + "/relay.log"}) {}

  // A field of the child's /proc status in KiB, or -1.
  long StatusKiB(const char* field) const { return qm::testing::ProcStatusKiB(pid(), field); }

  // CPU time (ns) and context switches of all the child's live threads.
  struct Usage {
    double cpuNs = 0, switches = 0;
  };
  Usage ThreadUsage() const {
    Usage u;
    std::error_code ec;
    std::string tasks = "/proc/" + std::to_string(pid()) + "/task";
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
};

}  // namespace qm::bench
