// The task mutex, held across waits.
#include "base/task_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/co_assert.h"
#include "base/timer.h"
#include "base/wait.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

Task<void> HoldInTurn(TaskMutex* mu, int i, std::vector<int>* order, WaitCounter* done) {
  EXPECT_TRUE(co_await mu->Lock());
  TaskLock held(*mu);
  order->push_back(i);
  co_await Sleep(2ms);  // held across a wait
  order->push_back(i);
  done->Add(-1);
}

TEST(TaskMutex, WaitersTakeItInTurn) {
  Loop loop;
  loop.Run([]() -> Task<void> {
    TaskMutex mu;
    std::vector<int> order;
    WaitCounter done;
    for (int i = 0; i < 3; ++i) {
      done.Add(1);
      Spawn(HoldInTurn(&mu, i, &order, &done));
    }
    co_await Select(done.Zero());
    EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2}));
  }());
}

// Blocking work on the pool leaves the loop free: a slow job does not hold
// up a timer, and disk work never takes every thread.

}  // namespace
}  // namespace qm
