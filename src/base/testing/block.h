// Waiting for a signal from a test's own thread, outside any loop.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/timer.h"
#include "base/wait.h"

namespace qm::testing {

// Blocks the calling thread (which must not run a loop) until `s` fires or
// `limit` passes; whether it fired.
bool BlockUntil(const Signal& s, Duration limit);

// Opened once by the test's thread; waited for by a thread that is no loop's
// (a pool job the test holds up).
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace qm::testing
