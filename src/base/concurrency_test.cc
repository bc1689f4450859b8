// Contexts, signals, Select and bounded queues together.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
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
  Context root = Context::Background();
  Context timed = root.WithTimeout(20ms);
  Context child = timed.WithCancel();
  child.Wait();
  EXPECT_TRUE(timed.Err().Is(errDeadlineExceeded));
  EXPECT_TRUE(child.Err().Is(errDeadlineExceeded));
  child.Cancel();  // too late: the first cause stays
  EXPECT_TRUE(child.Err().Is(errDeadlineExceeded));
  // A later deadline than the parent's does not extend it.
  Context longer = timed.WithTimeout(1h);
  EXPECT_TRUE(longer.Done());
  EXPECT_FALSE(root.Done());
}

TEST(Context, CancelWakesAWaiterOnAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

TEST(Select, TakesTheFirstReadyCaseInOrder) {
  Signal a, b;
  b.Fire();
  EXPECT_EQ(Select({On(a), On(b)}), 1u);
  a.Fire();
  EXPECT_EQ(Select({On(a), On(b)}), 0u);
  EXPECT_FALSE(a.Fire());  // fires once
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

TEST(BoundedQueue, BlockedPushGivesUpWhenAStopFires) {
  BoundedQueue<int> q(1);
  q.TryPush(1);
  Context ctx = Context::Background().WithCancel();
  Signal other;
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  int item = 2;
  EXPECT_FALSE(q.Push(item, {&other, &ctx.done()}));
  t.join();
  EXPECT_EQ(q.Size(), 1u);
}

TEST(BoundedQueue, BlockedPushProceedsWhenRoomAppears) {
  BoundedQueue<int> q(1);
  q.TryPush(1);
  Signal never;
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(q.TryPop(), 1);
  });
  int item = 2;
  EXPECT_TRUE(q.Push(item, {&never}));
  t.join();
  EXPECT_EQ(q.TryPop(), 2);
}

TEST(BoundedQueue, PopEndsOnCloseAfterDraining) {
  BoundedQueue<int> q(4);
  q.TryPush(1);
  q.Close();
  EXPECT_FALSE(q.TryPush(2));
  EXPECT_EQ(q.Pop({}), 1);
  EXPECT_EQ(q.Pop({}), std::nullopt);
}

TEST(BoundedQueue, ManyProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(8);
  Signal never;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 1; i <= 1000; ++i) {
        int v = p * 1000 + i;
        ASSERT_TRUE(q.Push(v, {&never}));
      }
    });
  }
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([&] {
      while (auto v = q.Pop({})) sum += *v;
    });
  }
  for (auto& t : threads) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  long want = 0;
  for (int v = 1; v <= 4000; ++v) want += v;
  EXPECT_EQ(sum.load(), want);
}

// An item wakes one waiting consumer; a consumer that leaves on its stop
// instead must pass the item on, or the others sleep past it.
TEST(BoundedQueue, ConsumersThatStopNeverStrandAnItem) {
  for (int round = 0; round < 200; ++round) {
    BoundedQueue<int> q(64);
    std::vector<std::unique_ptr<Signal>> stops;
    for (int c = 0; c < 4; ++c) stops.push_back(std::make_unique<Signal>());
    std::atomic<int> taken{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < 4; ++c) {
      consumers.emplace_back([&, c] {
        while (q.Pop({stops[c].get()})) taken++;
      });
    }
    for (int i = 0; i < 20; ++i) {
      q.TryPush(i);
      if (i == 5) stops[0]->Fire();
      if (i == 10) stops[1]->Fire();
    }
    // The two remaining consumers take everything without further pushes.
    for (int spin = 0; spin < 5000 && taken.load() < 20; ++spin) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(taken.load(), 20) << "round " << round;
    q.Close();
    for (auto& t : consumers) t.join();
    if (taken.load() != 20) break;
  }
}

TEST(WaitCounter, ZeroCaseFiresWhenTheCountReturnsToZero) {
  WaitCounter n;
  n.Add(2);
  std::thread t([&] {
    n.Add(-1);
    std::this_thread::sleep_for(5ms);
    n.Add(-1);
  });
  Select({n.Zero()});
  EXPECT_EQ(n.Value(), 0);
  t.join();
}

TEST(BoundedQueue, EveryItemWakesAConsumerThatTakesIt) {
  // Consumers that take one item each and then stay away, as the relay's
  // workers do with a call that runs long: an item pushed while one of them
  // is leaving its wait with an earlier item must still reach another.
  constexpr int kConsumers = 4;
  for (int round = 0; round < 500; ++round) {
    BoundedQueue<int> q(32);
    std::atomic<int> taken{0};
    Signal stop;
    std::vector<std::thread> consumers;
    for (int i = 0; i < kConsumers; ++i) {
      consumers.emplace_back([&] {
        if (q.Pop({&stop})) taken.fetch_add(1);
      });
    }
    for (int i = 0; i < kConsumers; ++i) {
      ASSERT_TRUE(q.TryPush(i));
      std::this_thread::yield();
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (taken.load() < kConsumers && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    int got = taken.load();
    size_t left = q.Size();
    stop.Fire();
    for (auto& t : consumers) t.join();
    ASSERT_EQ(got, kConsumers) << "round " << round << ": " << left << " items left unclaimed";
  }
}

}  // namespace
}  // namespace qm
