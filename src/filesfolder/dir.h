// The files folder of the file tools, opened once at start.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qm::files {

class Dir {
 public:
  Dir(std::string path, bool temp, int fd) : path_(std::move(path)), temp_(temp), fd_(fd) {}
  ~Dir();
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  const std::string& Path() const { return path_; }
  bool Temporary() const { return temp_; }
  // Closes the folder handle; later calls do nothing.
  Error Close();

 private:
  std::string path_;
  bool temp_;
  int fd_;
};

// Opens (creating it with mode 0700 levels when missing) the folder the user
// named. `app_folders` are folders the files folder must stay apart from.
Result<std::shared_ptr<Dir>> Open(const std::string& path, const std::vector<std::string>& app_folders);

}  // namespace qm::files
