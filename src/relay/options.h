// The relay's settings and the seams between the relay core and whatever
// answers the admitted messages: the handler the core calls, and the two
// small interfaces through which the handler reaches back (the outbox and
// the admission record).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/stream.h"
#include "relay/frame.h"

namespace qm::relay {

class Logger;
struct Call;

// What the handler may do towards the client while it handles a call.
class Outbox {
 public:
  virtual ~Outbox() = default;
  // Puts a notification about the running request `c` (its progress) for
  // the writer only when there is room at once, never waiting. The writer
  // drops it once the call's reply is committed, the call has ended or the
  // relay stops. True when it was queued.
  virtual bool notifyFor(const std::shared_ptr<Call>& c, std::string line) = 0;
  // The diagnostic log.
  virtual Logger& log() = 0;
};

// The relay's admission record, which the handler reads and changes: what
// it changes between two of its waits, or in a reply's atCommit step, no
// admission or commit of the relay can come between.
class Admission {
 public:
  virtual ~Admission() = default;
  // The sequence number given to the last admitted message.
  virtual uint64_t lastSeq() const = 0;
  // Requests other than "initialize" and "ping" are admitted once set.
  virtual void setInitialized() = 0;
};

// Handles what the workers take off the queue. The serve command gives the
// one that talks to the app; tests drive the workers with fakes. Every
// member runs on the relay's loop.
class Handler {
 public:
  virtual ~Handler() = default;
  // Called once before any worker runs; starts the handler's own tasks.
  virtual void start(Outbox&, Admission&) {}
  // Whether requests can be handled at all in this run. When not, the relay
  // answers every request with notConnected and forwards nothing.
  virtual bool connected() const { return true; }
  // The reply to a request that arrives while not connected.
  virtual Reply notConnected(std::string_view id) { return errorReply(id, -32001, "not connected"); }
  // The reply to one request, or nothing when the client cancelled it.
  virtual Task<std::optional<Reply>> handle(std::shared_ptr<Call> c) = 0;
  // Delivers a notification or client response; never answered.
  virtual Task<void> forwardQuiet(std::shared_ptr<Call> c) = 0;
  // The shutdown's last steps after the workers ended (ending app sessions);
  // gives up when `shutdown` ends.
  virtual Task<void> stop(Context shutdown) { co_return; }
  // Near the shutdown deadline: let no new file transfer start, and say
  // whether one is still running.
  virtual bool closeTransfers() { return false; }
  // Whether a file-tool call was turned away without a reply.
  virtual bool droppedCalls() { return false; }
};

using Duration = qm::Duration;

struct Options {
  std::shared_ptr<AsyncReader> In;
  std::shared_ptr<ByteWriter> Out;
  std::shared_ptr<ByteWriter> Log;
  Duration ShutdownDeadline{};
  Duration StdoutStall{};
  // Standard output failed before the run began (it was closed when the
  // program started): the run ends at once as when it breaks later.
  bool OutBroken = false;

  // What answers the admitted messages; required.
  std::shared_ptr<Handler> handler;
  // The log to write to; one over Log is made when empty.
  std::shared_ptr<Logger> logger;
  // Hook, empty in normal operation: sees the server before it starts.
  std::function<void(class Server&)> onServer;

  // Fills every zero field with its default.
  void defaults();
};

}  // namespace qm::relay
