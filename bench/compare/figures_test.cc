/*
 * Pins down the arithmetic and the exact text of the figures: quantiles, summaries, run pairing,
 * rounding, cells and table layout. The tests build small figures by hand and compare whole
 * strings, so a change of spacing or decimals shows up here.
 */
#include "compare/figures.h"

#include <gtest/gtest.h>

namespace qm::bench {
namespace {

// Covers q at both ends, a single sample, and the step between ranks: with four samples 0.5 still
// picks the second, 0.51 already the third.
TEST(Percentile, NearestRank) {
  std::vector<double> hundred;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);  // unsorted on purpose
  struct Case {
    std::vector<double> samples;
    double q;
    double want;
  } cases[] = {
      {hundred, 0.5, 50}, {hundred, 0.99, 99}, {hundred, 1.0, 100}, {hundred, 0.0, 1},
      {{7}, 0.99, 7},     {{3, 1, 2}, 0.5, 2}, {{1, 2, 3, 4}, 0.5, 2}, {{1, 2, 3, 4}, 0.51, 3},
  };
  for (const Case& c : cases) {
    std::optional<double> got = Percentile(c.samples, c.q);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want) << "q=" << c.q << " n=" << c.samples.size();
  }
  EXPECT_FALSE(Percentile({}, 0.5).has_value());
}

// The inputs are unsorted, and the even case has a median, 2.5, that is not one of the samples.
TEST(Summarize, MinMedianMax) {
  std::optional<Summary> odd = Summarize({5, 1, 3});
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->min, 1);
  EXPECT_EQ(odd->median, 3);
  EXPECT_EQ(odd->max, 5);
  std::optional<Summary> even = Summarize({4, 1, 3, 2});
  ASSERT_TRUE(even);
  EXPECT_EQ(even->median, 2.5);
  EXPECT_FALSE(Summarize({}).has_value());
}

// Runs 1 and 2 pair up as 10 / 5 = 2 and 30 / 10 = 3. Run 3 has no baseline and run 4 no
// contender, so neither yields a ratio.
TEST(RunRatios, PairsRunsAndSkipsTheUnpaired) {
  Figure mine, base;
  mine.Add(1, 10);
  mine.Add(2, 30);
  mine.Add(3, 50);  // no baseline in run 3
  base.Add(1, 5);
  base.Add(2, 10);
  base.Add(4, 1);
  EXPECT_EQ(RunRatios(mine, base), (std::vector<double>{2, 3}));

  Figure failed = mine;
  failed.Fail("no reply");
  // A failed figure still holds its values; the failure alone must empty the ratios, on either
  // side.
  EXPECT_TRUE(RunRatios(failed, base).empty());
  EXPECT_TRUE(RunRatios(mine, failed).empty());
}

TEST(Figure, FirstFailureIsKept) {
  Figure f;
  f.Add(1, 2);
  f.Fail("first");
  f.Fail("second");
  EXPECT_EQ(f.missing, "first");
  EXPECT_FALSE(f.ok());
  // A figure without runs is not ok even though nothing failed.
  EXPECT_FALSE(Figure().ok());
}

TEST(ThreeDigits, KeepsThreeSignificantDigits) {
  struct Case {
    double v;
    // Zero falls in the smallest range and so prints four decimals.
    const char* want;
  } cases[] = {{1234.4, "1234"}, {123.4, "123"}, {12.34, "12.3"}, {1.234, "1.23"},
               {0.1234, "0.123"}, {0.01234, "0.0123"}, {-0.5, "-0.500"}, {0, "0.0000"}};
  for (const Case& c : cases) EXPECT_EQ(ThreeDigits(c.v), c.want) << c.v;
}

TEST(Cell, ShowsMedianRangeAndRatio) {
  Figure base, mine;
  for (int run = 1; run <= 3; ++run) base.Add(run, 0.001 * run);
  mine.Add(1, 0.002);
  mine.Add(2, 0.003);
  mine.Add(3, 0.009);
  // Ratios per run 2, 1.5, 3: their median, not the ratio of the medians.
  EXPECT_EQ(Cell(mine, &base, {"ms", 1e3, true}), "3.00 ms [2.00, 9.00] x2.00");
  EXPECT_EQ(Cell(mine, &base, {"ms", 1e3, false}), "3.00 ms [2.00, 9.00]");
  // The baseline is passed as its own baseline, which must leave the ratio out.
  EXPECT_EQ(Cell(base, &base, {"ms", 1e3, true}), "2.00 ms [1.00, 3.00]");

  Figure broken = mine;
  broken.Fail("no whole reply within 60 s");
  EXPECT_EQ(Cell(broken, &base, {"ms", 1e3, true}), "n/a (no whole reply within 60 s)");
  EXPECT_EQ(Cell(Figure(), &base, {"ms", 1e3, true}), "n/a (no runs)");
  Figure noBase;
  noBase.Fail("down");
  // A baseline that failed drops only the ratio, not the contender's own values.
  EXPECT_EQ(Cell(mine, &noBase, {"ms", 1e3, true}), "3.00 ms [2.00, 9.00]");
}

// The second row is one cell short and must still be closed with a blank cell of full width.
TEST(MarkdownTable, PadsColumnsAndFillsShortRows) {
  std::string t = MarkdownTable({"a", "long header"}, {{"x", "1"}, {"wider cell"}});
  EXPECT_EQ(t,
            "| a          | long header |\n"
            "|------------|-------------|\n"
            "| x          | 1           |\n"
            "| wider cell |             |\n");
}

}  // namespace
}  // namespace qm::bench
