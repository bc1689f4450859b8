/*
 * Turns the values measured in each run into the text of the table. Cell summarises a figure's
 * runs, scales them and adds the median of RunRatios against a baseline, and MarkdownTable pads
 * the finished cells. Empty input gives no summary instead of a zero, and Cell prints that as n/a
 * with a reason.
 */
#include "compare/figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qm::bench {

// Takes the samples by value because nth_element reorders them.
std::optional<double> Percentile(std::vector<double> samples, double q) {
  if (samples.empty()) return std::nullopt;
  q = std::clamp(q, 0.0, 1.0);
  // With 4 samples, q 0.5 gives rank 2 and so index 1, while 0.51 gives 2.04, rounded up to rank
  // 3. Rank 0, from q 0, falls back to the smallest sample.
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(samples.size())));
  size_t k = rank == 0 ? 0 : rank - 1;
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(k), samples.end());
  return samples[k];
}

std::optional<Summary> Summarize(const std::vector<double>& values) {
  if (values.empty()) return std::nullopt;
  std::vector<double> v = values;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  // An even count averages the two middle values: 1, 2, 3, 4 gives (2 + 3) / 2 = 2.5.
  double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return Summary{v.front(), median, v.back()};
}

std::vector<double> Figure::values() const {
  std::vector<double> out;
  for (const auto& [run, value] : runs) out.push_back(value);
  return out;
}

std::vector<double> RunRatios(const Figure& contender, const Figure& baseline) {
  std::vector<double> out;
  if (!contender.ok() || !baseline.ok()) return out;
  for (const auto& [run, value] : contender.runs) {
    auto it = baseline.runs.find(run);
    // A zero baseline is skipped like an absent one, since it allows no ratio.
    if (it != baseline.runs.end() && it->second != 0) out.push_back(value / it->second);
  }
  return out;
}

std::string ThreeDigits(double v) {
  char buf[64];
  double a = std::fabs(v);
  // The size without its sign picks the decimals: 12.34 gets one and prints 12.3, -0.5 gets three
  // and prints -0.500.
  int decimals = a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : a >= 0.1 ? 3 : 4;
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

std::string Cell(const Figure& f, const Figure* baseline, const RowFormat& format) {
  // One recorded failure hides the values of the other runs too.
  if (!f.missing.empty()) return "n/a (" + f.missing + ")";
  std::optional<Summary> s = Summarize(f.values());
  if (!s) return "n/a (no runs)";
  std::string unit = format.unit.empty() ? "" : " " + format.unit;
  std::string out = ThreeDigits(s->median * format.scale) + unit + " [" + ThreeDigits(s->min * format.scale) + ", " +
                    ThreeDigits(s->max * format.scale) + "]";
  // The pointer comparison keeps the baseline's own column from showing a ratio to itself.
  if (format.ratio && baseline && baseline != &f) {
    std::optional<Summary> r = Summarize(RunRatios(f, *baseline));
    if (r) out += " x" + ThreeDigits(r->median);
  }
  return out;
}

std::string MarkdownTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width(header.size(), 3);
  auto measure = [&](const std::vector<std::string>& row) {
    // Cells beyond the header's columns are ignored, here and in line.
    for (size_t i = 0; i < row.size() && i < width.size(); ++i) width[i] = std::max(width[i], row[i].size());
  };
  measure(header);
  for (const auto& row : rows) measure(row);
  auto line = [&](const std::vector<std::string>& row) {
    std::string out = "|";
    for (size_t i = 0; i < width.size(); ++i) {
      std::string cell = i < row.size() ? row[i] : "";
      out += " " + cell + std::string(width[i] - cell.size(), ' ') + " |";
    }
    return out + "\n";
  };
  std::string out = line(header);
  out += "|";
  // Two more dashes than the width, for the blank on either side of a cell.
  for (size_t w : width) out += std::string(w + 2, '-') + "|";
  out += "\n";
  for (const auto& row : rows) out += line(row);
  return out;
}

}  // namespace qm::bench
