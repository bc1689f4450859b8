// One-shot timers on the monotonic clock, served by one process-wide thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/wait.h"

namespace qm {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

namespace timers {
// Runs `fn` on the timer thread at `when`. `fn` must be quick and must not
// call back into the timer functions. Returns an id for Cancel.
uint64_t Schedule(TimePoint when, std::function<void()> fn);
// Removes a timer that has not run yet; harmless after it ran.
void Cancel(uint64_t id);
}  // namespace timers

// A Signal that fires once `d` has passed; stopping it on destruction
// releases the timer on every way out of the scope that made it.
class Timer {
 public:
  explicit Timer(Duration d);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  const Signal& signal() const { return *signal_; }
  bool Fired() const { return signal_->Fired(); }
  void Stop();

 private:
  std::shared_ptr<Signal> signal_;
  uint64_t id_;
};

}  // namespace qm
