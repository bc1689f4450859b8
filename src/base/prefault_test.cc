#include "base/prefault.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qm {
namespace {

using std::chrono_literals::operator""ms;

// Records each range it is asked to back, and can hold the thread inside a
// step until released.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<size_t, size_t>> ranges;  // offset, length
  std::atomic<bool> hold{false};
  std::atomic<bool> inside{false};
  bool answer = true;

  Prefault::Backer Backer(char* base) {
    return [this, base](char* data, size_t n) {
      inside = true;
      while (hold) std::this_thread::sleep_for(1ms);
      inside = false;
      std::lock_guard<std::mutex> lock(mu);
      ranges.emplace_back(static_cast<size_t>(data - base), n);
      return answer;
    };
  }
  std::vector<std::pair<size_t, size_t>> Ranges() {
    std::lock_guard<std::mutex> lock(mu);
    return ranges;
  }
  size_t End() {
    std::vector<std::pair<size_t, size_t>> r = Ranges();
    return r.empty() ? 0 : r.back().first + r.back().second;
  }
};

void WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
}

// The work runs in order, in steps, never more than `ahead` past what is
// filled, skips what the filler already passed, and covers the buffer once
// the filler gets near its end.
TEST(Prefault, StaysAheadOfTheFillerByNoMoreThanItsWindow) {
  constexpr size_t kSize = 40 * Prefault::kStep + 123, kAhead = 5 * Prefault::kStep;
  // Never touched: the recorder backs nothing.
  std::unique_ptr<char[]> memory(new char[kSize]);
  char* buffer = memory.get();
  Recorder rec;
  {
    Prefault prefault(buffer, kSize, kAhead, rec.Backer(buffer));
    WaitFor([&] { return rec.End() == kAhead; });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rec.End(), kAhead) << "went past the window before anything was filled";
    prefault.Filled(12 * Prefault::kStep + 7);  // the filler overtook it
    WaitFor([&] { return rec.End() == 17 * Prefault::kStep + 7; });
    EXPECT_EQ(rec.End(), 17 * Prefault::kStep + 7);
    prefault.Filled(kSize - 1);
    WaitFor([&] { return rec.End() == kSize; });
  }
  std::vector<std::pair<size_t, size_t>> ranges = rec.Ranges();
  ASSERT_FALSE(ranges.empty());
  EXPECT_EQ(ranges.back().first + ranges.back().second, kSize);
  size_t at = 0;
  for (auto [offset, length] : ranges) {
    EXPECT_GE(offset, at);
    EXPECT_GT(length, 0u);
    EXPECT_LE(length, Prefault::kStep);
    at = offset + length;
  }
  EXPECT_EQ(ranges[5].first, 12 * Prefault::kStep + 7) << "did not skip what the filler passed";
}

// A filler that moves on in small pieces wakes the thread once per whole
// step, not once per piece.
TEST(Prefault, WorksInWholeStepsWhileTheFillerCreepsOn) {
  constexpr size_t kSize = 12 * Prefault::kStep, kAhead = 2 * Prefault::kStep, kPiece = 64 * 1024;
  std::unique_ptr<char[]> memory(new char[kSize]);
  char* buffer = memory.get();
  Recorder rec;
  {
    Prefault prefault(buffer, kSize, kAhead, rec.Backer(buffer));
    WaitFor([&] { return rec.End() == kAhead; });
    for (size_t filled = kPiece; filled <= 8 * Prefault::kStep; filled += kPiece) {
      prefault.Filled(filled);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    WaitFor([&] { return rec.End() == 10 * Prefault::kStep; });
  }
  std::vector<std::pair<size_t, size_t>> ranges = rec.Ranges();
  ASSERT_EQ(ranges.size(), 10u);
  for (size_t k = 0; k < ranges.size(); ++k) {
    EXPECT_EQ(ranges[k], std::make_pair(k * Prefault::kStep, Prefault::kStep)) << "step " << k;
  }
}

// Ending it while a step runs waits for that step and no more; a system
// that cannot back pages ends the work at once.
TEST(Prefault, EndsAfterItsStepOrWhenTheSystemCannot) {
  std::unique_ptr<char[]> memory(new char[100 * Prefault::kStep]);
  char* buffer = memory.get();
  Recorder rec;
  rec.hold = true;
  std::atomic<bool> ended{false};
  std::thread ender;
  {
    auto prefault = std::make_unique<Prefault>(buffer, 100 * Prefault::kStep, 100 * Prefault::kStep, rec.Backer(buffer));
    WaitFor([&] { return rec.inside.load(); });
    ASSERT_TRUE(rec.inside);
    ender = std::thread([&] {
      prefault.reset();
      ended = true;
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(ended) << "returned while the other thread was still in a step";
    rec.hold = false;
    ender.join();
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(rec.Ranges().size(), 1u);

  Recorder refused;
  refused.answer = false;
  {
    Prefault prefault(buffer, 100 * Prefault::kStep, 100 * Prefault::kStep, refused.Backer(buffer));
    WaitFor([&] { return !refused.Ranges().empty(); });
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(refused.Ranges().size(), 1u);
}

}  // namespace
}  // namespace qm
