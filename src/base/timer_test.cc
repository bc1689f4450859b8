/*
 * Runs timers on a real loop and checks their firing order and that stopping one keeps it from
 * firing.
 */
#include "base/timer.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(Timer, TimersFireInTheOrderTheyAreDueWhateverTheOrderMade) {
  Loop loop;
  loop.Run([]() -> Task<void> {
    std::vector<int> order;
    std::vector<std::unique_ptr<OnFire>> watches;
    std::vector<std::unique_ptr<Timer>> timers;
    TimePoint now = Clock::now();
    // Due after 60, 20 and 40 ms, so creation order differs from the expected 1, 2, 3.
    for (int i : {3, 1, 2}) {
      timers.push_back(std::make_unique<Timer>(now + i * 20ms));
      watches.push_back(std::make_unique<OnFire>(timers.back()->signal(), [&order, i] { order.push_back(i); }));
    }
    Timer far(60s);
    co_await timers[0]->signal().Wait();  // the last one due
    co_await Sleep(1ms);                  // its watch runs
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(far.Fired());
  }());
}

TEST(Timer, AStoppedTimerNeverFires) {
  Loop loop;
  loop.Run([]() -> Task<void> {
    Timer stopped(10ms);
    stopped.Stop();
    // Waits well past the 10 ms due time, so a timer still booked would have fired.
    co_await Sleep(40ms);
    EXPECT_FALSE(stopped.Fired());
  }());
}

}  // namespace
}  // namespace qm
