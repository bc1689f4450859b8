#include "filetools/progress.h"

#include <cmath>
#include <iterator>
#include <utility>

#include "base/json_text.h"

namespace qm::filetools {

namespace {

// A JSON integer as written: an optional minus, then 0 or digits without a
// leading zero. No fraction and no exponent, so it echoes as it stands.
bool IntegerToken(std::string_view t) {
  if (!t.empty() && t[0] == '-') t.remove_prefix(1);
  if (t.empty() || (t[0] == '0' && t.size() > 1)) return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> progressToken(const std::optional<MemberMap>& m) {
  if (!m) return std::nullopt;
  auto meta = m->find("_meta");
  if (meta == m->end()) return std::nullopt;
  std::optional<MemberMap> fields = members(meta->second);
  if (!fields) return std::nullopt;
  auto token = fields->find("progressToken");
  if (token == fields->end()) return std::nullopt;
  std::string_view raw = json::TrimJSONSpace(token->second);
  if (IntegerToken(raw) || (!raw.empty() && raw[0] == '"' && json::DecodeString(raw))) return std::string(raw);
  return std::nullopt;
}

std::string sizeText(int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double unit = 1024;
  for (size_t u = 0;; ++u, unit *= 1024) {
    // Tenths of the unit, rounded; a value that rounds up to 1024 of one
    // unit is shown in the next.
    auto tenths = static_cast<int64_t>(std::llround(static_cast<double>(bytes) / unit * 10));
    if (tenths < 10240 || u + 1 == std::size(kUnits)) {
      return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + kUnits[u];
    }
  }
}

std::string progressLine(std::string_view token, std::string_view verb, int64_t progress, int64_t total) {
  std::string text = std::string(verb) + " " + sizeText(progress);
  if (total >= 0) text += " of " + sizeText(total);
  std::string line = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":)";
  line += token;
  line += ",\"progress\":" + std::to_string(progress);
  if (total >= 0) line += ",\"total\":" + std::to_string(total);
  line += ",\"message\":";
  json::AppendString(line, text, /*escape_html=*/false);
  line += "}}\n";
  return line;
}

ProgressReport::ProgressReport(std::string token, std::string verb, sendFn send, clockFn now, Duration interval)
    : token_(std::move(token)),
      verb_(std::move(verb)),
      send_(std::move(send)),
      now_(std::move(now)),
      interval_(interval),
      start_(now_()),
      last_(start_) {}

void ProgressReport::setTotal(int64_t total) {
  total_ = total < 0 ? -1 : total;
}

void ProgressReport::moved(size_t n) {
  if (n == 0) return;
  TimePoint at = now_();
  if (finished_) return;
  moved_ += static_cast<int64_t>(n);
  if (at - last_ >= interval_) tell(at);
}

void ProgressReport::done() {
  TimePoint at = now_();
  if (finished_) return;
  finished_ = true;
  // A transfer done within the first interval gets no notification at all,
  // and one whose last notification already had every byte gets no second.
  if (at - start_ < interval_ || told_ == moved_) return;
  tell(at);
}

void ProgressReport::tell(TimePoint at) {
  // A skipped notification spends its turn too: a busy writer is asked
  // again only after another interval.
  last_ = at;
  if (send_(progressLine(token_, verb_, moved_, total_))) told_ = moved_;
}

}  // namespace qm::filetools
