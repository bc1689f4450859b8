// A duty a thread takes on for one stretch of work that may be held up: if
// the work is still going once a set time has passed, the duty runs, once,
// on that thread, at its next wait (every Select and the HTTP exchange's
// poll look) or at a call to HandOver::Now. The relay's reader uses it to
// pass the reading of standard input on when a call it runs itself is slow,
// without waking any other thread when the call is quick.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "base/timer.h"

namespace qm {

class HandOver {
 public:
  // Arms the duty for the calling thread, which must have none armed.
  // `duty` must not block; it returns whether it did its work, and it is
  // not tried again either way.
  HandOver(Duration after, std::function<bool()> duty);
  // Disarms it; the duty no longer runs.
  ~HandOver();
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

  // Whether the duty ran and did its work.
  bool Done() const { return done_; }

  // When the calling thread's duty falls due; nothing when it has none left.
  static std::optional<TimePoint> DueAt();
  // Runs the calling thread's duty if it is due.
  static void RunIfDue();
  // Runs the calling thread's duty at once, due or not: the thread is about
  // to be held up where no wait looks (a lock held across exchanges, long
  // work on the disk).
  static void Now();

 private:
  void run();

  TimePoint due_;
  std::function<bool()> duty_;
  bool tried_ = false;
  bool done_ = false;
};

// Locks `mu`; when another thread holds it, first runs the calling thread's
// duty, since a lock that is held across exchanges can hold this thread up
// for as long.
template <class Mutex>
std::unique_lock<Mutex> LockHandingOver(Mutex& mu) {
  std::unique_lock<Mutex> lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    HandOver::Now();
    lock.lock();
  }
  return lock;
}

}  // namespace qm
