#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qm {
namespace {

struct Shared {
  Mutex mu;
  std::condition_variable cv;
  int value GUARDED_BY(mu) = 0;
};

// Waiting lets go of the lock: the other thread can only set the value and
// notify because it gets the lock while the waiter waits. The waiter holds
// the lock again when it returns, so the other thread's next write, made
// once the waiter is back, waits for it (the pause gives a lock not held the
// time to be taken).
TEST(Mutex, WaitLetsGoOfTheLockAndTakesItAgain) {
  Shared s;
  std::atomic<bool> back{false};
  MutexLock lock(&s.mu);
  std::thread other([&s, &back] {
    {
      MutexLock l(&s.mu);
      s.value = 1;
      s.cv.notify_one();
    }
    while (!back.load()) std::this_thread::yield();
    MutexLock l(&s.mu);
    s.value = 2;
  });
  while (s.value == 0) s.mu.Wait(s.cv);
  back.store(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s.value, 1);
  lock.Unlock();
  other.join();
  lock.Lock();
  EXPECT_EQ(s.value, 2);
}

// Between Unlock and Lock another thread gets the lock; the scoped lock then
// holds it again until it goes.
TEST(MutexLock, UnlockLetsOthersInUntilLock) {
  Shared s;
  MutexLock lock(&s.mu);
  s.value = 1;
  lock.Unlock();
  std::thread([&s] {
    MutexLock l(&s.mu);
    s.value *= 2;
  }).join();
  lock.Lock();
  EXPECT_EQ(s.value, 2);
}

// A scoped lock let go of before it ends does not let go again (the thread
// sanitizer build reports a second unlock): the mutex can be taken
// afterwards, from this thread and from another.
TEST(MutexLock, EndsWithoutUnlockingTwice) {
  Shared s;
  {
    MutexLock lock(&s.mu);
    lock.Unlock();
  }
  {
    MutexLock again(&s.mu);
    s.value = 1;
  }
  std::thread([&s] {
    MutexLock l(&s.mu);
    s.value += 1;
  }).join();
  MutexLock l(&s.mu);
  EXPECT_EQ(s.value, 2);
}

}  // namespace
}  // namespace qm
