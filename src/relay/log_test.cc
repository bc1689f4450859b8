/*
 * Tests the log by running small coroutines on a Loop against a RecordingWriter that can hold its
 * writes. Each coroutine that drives a log spawns run() before it queues lines and closes the log,
 * because closing waits for that task. The recorded text is checked after the loop has returned.
 */
#include "relay/log.h"

#include <gtest/gtest.h>

#include "base/testing/co_assert.h"
#include "base/testing/fake_streams.h"
#include "base/timer.h"

namespace qm::relay {
namespace {

using namespace std::chrono_literals;

TEST(CleanLine, BlanksControlsReplacesBadBytesAndCutsOnARuneBoundary) {
  // The literals are split because a hex escape would swallow the d or e that follows. The bytes
  // C2 85 are one control character and give one blank.
  EXPECT_EQ(cleanLine("a\nb\tc\x7f" "d\xC2\x85" "e"), "a b c d e");
  EXPECT_EQ(cleanLine("x\xFFy"), "x\xEF\xBF\xBDy");
  std::string long_ascii(600, 'a');
  EXPECT_EQ(cleanLine(long_ascii), std::string(512, 'a'));
  // A two-byte character straddling byte 512 goes entirely.
  std::string straddle = std::string(511, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(cleanLine(straddle), std::string(511, 'a'));
}

// Closes the log, giving its writer up to `limit` to write what is queued.
Task<void> Closing(std::shared_ptr<Logger> log, Duration limit) {
  co_await log->close(Context::Background().WithTimeout(limit));
}

Task<void> WriteThenClose(std::shared_ptr<Logger> log) {
  Spawn(log->run());
  // The newline inside the error text must come out as a blank, so that one call stays one line.
  log->printf("tier %s with %d and %v", "full", 3, Error::New("boom\nagain"));
  co_await Closing(log, 5s);
  // Comes after the close, so it must neither appear in the output nor count as dropped.
  log->printf("late");
}

TEST(Logger, WritesPrefixedCleanLinesAndNothingAfterClose) {
  auto err = std::make_shared<testing::RecordingWriter>();
  auto log = std::make_shared<Logger>(err);
  Loop loop;
  loop.Run(WriteThenClose(log));
  EXPECT_EQ(err->Text(), "quorbit-mcp: tier full with 3 and boom again\n");
  EXPECT_EQ(log->dropped(), 0);
}

// A line standard error takes at once is written from the loop; one it
// does not is written beside it. Either way the lines come in order.
TEST(Logger, WritesFromTheLoopOnlyWhatTheStreamTakesAtOnce) {
  for (bool now : {false, true}) {
    auto err = std::make_shared<testing::RecordingWriter>();
    err->AllowWriteNow(now);
    auto log = std::make_shared<Logger>(err);
    Loop loop;
    loop.Run(WriteThenClose(log));
    EXPECT_EQ(err->Text(), "quorbit-mcp: tier full with 3 and boom again\n") << now;
  }
}

Task<void> FillWhileHeld(std::shared_ptr<Logger> log, std::shared_ptr<testing::RecordingWriter> err) {
  Spawn(log->run());
  log->line("first");
  // Wait until the writer holds the first line, so the queue is empty.
  for (int i = 0; i < 500 && !err->Holding(); ++i) co_await Sleep(1ms);
  // Were the first line still queued, only 63 of the next 100 would fit and 37 would be dropped.
  CO_ASSERT_TRUE(err->Holding());
  // Nothing suspends in this loop, so the writer task takes no line in between: 64 are queued and
  // 36 dropped.
  for (int i = 0; i < 100; ++i) log->line("n" + std::to_string(i));
  EXPECT_EQ(log->dropped(), 100 - static_cast<int64_t>(kLogQueue));
  err->Release();
  co_await Closing(log, 5s);
}

TEST(Logger, ABlockedStreamDropsWhatDoesNotFitAndReportsTheCount) {
  auto err = std::make_shared<testing::RecordingWriter>();
  err->Hold();
  auto log = std::make_shared<Logger>(err);
  Loop loop;
  loop.Run(FillWhileHeld(log, err));
  err->Release();
  std::vector<std::string> lines = err->Lines();
  // The held line, 64 from the queue and the closing report make 66. Index 64 is n63 because index
  // 0 is "first".
  ASSERT_EQ(lines.size(), 1 + kLogQueue + 1);
  EXPECT_EQ(lines.front(), "quorbit-mcp: first");
  EXPECT_EQ(lines[kLogQueue], "quorbit-mcp: n63");
  EXPECT_EQ(lines.back(), "quorbit-mcp: 36 log lines were dropped");
}

Task<bool> CloseStuck(std::shared_ptr<Logger> log) {
  Spawn(log->run());
  log->line("stuck");
  Context ctx = Context::Background().WithTimeout(20ms);
  co_await log->close(ctx);
  // An ended context shows that close() returned on the timeout and not because the writer was
  // done.
  co_return ctx.Done();
}

TEST(Logger, CloseGivesUpWhenItsContextEnds) {
  auto err = std::make_shared<testing::RecordingWriter>();
  err->Hold();
  auto log = std::make_shared<Logger>(err);
  Loop loop;
  EXPECT_TRUE(loop.Run(CloseStuck(log)));
  EXPECT_EQ(err->Text(), "");
  err->Release();
}

Task<void> LineThenClose(std::shared_ptr<Logger> log) {
  Spawn(log->run());
  log->line("nowhere");
  co_await Closing(log, 5s);
}

TEST(Logger, WithoutAStreamLinesAreAcceptedAndDiscarded) {
  auto log = std::make_shared<Logger>(nullptr);
  Loop loop;
  loop.Run(LineThenClose(log));
  EXPECT_EQ(log->dropped(), 0);
}

}  // namespace
}  // namespace qm::relay
