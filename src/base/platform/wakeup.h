// A descriptor that another thread can make readable, to wake a thread that
// waits in poll: the loop's way to hear of work posted from other threads.
#pragma once

#include "base/error.h"

namespace qm::platform {

class Wakeup {
 public:
  // `pipe`: a pipe even where the system has a lighter way (eventfd on
  // Linux); macOS always uses a pipe, and the tests try that way here.
  explicit Wakeup(bool pipe = false);
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Whether it could be made; a loop without it cannot be woken.
  bool ok() const { return read_ >= 0; }
  // The descriptor to poll for reading.
  int fd() const { return read_; }
  // Makes fd() readable; callable from any thread, never blocks.
  void Signal();
  // Takes back every Signal so far; call when fd() polled readable.
  void Drain();

 private:
  int read_ = -1;
  int write_ = -1;  // the same as read_ where one descriptor does both
};

}  // namespace qm::platform
