// One-shot timers on the monotonic clock, kept by the event loop.
#pragma once

#include <chrono>
#include <memory>

#include "base/wait.h"

namespace qm {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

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

  const Signal& signal() const;
  bool Fired() const { return signal().Fired(); }
  // The timer no longer fires (a signal that fired stays fired).
  void Stop();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Waits until `d` has passed.
Task<void> Sleep(Duration d);

}  // namespace qm
