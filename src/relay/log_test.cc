#include "relay/log.h"

#include <gtest/gtest.h>

#include "base/testing/fake_streams.h"

namespace qm::relay {
namespace {

using namespace std::chrono_literals;

TEST(CleanLine, BlanksControlsReplacesBadBytesAndCutsOnARuneBoundary) {
  EXPECT_EQ(cleanLine("a\nb\tc\x7f" "d\xC2\x85" "e"), "a b c d e");
  EXPECT_EQ(cleanLine("x\xFFy"), "x\xEF\xBF\xBDy");
  std::string long_ascii(600, 'a');
  EXPECT_EQ(cleanLine(long_ascii), std::string(512, 'a'));
  // A two-byte character straddling byte 512 goes entirely.
  std::string straddle = std::string(511, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(cleanLine(straddle), std::string(511, 'a'));
}

TEST(Logger, WritesPrefixedCleanLinesAndNothingAfterClose) {
  auto err = std::make_shared<testing::RecordingWriter>();
  Logger log(err);
  log.printf("tier %s with %d and %v", "full", 3, Error::New("boom\nagain"));
  log.close(Context::Background().WithTimeout(5s));
  log.printf("late");
  EXPECT_EQ(err->Text(), "quorbit-mcp: tier full with 3 and boom again\n");
  EXPECT_EQ(log.dropped(), 0);
}

TEST(Logger, ABlockedStreamDropsWhatDoesNotFitAndReportsTheCount) {
  auto err = std::make_shared<testing::RecordingWriter>();
  err->Hold();
  Logger log(err);
  log.line("first");
  // Wait until the writer holds the first line, so the queue is empty.
  for (int i = 0; i < 500 && !err->Holding(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(err->Holding());
  for (int i = 0; i < 100; ++i) log.line("n" + std::to_string(i));
  EXPECT_EQ(log.dropped(), 100 - static_cast<int64_t>(kLogQueue));
  err->Release();
  log.close(Context::Background().WithTimeout(5s));
  std::vector<std::string> lines = err->Lines();
  ASSERT_EQ(lines.size(), 1 + kLogQueue + 1);
  EXPECT_EQ(lines.front(), "quorbit-mcp: first");
  EXPECT_EQ(lines[kLogQueue], "quorbit-mcp: n63");
  EXPECT_EQ(lines.back(), "quorbit-mcp: 36 log lines were dropped");
}

TEST(Logger, CloseGivesUpWhenItsContextEnds) {
  auto err = std::make_shared<testing::RecordingWriter>();
  err->Hold();
  Logger log(err);
  log.line("stuck");
  Context ctx = Context::Background().WithTimeout(20ms);
  log.close(ctx);
  EXPECT_TRUE(ctx.Done());
  err->Release();
}

TEST(Logger, WithoutAStreamLinesAreAcceptedAndDiscarded) {
  Logger log(nullptr);
  log.line("nowhere");
  log.close(Context::Background().WithTimeout(5s));
  EXPECT_EQ(log.dropped(), 0);
}

}  // namespace
}  // namespace qm::relay
