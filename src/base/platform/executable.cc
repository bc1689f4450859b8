#include "base/platform/executable.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <vector>

#include "base/platform/folder.h"

#if defined(__linux__)
#include <sys/auxv.h>
#endif

#if defined(__APPLE__)
// The loader's record of the executable and of the process's arguments.
#include <crt_externs.h>
#include <mach-o/dyld.h>
#endif

namespace qm::platform {
namespace {

std::string CurrentDirectory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return buf.data();
    if (errno != ERANGE || buf.size() > (1u << 20)) return "";
    buf.resize(buf.size() * 2);
  }
}

// Taken while the program starts, before anything can change directory.
const std::string start_directory = CurrentDirectory();

#if defined(__linux__)
// `path` made absolute against the start directory; empty when it is
// relative and the start directory is unknown.
std::string Absolute(std::string path) {
  if (!path.empty() && path[0] == '/') return path;
  if (start_directory.empty()) return "";
  if (path.size() > 2 && path.compare(0, 2, "./") == 0) path.erase(0, 2);
  return start_directory + "/" + path;
}
#endif

Result<std::string> SystemExecutablePath() {
#if defined(__APPLE__)
  // The path the process was started by, as execve got it (made absolute
  // against the working directory by the loader when it was relative):
  // links in it are not resolved and "." or ".." pieces stay. The file may
  // have been moved or replaced since; the path is not updated.
  uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (size == 0 || ::_NSGetExecutablePath(buf.data(), &size) != 0) {
    return Error::New("cannot find executable path");
  }
  return std::string(buf.data());
#elif defined(__linux__)
  // The path as it was executed, links not resolved, as macOS reports it:
  // a link that leads into the app folder must stay visible, and a home
  // folder under a linked ancestor must keep its spelling. It counts only
  // while it still names the file that runs (not after a replacement, nor
  // for a descriptor path of fexecve); the system's resolved path is the
  // fallback.
  if (const char* executed = reinterpret_cast<const char*>(::getauxval(AT_EXECFN)); executed && *executed) {
    std::string path = Absolute(executed);
    Result<FileStatus> named = StatPath(path);
    Result<FileStatus> running = StatPath("/proc/self/exe");
    if (!path.empty() && named.ok() && running.ok() && SameFile(*named, *running)) return path;
  }
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Errno("readlink /proc/self/exe", errno);
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
#else
  return Error::New("cannot find executable path");
#endif
}

}  // namespace

const std::string& StartDirectory() { return start_directory; }

Result<std::string> ExecutablePath() {
  Result<std::string> path = SystemExecutablePath();
  if (!path.ok()) return path;
  if (path->empty()) return Error::New("cannot find executable path");
  if ((*path)[0] == '/') return path;
  if (start_directory.empty()) return Error::New("cannot find executable path");
  std::string rest = *path;
  if (rest.size() > 2 && rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
  return start_directory + "/" + rest;
}

std::string ProgramName() {
#if defined(__APPLE__)
  char*** argv = ::_NSGetArgv();
  if (argv && *argv && **argv) return **argv;
  return "";
#else
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  std::getline(in, first, '\0');
  return first;
#endif
}

}  // namespace qm::platform
