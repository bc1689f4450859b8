// The executable self-check: a program installed in the app folder must be
// started as the very file that lies there, through folders and a file only
// the user can change; a copy elsewhere must not reach into that folder.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "endpoint/file.h"
#include "base/paths.h"

namespace qm::endpoint {
namespace {

constexpr char kSubject[] = "the forwarder's executable";
constexpr char kNotClean[] = "the path that started the forwarder is not clean and absolute";
constexpr char kNotThisProcess[] = "the forwarder's executable is not the file this process runs";
constexpr char kOtherSpelling[] = "the forwarder's executable lies in .quorbit under another spelling or through a link";

}  // namespace

Result<std::string> finalPath(const std::string& path) {
  // Opening first proves the file exists and can be opened; non-blocking so
  // that a pipe in its place cannot hang the check.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return platform::Errno("open " + path, errno);
  platform::UniqueFd opened(fd);
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return platform::Errno("realpath " + path, errno);
  return std::string(resolved.get());
}

bool passes(const std::string& folder, const platform::FileStatus& target) {
  std::string dir = folder;
  for (;;) {
    Result<platform::FileStatus> st = platform::StatPath(dir);
    if (st.ok() && platform::SameFile(*st, target)) return true;
    std::string parent = dirOf(dir);
    if (parent == dir) return false;
    dir = std::move(parent);
  }
}

qm::Error File::CheckExecutable(const std::string& started, const std::string& executable) const {
  qm::Error err = checkExecutable(started, executable);
  if (!err) return err;
  Error found = Extract(err);
  std::string rule = found.Rule;
  if (rule.empty()) {
    rule = "the forwarder's executable can't be checked (" + found.Reason + ")";
    if (found.Err) rule += ": " + found.Err.Text();
  }
  return Refuse(kDenied, found.Path, rule);
}

qm::Error File::checkExecutable(const std::string& started, const std::string& executable) const {
  if (home_err_) return Refuse(kUnreachable, "", "", home_err_);
  if (started.empty() || started[0] != '/' || started != cleanPath(started)) {
    return Refuse(kDenied, started, kNotClean);
  }
  const std::string app = quorbit();
  const std::string parent = dirOf(started);

  if (started.compare(0, app.size() + 1, app + "/") == 0) {
    // Installed in the app folder: every folder from there down, then the
    // file itself, under the same rules as the endpoint file.
    std::vector<std::string> folders{app};
    size_t at = app.size() + 1;
    for (size_t slash; (slash = started.find('/', at)) != std::string::npos; at = slash + 1) {
      folders.push_back(started.substr(0, slash));
    }
    if (qm::Error err = checkChain(folders)) return err;
    Result<platform::UniqueFd> fd = openChecked(parent, baseOf(started), kSubject);
    if (!fd.ok()) return fd.error();
    Result<platform::FileStatus> opened = platform::StatusOfFd(fd->get());
    if (!opened.ok()) return Refuse(kUnreachable, started, "", opened.error());
    Result<platform::FileStatus> running = platform::StatPath(executable);
    if (running.ok() && platform::SameFile(*opened, *running)) return qm::Error();
    return Refuse(kDenied, started, kNotThisProcess);
  }

  // Elsewhere: it must not reach into the app folder under another
  // spelling or through a link.
  Result<platform::FileStatus> app_status = platform::StatPath(app);
  if (!app_status.ok()) return Refuse(kUnreachable, app, "", app_status.error());
  if (passes(parent, *app_status)) return Refuse(kDenied, started, kOtherSpelling);
  for (const std::string* path : {&started, &executable}) {
    Result<std::string> resolved = finalPath(*path);
    if (!resolved.ok()) return Refuse(kUnreachable, started, "", resolved.error());
    if (passes(dirOf(*resolved), *app_status)) return Refuse(kDenied, started, kOtherSpelling);
  }
  return qm::Error();
}

}  // namespace qm::endpoint
