#include "filesfolder/dir.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/stream.h"

namespace qm::files {

Dir::~Dir() { (void)Close(); }

Error Dir::Close() {
  if (fd_ < 0) return Error();
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return SystemError("close", errno);
  return Error();
}

namespace {

// Creates every missing level of `path` with mode 0700.
Error MakeLevels(const std::string& path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    std::string level = path.substr(0, at);
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return SystemError("mkdir", errno);
  }
  return Error();
}

std::string Clean(const std::string& path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string piece = path.substr(i, j - i);
    if (!piece.empty() && piece != ".") out += "/" + piece;
    i = j + 1;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

Result<std::shared_ptr<Dir>> Open(const std::string& path, const std::vector<std::string>& app_folders) {
  if (path.empty() || path[0] != '/') {
    return Error::New("the files folder must be an absolute path: " + path);
  }
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (path.compare(i, j - i, "..") == 0) {
      return Error::New("the files folder must be an absolute path without \"..\": " + path);
    }
    i = j + 1;
  }
  std::string clean = Clean(path);
  struct stat st;
  if (::stat(clean.c_str(), &st) != 0 && errno == ENOENT) {
    if (Error e = MakeLevels(clean)) return Error::Context("the files folder can't be created", e);
  }
  char resolved[PATH_MAX];
  if (!::realpath(clean.c_str(), resolved)) {
    return Error::Context("the files folder can't be opened", SystemError("realpath", errno));
  }
  int fd = ::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return Error::Context("the files folder can't be opened (it must be a directory)", SystemError("open", errno));
  }
  auto dir = std::make_shared<Dir>(resolved, false, fd);
  if (::fstat(fd, &st) != 0) return Error::Context("the files folder can't be read", SystemError("fstat", errno));
  return dir;
}

}  // namespace qm::files
