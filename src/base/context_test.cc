// Contexts: cancellation down the tree, deadlines, and a cancel from
// another thread, as tasks on one loop.
#include "base/context.h"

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

}  // namespace
}  // namespace qm
