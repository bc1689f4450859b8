// A TMPDIR of a test's own. The program makes its temporary files folder
// ("quorbit-mcp-files-" and 16 hex digits) under TMPDIR and never removes
// it; a test that lets it do so points TMPDIR here, and everything goes
// when the test ends.
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qm::testing {

class PrivateTmp {
 public:
  // With `set_env`, TMPDIR names the folder until the end of the test (for
  // the program in this process); else only children given path() use it.
  explicit PrivateTmp(bool set_env) {
    char tmpl[] = "/tmp/qm-tmpdir-XXXXXX";
    if (::mkdtemp(tmpl)) path_ = tmpl;
    if (!set_env || path_.empty()) return;
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", path_.c_str(), 1);
    set_ = true;
  }
  ~PrivateTmp() {
    if (set_) {
      if (saved_) {
        ::setenv("TMPDIR", saved_->c_str(), 1);
      } else {
        ::unsetenv("TMPDIR");
      }
    }
    if (!path_.empty()) (void)std::system(("rm -rf '" + path_ + "'").c_str());
  }
  PrivateTmp(const PrivateTmp&) = delete;
  PrivateTmp& operator=(const PrivateTmp&) = delete;

  const std::string& path() const { return path_; }

  // The program's temporary files folders made here so far.
  int TempFolders() const {
    int n = 0;
    DIR* d = ::opendir(path_.c_str());
    if (!d) return 0;
    while (struct dirent* e = ::readdir(d)) {
      n += std::string(e->d_name).rfind("quorbit-mcp-files-", 0) == 0;
    }
    ::closedir(d);
    return n;
  }

 private:
  std::string path_;
  std::optional<std::string> saved_;
  bool set_ = false;
};

}  // namespace qm::testing
