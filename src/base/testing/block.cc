/*
 * Parks the calling thread on a condition variable that the signal's wake notifies.
 */
#include "base/testing/block.h"

#include <condition_variable>
#include <mutex>

namespace qm::testing {
namespace {

class Blocker : public Waiter {
 public:
  void Wake() override {
    // Taking the lock keeps a wake from falling between the waiter's check of Fired and its sleep.
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
  bool WaitUntil(const Signal& s, TimePoint deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return s.Fired(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

}  // namespace

bool BlockUntil(const Signal& s, Duration limit) {
  Blocker b;
  s.Attach(&b);
  bool fired = b.WaitUntil(s, Clock::now() + limit);
  s.Detach(&b);
  return fired;
}

}  // namespace qm::testing
