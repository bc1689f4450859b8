// Signals, Select and wait counters, as tasks on one loop.
#include "base/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/pool.h"
#include "base/queue.h"
#include "base/task_mutex.h"
#include "base/testing/co_assert.h"
#include "base/timer.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(Select, TakesTheFirstReadyCaseInOrder) {
  Loop loop;
  loop.Run([]() -> Task<void> {
    Signal a, b;
    b.Fire();
    EXPECT_EQ(co_await Select(On(a), On(b)), 1u);
    a.Fire();
    EXPECT_EQ(co_await Select(On(a), On(b)), 0u);
    EXPECT_FALSE(a.Fire());  // fires once
  }());
}

// Every kind of wait gives up when the stop it was given fires, and leaves
// what it waited for as it was.

TEST(Waits, EveryKindOfWaitEndsOnItsStop) {
  Loop loop;
  loop.Run([]() -> Task<void> {
    Context ctx = Context::Background().WithCancel();
    Signal never;
    BoundedQueue<int> full(1);
    full.TryPush(1);
    BoundedQueue<int> empty(1);
    TaskMutex mu;
    CO_ASSERT_TRUE(mu.TryLock());
    Timer stop(20ms);
    OnFire cancel(stop.signal(), [ctx] { ctx.Cancel(); });

    int item = 2;
    EXPECT_FALSE(co_await full.Push(item, never, ctx.done()));
    EXPECT_EQ(item, 2);
    EXPECT_EQ(full.Size(), 1u);
    EXPECT_EQ(co_await empty.Pop(ctx.done()), std::nullopt);
    EXPECT_EQ(empty.Takers(), 0u);
    EXPECT_FALSE(co_await mu.Lock(ctx.done()));
    EXPECT_EQ(co_await Select(On(never), On(ctx.done())), 1u);
    Timer late(1h);
    EXPECT_EQ(co_await Select(On(late.signal()), On(ctx.done())), 1u);
    auto job = Job<int>::Start(Lane::stream, [] {
      std::this_thread::sleep_for(50ms);
      return 7;
    });
    EXPECT_EQ(co_await Select(On(job->done()), On(ctx.done())), 1u);
    // The job finishes on its own, its result unread by the one that left.
    co_await job->done().Wait();
    EXPECT_EQ(job->result(), 7);
  }());
}

TEST(WaitCounter, ZeroCaseFiresWhenTheCountReturnsToZero) {
  Loop loop;
  WaitCounter n;
  n.Add(2);
  std::thread t([&] {
    n.Add(-1);
    std::this_thread::sleep_for(5ms);
    n.Add(-1);
  });
  loop.Run([&]() -> Task<void> { co_await Select(n.Zero()); }());
  EXPECT_EQ(n.Value(), 0);
  t.join();
}


}  // namespace
}  // namespace qm
