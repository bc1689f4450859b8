// The diagnostic log: lines on standard error through a bounded queue and one
// writer task. Logging never waits; a full queue drops the line and counts
// it, and the count is reported when the log closes.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/format.h"
#include "base/queue.h"
#include "base/stream.h"

namespace qm::relay {

constexpr size_t kLogQueue = 64;
constexpr size_t kLogMessageLimit = 512;

class Logger {
 public:
  // With no stream, lines are accepted and discarded. Lines wait in the
  // queue until run() writes them.
  explicit Logger(std::shared_ptr<ByteWriter> out);
  ~Logger();

  // The writer task: writes the lines in order until the log is closed and
  // emptied. A line that standard error takes at once is written from the
  // loop; any other is written on the pool.
  Task<void> run();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... Args>
  void printf(std::string_view format, const Args&... args) {
    line(Format(format, args...));
  }
  // Queues "quorbit-mcp: " + cleanLine(message) + "\n" without waiting.
  void line(std::string_view message);

  // Stops taking lines and waits until they are written or `ctx` ends.
  Task<void> close(Context ctx);

  int64_t dropped() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Control characters (U+0000-U+001F, U+007F-U+009F) become blanks, invalid
// UTF-8 becomes U+FFFD, and the result is cut to 512 bytes on a rune boundary.
std::string cleanLine(std::string_view message);

}  // namespace qm::relay
