/*
 * Checks when a duty runs and how often, using real threads and short sleeps. Waits on signals and
 * timers give the duty its chance to run, and counters captured by reference show whether it did.
 * The long due times leave only an explicit call or a contended lock to set it off.
 */
#include "base/hand_over.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qm {
namespace {

using namespace std::chrono_literals;

// Fires `s` from another thread after `d`.
std::thread FireLater(Signal& s, Duration d) {
  return std::thread([&s, d] {
    std::this_thread::sleep_for(d);
    s.Fire();
  });
}

TEST(HandOver, RunsOnceOnItsThreadWhileAWaitOutlastsItsTime) {
  Signal later;
  // The signal fires after 200ms and the duty is due after 5ms, so it has to run in the middle of
  // the wait.
  std::thread firer = FireLater(later, 200ms);
  std::thread::id ran_on;
  bool ran_before_the_wait_ended = false;
  int runs = 0;
  {
    HandOver duty(5ms, [&] {
      ++runs;
      ran_on = std::this_thread::get_id();
      ran_before_the_wait_ended = !later.Fired();
      return true;
    });
    later.Wait();
    Signal again;
    Timer t(20ms);
    // Nothing fires again, so the timer ends this second wait; runs must still be 1 afterwards.
    Select({On(again), On(t.signal())});
    EXPECT_TRUE(duty.Done());
  }
  firer.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(ran_before_the_wait_ended);
}

TEST(HandOver, NeverRunsForQuickWorkOrOnceDisarmed) {
  int runs = 0;
  {
    HandOver duty(1s, [&] { return ++runs > 0; });
    Signal ready;
    ready.Fire();
    Select({On(ready)});  // ready at once: no wait at all
    Signal soon;
    std::thread firer = FireLater(soon, 5ms);
    soon.Wait();  // a wait that ends before the duty is due
    firer.join();
    EXPECT_FALSE(duty.Done());
  }
  EXPECT_FALSE(HandOver::DueAt().has_value());
  Timer t(30ms);
  t.signal().Wait();
  HandOver::Now();
  HandOver::RunIfDue();
  {
    // Disarmed at once; the 10ms wait below then passes the time at which it would have been due.
    HandOver duty(1ms, [&] { return ++runs > 0; });
  }
  Timer t2(10ms);
  t2.signal().Wait();
  EXPECT_EQ(runs, 0);
}

TEST(HandOver, ADutyThatFailsIsNotTriedAgain) {
  int runs = 0;
  HandOver duty(0ms, [&] {
    ++runs;
    return false;
  });
  // Due from the start, so this is the one try. The wait and Now below must leave it alone.
  HandOver::RunIfDue();
  Timer t(10ms);
  t.signal().Wait();
  HandOver::Now();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(duty.Done());
  EXPECT_FALSE(HandOver::DueAt().has_value());
}

TEST(HandOver, NowAndAContendedLockRunItBeforeItIsDue) {
  {
    int runs = 0;
    HandOver duty(1h, [&] { return ++runs > 0; });
    HandOver::Now();
    EXPECT_TRUE(duty.Done());
    EXPECT_EQ(runs, 1);
  }
  std::mutex mu;
  {
    int runs = 0;
    HandOver duty(1h, [&] { return ++runs > 0; });
    { auto lock = LockHandingOver(mu); }  // free: taken without it
    EXPECT_EQ(runs, 0);
  }
  std::atomic<bool> ran{false};
  // Locked before the thread starts, so its first attempt at the lock has to fail.
  std::unique_lock<std::mutex> held(mu);
  std::thread locker([&] {
    HandOver duty(1h, [&] {
      ran = true;
      return true;
    });
    auto lock = LockHandingOver(mu);  // held by the test: the duty runs first
  });
  // Bounds the polling, so a duty that does not run gives a failed check instead of a hang.
  TimePoint give_up = Clock::now() + 5s;
  while (!ran && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(ran) << "the duty did not run while the lock was held";
  // Must come before join, since the other thread is blocked until it gets the lock.
  held.unlock();
  locker.join();
}

}  // namespace
}  // namespace qm
