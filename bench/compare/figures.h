// The comparison's figures: values per run, their min/median/max, ratios
// to the direct baseline of the same run, and the table that shows them
// side by side.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::bench {

// The value at quantile `q` (0..1) by nearest rank: the smallest sample
// with at least q of the samples at or below it. Nothing for no samples.
std::optional<double> Percentile(std::vector<double> samples, double q);

struct Summary {
  double min = 0, median = 0, max = 0;
};
std::optional<Summary> Summarize(const std::vector<double>& values);

// One figure of one contender: a value per run, or why there is none.
struct Figure {
  std::map<int, double> runs;  // run number -> value
  std::string missing;         // set: the figure is "n/a" with this reason

  void Add(int run, double value) { runs[run] = value; }
  void Fail(const std::string& reason) {
    if (missing.empty()) missing = reason;
  }
  bool ok() const { return missing.empty() && !runs.empty(); }
  std::vector<double> values() const;
};

// The contender's value over the baseline's, run by run, for the runs both
// have; empty when either figure is missing.
std::vector<double> RunRatios(const Figure& contender, const Figure& baseline);

// How a row prints its values.
struct RowFormat {
  std::string unit;    // after the number, e.g. "ms"
  double scale = 1;    // value * scale is printed
  bool ratio = true;   // whether the cell shows the ratio to the baseline
};

// "1.23", "12.3", "123", "0.0123": three significant digits, no exponent.
std::string ThreeDigits(double v);

// A cell: "median unit [min, max] xRatio", or "n/a (reason)".
std::string Cell(const Figure& f, const Figure* baseline, const RowFormat& format);

// A table in Markdown with its columns padded to line up in a terminal.
std::string MarkdownTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

}  // namespace qm::bench
