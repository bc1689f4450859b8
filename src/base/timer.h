// One-shot timers on the monotonic clock, kept by the event loop.
#pragma once

#include <chrono>
#include <memory>

#include "base/loop.h"
#include "base/wait.h"

namespace qm {

// A Signal that fires once `d` has passed, on the loop of the thread that
// made it; stopping it on destruction releases the timer on every way out of
// the scope that made it.
class Timer {
 public:
  explicit Timer(Duration d) : Timer(Clock::now() + d) {}
  explicit Timer(TimePoint when);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  const Signal& signal() const { return *fired_; }
  bool Fired() const { return fired_->Fired(); }
  // The timer no longer fires (a signal that fired stays fired).
  void Stop();

 private:
  std::shared_ptr<Signal> fired_;
  std::weak_ptr<TimerBook> book_;
  TimerBook::Id id_ = 0;
};

// Waits until `d` has passed.
Task<void> Sleep(Duration d);

}  // namespace qm
