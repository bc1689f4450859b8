// The blocking pool, seen from the loop.
#include "base/pool.h"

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

TEST(Pool, ASlowJobLeavesTheLoopAndTheStreamLaneFree) {
  Loop loop;
  loop.Run([]() -> Task<void> {
    auto gate = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::shared_ptr<Job<int>>> stuck;
    // Four jobs: two take both disk places and spin on the gate, two stay queued, which leaves one
    // of the three pool threads for the stream lane.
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
    // The gate must open before these waits, or they would never end; the two queued jobs start
    // only as the first two give up their places.
    gate->store(true);
    for (auto& j : stuck) co_await j->done().Wait();
  }());
}

}  // namespace
}  // namespace qm
