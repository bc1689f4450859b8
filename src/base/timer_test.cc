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
  Timer stopped(10ms);
  stopped.Stop();
  Timer after(50ms);
  ASSERT_TRUE(FiresWithin(after.signal(), 10s));
  EXPECT_FALSE(stopped.Fired());
}

}  // namespace
}  // namespace qm
