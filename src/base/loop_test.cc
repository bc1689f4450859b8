// The loop: what it does with tasks left waiting, and with blocking calls
// made on its thread.
#include "base/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/pool.h"
#include "base/testing/co_assert.h"
#include "base/wait.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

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
