// Progress of a file transfer, told to a client that asked for it: MCP
// "notifications/progress" lines that carry the client's own token, the bytes
// moved, the size when known and a short fixed text with sizes. Nothing the
// app sent, and so never the key, can reach one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timer.h"
#include "filetools/members.h"

namespace qm::filetools {

// The least time between two progress notifications of one transfer, and
// the time a transfer may take without any.
constexpr Duration kProgressInterval = std::chrono::milliseconds(250);

// The raw JSON of params._meta.progressToken when it is a string or an
// integer; nothing when the client asked for no progress (or asked in a form
// that cannot be echoed: another type, or _meta or the token given twice).
std::optional<std::string> progressToken(const std::optional<MemberMap>& m);

// "0 B", "1023 B", "1.5 KiB", "120.0 MiB", "1.0 GiB", ...
std::string sizeText(int64_t bytes);

// The whole notification line, newline included. `total` < 0: unknown.
std::string progressLine(std::string_view token, std::string_view verb, int64_t progress, int64_t total);

// Counts one transfer's bytes and decides when to tell: at most once per
// interval, the first time one interval after the report was made, and once
// more when all bytes are moved, unless that happened within the first
// interval. Used on the loop only.
class ProgressReport {
 public:
  // Puts one line for the client at once; false when it could not (the
  // line is then skipped, never waited for).
  using sendFn = std::function<bool(std::string line)>;
  using clockFn = std::function<TimePoint()>;

  // `verb` begins the text: "downloaded", "uploaded".
  ProgressReport(std::string token, std::string verb, sendFn send, clockFn now,
                 Duration interval = kProgressInterval);

  // The size of the transfer once known; < 0 for unknown.
  void setTotal(int64_t total);
  // `n` more bytes moved.
  void moved(size_t n);
  // Every byte is moved; later calls do nothing.
  void done();

 private:
  void tell(TimePoint at);

  const std::string token_;
  const std::string verb_;
  const sendFn send_;
  const clockFn now_;
  const Duration interval_;
  const TimePoint start_;

  TimePoint last_;          // start_, or when a notification was last due
  int64_t moved_ = 0;
  int64_t total_ = -1;
  int64_t told_ = -1;       // progress of the last notification queued
  bool finished_ = false;
};

}  // namespace qm::filetools
