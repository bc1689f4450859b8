// Runs the built program as a child process, the way an assistant app does.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::testing {

struct ChildOptions {
  std::vector<std::string> args;                   // after the program name
  std::map<std::string, std::optional<std::string>> env;  // set (or unset with nullopt) over the parent's
  bool close_stdout_early = false;                 // the reader of stdout goes away at once
  bool stdout_closed_at_start = false;             // the child starts with descriptor 1 closed
};

class Child {
 public:
  explicit Child(const ChildOptions& o);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Write(const std::string& bytes);
  void CloseStdin();
  void Signal(int sig);
  // Reads standard output until it holds `text`; false after `seconds`.
  bool WaitForOutput(const std::string& text, double seconds = 10);
  // Waits for the exit status; -1 (and kills the child) after `seconds`;
  // 128+n when it was killed by signal n.
  int Wait(double seconds = 10);
  // Everything the child wrote (valid after Wait).
  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }

 private:
  int pid_ = -1;
  int in_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
};

// Path of the built program.
std::string ProgramPath();

}  // namespace qm::testing
