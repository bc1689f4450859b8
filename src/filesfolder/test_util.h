// Small fixtures shared by the files folder tests.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/stream.h"

namespace qm::files::testing {

// A fresh folder under /tmp, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/qm-files-XXXXXX";
    // mkdtemp writes the chosen name into the array. If it fails, path_ stays empty and the
    // destructor runs no command.
    if (::mkdtemp(tmpl)) path_ = tmpl;
  }
  ~TempFolder() {
    if (path_.empty()) return;
    // Permissions come back first, as rm cannot empty a folder that a test left without write or
    // search rights.
    std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    (void)std::system(cmd.c_str());
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Replaces the content of an existing file; a short write counts as failure.
inline bool writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

inline std::string readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  // A text of its own, so that a file that cannot be opened does not compare equal to an empty
  // one.
  if (fd < 0) return "<missing>";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The names in a folder, without "." and "..".
inline std::vector<std::string> listNames(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

inline bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link with a missing target still counts as
  // existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// Hands out a fixed text in pieces of at most `chunk` bytes.
class TextReader : public ByteReader {
 public:
  explicit TextReader(std::string text, size_t chunk = 1 << 20) : text_(std::move(text)), chunk_(chunk) {}
  // With 2500 bytes and a chunk of 1000, the pieces are 1000, 1000 and 500, and the next call
  // gives errEOF. An empty text gives errEOF at the first call.
  Result<size_t> Read(char* buf, size_t n) override {
    if (at_ == text_.size()) return errEOF;
    size_t k = std::min({n, chunk_, text_.size() - at_});
    text_.copy(buf, k, at_);
    at_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t chunk_;
  size_t at_ = 0;
};

}  // namespace qm::files::testing
