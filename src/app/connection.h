// The connection to the app: the key verdict, made once at start, and where
// the app listens now. A good port is trusted for a while, every read of the
// endpoint is bounded in time, a failure backs off for a second, and a read
// that hangs never holds up more than one caller.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "app/snapshot.h"
#include "base/pool.h"
#include "base/task_mutex.h"
#include "endpoint/endpoint.h"
#include "relay/log.h"

namespace qm::app {

extern const Error errNotConnected;  // "not connected"
extern const Error errUnreadable;    // "the endpoint can't be read"
extern const Error errMoved;         // "the endpoint moved to another port"

// Why the key cannot be used, or empty when it can.
std::string keyProblem(std::string_view key);

class Connection {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  // Judges the key and logs "tier %s" or "not connected until restart: %s".
  // Reads nothing.
  Connection(relay::Logger& log, const Settings& o);

  // Non-empty when the key is unusable: the relay never connects in this run.
  const std::string& dead() const { return dead_; }
  const std::string& key() const { return key_; }
  const std::string& tier() const { return tier_; }

  // The snapshot to use now, from the cached port while it is fresh.
  // Errors: errNotConnected, errUnreadable, or the caller's own context
  // error when it ended before the read finished; such a caller changes
  // nothing of what the connection knows, and its read is left to the next
  // caller.
  Task<Result<Snapshot>> gate(Context ctx);
  // As gate, but always reads the endpoint again (unless backing off).
  Task<Result<Snapshot>> refresh(Context ctx);
  // Reads again; none when the app still listens on snap's port, errMoved
  // when it moved, or refresh's error.
  Task<Error> gateAt(Context ctx, Snapshot snap);

 private:
  // A read that was started on the pool and whose result nobody has taken
  // yet.
  struct PendingRead {
    std::shared_ptr<Job<Result<int>>> job;
    WallTime start;      // by now_
    TimePoint begun;     // by the monotonic clock, for the wait's timer
  };
  // How one attempt ended for its caller.
  struct Attempt {
    Result<int> port = 0;
    WallTime start;     // when the read it took its answer from began
    bool left = false;  // the caller's context ended first: nothing to record
  };

  // Takes the lock: false when `ctx` ended first.
  Task<bool> lock(const Context& ctx);
  Task<Result<Snapshot>> readLocked(const Context& ctx);
  Task<Attempt> read(const Context& ctx);
  bool backingOff() const;
  Snapshot current() const { return Snapshot{key_, port_, tier_}; }

  const std::string key_;
  const std::string tier_;
  const std::string dead_;
  const std::shared_ptr<endpoint::Endpoint> ep_;
  const std::function<WallTime()> now_;
  const Duration maxAge_;
  const Duration timeout_;
  relay::Logger& log_;

  // Held across an endpoint read, so that one read serves every caller.
  TaskMutex mu_;
  std::optional<PendingRead> pending_;
  int port_ = 0;
  WallTime readAt_{};
  WallTime okAt_{};
  std::string failed_;
};

}  // namespace qm::app
