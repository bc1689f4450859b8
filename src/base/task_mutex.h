// A lock held by a task across its waits (an endpoint read, a session's
// renewal), which other tasks wait for as tasks: nothing blocks the loop's
// thread. Taken and released on the loop only.
#pragma once

#include <vector>

#include "base/wait.h"

namespace qm {

class TaskMutex {
 public:
  bool TryLock();
  // Waits for the lock; false when a stop fires first (the lock is then not
  // held).
  template <class... Stops>
  Task<bool> Lock(const Stops&... stops) {
    std::vector<WaitCase> cases;
    bool took = false;
    cases.push_back({&released_, [&] { return took = TryLock(); }});
    (cases.push_back(On(stops)), ...);
    co_await Select(std::move(cases));
    // A release meant for this waiter that came while it left for a stop
    // goes on to the next one.
    if (!took && !held_) released_.One();
    co_return took;
  }
  void Unlock();

 private:
  struct Released : Waitable {
    void One() const { WakeOne(); }
  };
  bool held_ = false;
  Released released_;
};

// Holds a TaskMutex until it goes out of scope.
class TaskLock {
 public:
  TaskLock() = default;
  explicit TaskLock(TaskMutex& mu) : mu_(&mu) {}
  ~TaskLock() {
    if (mu_) mu_->Unlock();
  }
  TaskLock(TaskLock&& o) noexcept : mu_(o.mu_) { o.mu_ = nullptr; }
  TaskLock& operator=(TaskLock&&) = delete;
  TaskLock(const TaskLock&) = delete;

 private:
  TaskMutex* mu_ = nullptr;
};

}  // namespace qm
