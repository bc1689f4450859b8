// Bounded queues, as tasks on one loop and fed from other threads.
#include "base/queue.h"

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

}  // namespace
}  // namespace qm
