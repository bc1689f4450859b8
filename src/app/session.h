// The app-side MCP session: adopted from the client's "initialize", renewed
// by replaying it when the app forgets the session or moves, announced once
// to the client through an expiry notice, and deleted when no longer used.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/snapshot.h"
#include "app/upstream.h"
#include "base/queue.h"
#include "base/task_mutex.h"
#include "relay/frame.h"
#include "relay/options.h"

namespace qm::relay {
struct Call;
}  // namespace qm::relay

namespace qm::app {

class Connection;

extern const Error errNoRoute;        // "no /mcp route"
extern const Error errRenewalFailed;  // "renewal failed"
extern const Error errKeyRejected;    // "key rejected"

struct Session {
  std::string id;       // "Mcp-Session-Id"; may be empty on the full tier
  std::string version;  // the app's protocolVersion; empty until adopted
  Snapshot snap;        // the app the session lives in
};

// The versions the relay can offer the client, ascending.
inline constexpr const char* kSupportedVersions[] = {"2024-11-05", "2025-06-18", "2025-11-25"};

// The version to tell the client that asked for `asked` when the app
// answered `app_version`.
std::string chooseVersion(std::string_view asked, std::string_view app_version);

// Everything here runs on the relay's loop. What a method changes between
// two of its waits no admission or commit of the relay comes between.
class Sessions {
 public:
  Sessions(relay::Outbox& out, relay::Admission& admission, Connection& conn, const Upstream& up);

  Session current() const { return sess_; }
  // The session for a request; expired for a tool call that must get the
  // expiry notice instead of running.
  Session admit(const relay::Call& c, bool* expired) const;
  relay::Reply expiredReply(std::string_view id);
  // The result to give the client for an adopted "initialize".
  Result<std::string> adoptInitialize(const relay::Message& m, const Snapshot& snap, const Exchange& exch,
                                      std::string_view result);
  // Replaces the session with id `old_id` by a fresh one.
  Task<Error> renew(Context ctx, std::string old_id);
  void dropSession(const Session& s);
  void closeDrop();
  // The clean-up task; fires dropDone() when the queue is closed and empty.
  Task<void> cleaner();
  const Signal& dropDone() const { return dropDone_; }
  Task<void> endSession(Context ctx);

 private:
  relay::Outbox& out_;
  relay::Admission& admission_;
  Connection& conn_;
  const Upstream& up_;

  Session sess_;
  std::string initParams_;
  bool resetPending_ = false;
  uint64_t resetClearedSeq_ = 0;
  int64_t renewals_ = 0;

  TaskMutex renewMu_;  // one renewal at a time
  BoundedQueue<Session> drop_{32};
  bool dropClosed_ = false;
  Signal dropDone_;
};

}  // namespace qm::app
