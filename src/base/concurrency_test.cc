// Contexts, signals, Select, bounded queues, the task mutex and the pool,
// as tasks on one loop.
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
#include "base/wait.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsDescendantsButNotAncestors) {
  Context root = Context::Background();
  Context mid = root.WithCancel();
  Context leaf = mid.WithCancel();
  mid.Cancel();
  EXPECT_TRUE(leaf.Done());
  EXPECT_TRUE(leaf.Err().Is(errCanceled));
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(root.Err());
  // A child of an ended context is born ended.
  EXPECT_TRUE(mid.WithCancel().Done());
}

TEST(Context, DeadlineEndsWithItsOwnCauseAndKeepsTheFirst) {
  Loop loop;
  loop.Run([]() -> Task<void> {
    Context root = Context::Background();
    Context timed = root.WithTimeout(20ms);
    Context child = timed.WithCancel();
    co_await child.Wait();
    EXPECT_TRUE(timed.Err().Is(errDeadlineExceeded));
    EXPECT_TRUE(child.Err().Is(errDeadlineExceeded));
    child.Cancel();  // too late: the first cause stays
    EXPECT_TRUE(child.Err().Is(errDeadlineExceeded));
    // A later deadline than the parent's does not extend it.
    EXPECT_TRUE(timed.WithTimeout(1h).Done());
    EXPECT_FALSE(root.Done());
  }());
}

// A wait released from another thread: the wake-up is posted to the loop.
TEST(Context, CancelFromAnotherThreadWakesAWaitingTask) {
  Loop loop;
  Context ctx = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  loop.Run(ctx.Wait());
  EXPECT_TRUE(ctx.Done());
  t.join();
}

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

TEST(BoundedQueue, TryPushRefusesWhenFullAndLeavesTheItem) {
  BoundedQueue<std::string> q(1);
  std::string first = "one", second = "two";
  EXPECT_TRUE(q.TryPush(first));
  EXPECT_FALSE(q.TryPush(second));
  EXPECT_EQ(second, "two");
  EXPECT_EQ(q.TryPop(), "one");
  EXPECT_EQ(q.TryPop(), std::nullopt);
}

// A worker that takes one item, as a task of its own. (A coroutine lambda
// that captures would lose its captures once the spawning expression ends:
// spawned tasks take what they use as parameters.)
Task<void> TakeOne(BoundedQueue<int>* q, const Signal* stop, std::vector<int>* got, WaitCounter* running) {
  if (std::optional<int> v = co_await q->Pop(*stop)) got->push_back(*v);
  running->Add(-1);
}

// Items put while tasks wait in Pop go to them and take no place: 4 idle
// takers in front of 32 places admit 36 at once, and refuse the 37th.
TEST(BoundedQueue, IdleTakersAreHandedItemsWithoutUsingPlaces) {
  Loop loop;
  loop.Run([]() -> Task<void> {
    BoundedQueue<int> q(32);
    Signal stop;
    std::vector<int> got;
    WaitCounter running;
    for (int w = 0; w < 4; ++w) {
      running.Add(1);
      Spawn(TakeOne(&q, &stop, &got, &running));
    }
    co_await Sleep(1ms);  // the four take their places as takers
    CO_ASSERT_EQ(q.Takers(), 4u);
    int admitted = 0;
    for (int i = 0; i < 40; ++i) admitted += q.TryPush(i) ? 1 : 0;
    EXPECT_EQ(admitted, 36);
    EXPECT_EQ(q.Size(), 32u);
    co_await Select(running.Zero());
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(q.TryPop(), 4);
  }());
}

Task<void> PopLater(BoundedQueue<int>* q) {
  co_await Sleep(5ms);
  EXPECT_EQ(q->TryPop(), 1);
}

TEST(BoundedQueue, WaitingPushGoesOnWhenRoomAppearsAndPopEndsOnClose) {
  Loop loop;
  loop.Run([]() -> Task<void> {
    BoundedQueue<int> q(1);
    q.TryPush(1);
    Signal never;
    Spawn(PopLater(&q));
    int item = 2;
    EXPECT_TRUE(co_await q.Push(item, never));
    q.Close();
    EXPECT_FALSE(q.TryPush(3));
    EXPECT_EQ(co_await q.Pop(), 2);
    EXPECT_EQ(co_await q.Pop(), std::nullopt);
  }());
}

// Takes items until `stop` fires; fires `quit` after the 100th item taken
// by anyone.
Task<void> Consume(BoundedQueue<int>* q, Signal* stop, Signal* quit, std::atomic<long>* sum, std::atomic<int>* taken,
                   WaitCounter* left) {
  while (std::optional<int> v = co_await q->Pop(*stop)) {
    *sum += *v;
    if (++*taken >= 100 && quit) quit->Fire();
  }
  left->Add(-1);
}

// Producers on other threads, consumers as tasks: nothing is lost, and a
// consumer that leaves on its stop never strands an item.
TEST(BoundedQueue, ProducersOnOtherThreadsAndStoppingConsumersLoseNothing) {
  Loop loop;
  BoundedQueue<int> q(8);
  std::vector<std::unique_ptr<Signal>> stops;
  for (int c = 0; c < 3; ++c) stops.push_back(std::make_unique<Signal>());
  std::atomic<long> sum{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 1; i <= 500; ++i) {
        int v = p * 500 + i;
        while (!q.TryPush(v)) std::this_thread::yield();
      }
    });
  }
  loop.Run([&]() -> Task<void> {
    WaitCounter left;
    for (int c = 0; c < 3; ++c) {
      left.Add(1);
      Spawn(Consume(&q, stops[c].get(), c == 0 ? stops[0].get() : nullptr, &sum, &taken, &left));
    }
    while (taken.load() < 1500) co_await Sleep(1ms);
    q.Close();
    co_await Select(left.Zero());
  }());
  for (auto& t : producers) t.join();
  long want = 0;
  for (int v = 1; v <= 1500; ++v) want += v;
  EXPECT_EQ(sum.load(), want);
}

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
TEST(Pool, ASlowJobLeavesTheLoopAndTheStreamLaneFree) {
  Loop loop;
  loop.Run([]() -> Task<void> {
    auto gate = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::shared_ptr<Job<int>>> stuck;
    for (int i = 0; i < kDiskThreads + 2; ++i) {
      stuck.push_back(Job<int>::Start(Lane::disk, [gate] {
        while (!gate->load()) std::this_thread::sleep_for(1ms);
        return 1;
      }));
    }
    TimePoint start = Clock::now();
    co_await Sleep(5ms);
    EXPECT_LT(Clock::now() - start, 5s);
    auto answer = [] { return 42; };
    int got = co_await Blocking(Lane::stream, answer);
    EXPECT_EQ(got, 42);
    gate->store(true);
    for (auto& j : stuck) co_await j->done().Wait();
  }());
}

Task<void> WaitForever(std::shared_ptr<int> held, const Signal* never) {
  co_await never->Wait();
  ADD_FAILURE() << "a dropped task ran";
}

// A loop torn down with tasks still waiting destroys them: what they hold
// is released, and none of them runs again.
TEST(Loop, DestroyingItDropsTheTasksStillWaiting) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  Signal never;
  {
    Loop loop;
    loop.Run([&]() -> Task<void> {
      Spawn(WaitForever(std::move(held), &never));
      co_return;
    }());
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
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

#ifdef QM_LOOP_CHECKS
TEST(LoopDeathTest, ABlockingCallOnTheLoopThreadAborts) {
  EXPECT_DEATH(
      {
        Loop loop;
        loop.Run([]() -> Task<void> {
          AssertMayBlock("a blocking read");
          co_return;
        }());
      },
      "would block the event loop");
}
#endif

}  // namespace
}  // namespace qm
