#include "base/timer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

// Waits for `s` with a generous way out, so a timer that never fires fails
// the test instead of hanging it.
bool FiresWithin(const Signal& s, Duration limit) {
  Timer guard(limit);
  Select({On(s), On(guard.signal())});
  return s.Fired();
}

TEST(Timer, ATimerDueBeforeThoseWaitingWakesTheThread) {
  Timer far(60s);
  Timer near(30ms);
  EXPECT_TRUE(FiresWithin(near.signal(), 10s));
  EXPECT_FALSE(far.Fired());
}

TEST(Timer, TimersRunInTheOrderTheyAreDue) {
  std::mutex mu;
  std::vector<int> order;
  Signal last;
  TimePoint now = Clock::now();
  for (int i : {3, 1, 2}) {
    timers::Schedule(now + i * 40ms, [&, i] {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
      if (order.size() == 3) last.Fire();
    });
  }
  ASSERT_TRUE(FiresWithin(last, 10s));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(Timer, ATimerDueAfterACancelledOneStillFires) {
  // The thread sleeps towards the cancelled timer and is not told of the
  // later one: it must find it when it looks again.
  uint64_t early = timers::Schedule(Clock::now() + 30ms, [] {});
  timers::Cancel(early);
  Timer later(60ms);
  EXPECT_TRUE(FiresWithin(later.signal(), 10s));
}

TEST(Timer, AStoppedTimerNeverFires) {
  // Only a stop that returned before the timer was due says anything: on a
  // slow machine it may come later, and the round is tried again with a
  // longer time.
  for (Duration d = 10ms; d <= 10s; d *= 4) {
    TimePoint made = Clock::now();
    Timer stopped(d);
    stopped.Stop();
    if (Clock::now() - made >= d) continue;
    Timer after(d + 40ms);
    ASSERT_TRUE(FiresWithin(after.signal(), 20s));
    EXPECT_FALSE(stopped.Fired());
    return;
  }
  FAIL() << "no timer could be stopped before it was due";
}

}  // namespace
}  // namespace qm
