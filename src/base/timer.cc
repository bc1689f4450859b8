#include "base/timer.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace qm {
namespace {

class TimerThread {
 public:
  TimerThread() { std::thread([this] { Loop(); }).detach(); }

  uint64_t Schedule(TimePoint when, std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t id = ++last_id_;
    pending_.emplace(std::make_pair(when, id), std::move(fn));
    when_of_.emplace(id, when);
    // The thread looks at the timers again by `wake_at_` anyway; waking it
    // for each later one would cost a thread switch per exchange, whose
    // deadline is far off and almost always cancelled.
    if (when < wake_at_) {
      wake_at_ = when;
      cv_.notify_one();
    }
    return id;
  }

  void Cancel(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = when_of_.find(id);
    if (it == when_of_.end()) return;
    pending_.erase(std::make_pair(it->second, id));
    when_of_.erase(it);
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        wake_at_ = TimePoint::max();
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      TimePoint when = first->first.first;
      if (Clock::now() < when) {
        // A cancelled timer may have been due earlier: keep to the earlier
        // wake-up, when the timers are looked at again.
        wake_at_ = std::min(wake_at_, when);
        cv_.wait_until(lock, wake_at_);
        if (Clock::now() >= wake_at_) wake_at_ = TimePoint::max();
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      when_of_.erase(first->first.second);
      pending_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> pending_;
  std::unordered_map<uint64_t, TimePoint> when_of_;
  uint64_t last_id_ = 0;
  // When the thread will look at the timers next, at the latest; guarded
  // by mu_.
  TimePoint wake_at_ = TimePoint::max();
};

// Never destroyed: detached tasks may still use timers while the process exits.
TimerThread& Thread() {
  static TimerThread* thread = new TimerThread();
  return *thread;
}

}  // namespace

namespace timers {
uint64_t Schedule(TimePoint when, std::function<void()> fn) {
  return Thread().Schedule(when, std::move(fn));
}
void Cancel(uint64_t id) { Thread().Cancel(id); }
}  // namespace timers

Timer::Timer(Duration d) : signal_(std::make_shared<Signal>()) {
  std::weak_ptr<Signal> weak = signal_;
  id_ = timers::Schedule(Clock::now() + d, [weak] {
    if (auto s = weak.lock()) s->Fire();
  });
}

Timer::~Timer() { Stop(); }

void Timer::Stop() { timers::Cancel(id_); }

}  // namespace qm
