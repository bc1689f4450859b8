#include "filetools/progress.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/json_text.h"

namespace qm::filetools {
namespace {

using namespace std::chrono_literals;

TEST(ProgressToken, TakesAStringOrAnIntegerAsWritten) {
  struct Case {
    std::string params;
    std::optional<std::string> token;
  } cases[] = {
      {R"({"name":"d","_meta":{"progressToken":"t-1"}})", R"("t-1")"},
      {R"({"name":"d","_meta":{"progressToken":"a\u0062\"c"}})", R"("a\u0062\"c")"},
      {R"({"_meta":{"other":1, "progressToken" : 42 }})", "42"},
      {R"({"_meta":{"progressToken":-7}})", "-7"},
      {R"({"_meta":{"progressToken":0}})", "0"},
      {R"({"_meta":{"progressToken":123456789012345678901234567890}})", "123456789012345678901234567890"},
      // Anything else asks for no progress.
      {R"({"_meta":{"progressToken":1.5}})", std::nullopt},
      {R"({"_meta":{"progressToken":1e3}})", std::nullopt},
      {R"({"_meta":{"progressToken":2.0}})", std::nullopt},
      {R"({"_meta":{"progressToken":null}})", std::nullopt},
      {R"({"_meta":{"progressToken":true}})", std::nullopt},
      {R"({"_meta":{"progressToken":{"a":1}}})", std::nullopt},
      {R"({"_meta":{"progressToken":["a"]}})", std::nullopt},
      {R"({"_meta":{"progressToken":"a","progressToken":"b"}})", std::nullopt},
      {R"({"_meta":{}})", std::nullopt},
      {R"({"_meta":"t"})", std::nullopt},
      {R"({"_meta":null})", std::nullopt},
      {R"({"name":"d","arguments":{"_meta":{"progressToken":"t"}}})", std::nullopt},
      {R"({"name":"d"})", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(progressToken(members(c.params)), c.token) << c.params;
  }
  EXPECT_EQ(progressToken(std::nullopt), std::nullopt);
}

TEST(ProgressText, ShowsSizesInTheUnitThatFits) {
  struct Case {
    int64_t bytes;
    std::string text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {(int64_t{1} << 20) - 1, "1.0 MiB"},  // not "1024.0 KiB"
      {120 * (int64_t{1} << 20), "120.0 MiB"},
      {int64_t{1} << 30, "1.0 GiB"},
      {(int64_t{5} << 40) + (int64_t{1} << 39), "5.5 TiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(sizeText(c.bytes), c.text) << c.bytes;

  EXPECT_EQ(progressLine(R"("tok")", "downloaded", 125829120, int64_t{1} << 30),
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"tok",)"
            R"("progress":125829120,"total":1073741824,"message":"downloaded 120.0 MiB of 1.0 GiB"}})"
            "\n");
  std::string unknown = progressLine("7", "uploaded", 2048, -1);
  EXPECT_EQ(unknown,
            R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":7,)"
            R"("progress":2048,"message":"uploaded 2.0 KiB"}})"
            "\n");
  EXPECT_TRUE(json::Valid(unknown));
}

// A report on a clock the test moves by hand, recording what it sends.
struct Reporting {
  TimePoint now{};
  bool accept = true;
  std::vector<std::string> sent;
  ProgressReport report{"1", "downloaded",
                        [this](std::string line) {
                          if (accept) sent.push_back(line);
                          return accept;
                        },
                        [this] { return now; }};

  // Moves `n` bytes at `at` after the report was made.
  void Move(Duration at, size_t n) {
    now = TimePoint{} + at;
    report.moved(n);
  }
  void Done(Duration at) {
    now = TimePoint{} + at;
    report.done();
  }
  // The progress figure of every notification sent.
  std::vector<int64_t> Progress() const {
    std::vector<int64_t> out;
    for (const std::string& line : sent) {
      auto fields = json::Members(line);
      if (!fields) continue;
      for (auto& [name, value] : *fields) {
        auto params = json::Members(value);
        if (name != "params" || !params) continue;
        for (auto& [n, v] : *params) {
          if (n == "progress") out.push_back(std::stoll(std::string(v)));
        }
      }
    }
    return out;
  }
};

TEST(ProgressReport, TellsAtMostOncePerIntervalAndOnceAtTheEnd) {
  Reporting r;
  r.report.setTotal(1000);
  r.Move(100ms, 100);  // within the first interval: nothing
  r.Move(250ms, 100);  // one interval after the start
  r.Move(300ms, 100);
  r.Move(499ms, 100);  // 249 ms after the last: not yet
  r.Move(500ms, 100);
  r.Move(510ms, 500);
  r.Done(520ms);  // the end comes whatever the interval
  r.Done(900ms);  // once
  r.Move(2s, 10);  // nothing after the end
  EXPECT_EQ(r.Progress(), (std::vector<int64_t>{200, 500, 1000}));
  ASSERT_EQ(r.sent.size(), 3u);
  EXPECT_NE(r.sent.back().find(R"("total":1000,"message":"downloaded 1000 B of 1000 B")"), std::string::npos)
      << r.sent.back();
}

TEST(ProgressReport, SaysNothingForATransferDoneWithinTheFirstInterval) {
  Reporting r;
  r.Move(10ms, 1 << 20);
  r.Move(200ms, 1 << 20);
  r.Done(249ms);
  EXPECT_TRUE(r.sent.empty());

  Reporting empty;  // nothing moved at all, but it took a while
  empty.Done(300ms);
  EXPECT_EQ(empty.Progress(), std::vector<int64_t>{0});
}

TEST(ProgressReport, TheEndRepeatsNothingAlreadyTold) {
  Reporting r;
  r.Move(300ms, 4096);
  r.Done(301ms);
  EXPECT_EQ(r.Progress(), std::vector<int64_t>{4096});
}

TEST(ProgressReport, ANotificationThatCannotBeQueuedIsSkippedNotRetriedAtOnce) {
  Reporting r;
  r.accept = false;
  r.Move(300ms, 10);  // skipped; its turn is spent
  r.accept = true;
  r.Move(400ms, 10);  // 100 ms later: not yet
  r.Move(550ms, 10);  // one interval after the skipped one
  r.Done(560ms);
  EXPECT_EQ(r.Progress(), (std::vector<int64_t>{30}));

  Reporting last;
  last.Move(300ms, 10);
  last.Move(400ms, 10);
  last.accept = false;
  last.Done(410ms);  // the last one is skipped too when the writer has no room
  EXPECT_EQ(last.Progress(), std::vector<int64_t>{10});
}

}  // namespace
}  // namespace qm::filetools
