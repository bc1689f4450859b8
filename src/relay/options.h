// The relay's settings and the seam through which it hands admitted
// messages to whatever answers them.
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

class Server;
class Logger;
struct Call;

// Handles what the workers take off the queue. The serve command gives the
// one that talks to the app; tests drive the workers with fakes.
class Handler {
 public:
  virtual ~Handler() = default;
  // Called once before any worker runs; starts the handler's own tasks.
  virtual void start(Server&) {}
  // Whether requests can be handled at all in this run. When not, the relay
  // answers every request with notConnected and forwards nothing.
  virtual bool connected() const { return true; }
  // The reply to a request that arrives while not connected.
  virtual Reply notConnected(std::string_view id) { return errorReply(id, -32001, "not connected"); }
  // The reply to one request, or nothing when the client cancelled it.
  virtual std::optional<Reply> handle(Server& s, const std::shared_ptr<Call>& c) = 0;
  // Delivers a notification or client response; never answered.
  virtual void forwardQuiet(Server& s, const std::shared_ptr<Call>& c) = 0;
  // The shutdown's last steps after the workers ended (ending app sessions);
  // gives up when `shutdown` ends.
  virtual void stop(Server&, const Context& shutdown) {}
  // Near the shutdown deadline: let no new file transfer start, and say
  // whether one is still running.
  virtual bool closeTransfers() { return false; }
  // Whether a file-tool call was turned away without a reply.
  virtual bool droppedCalls() { return false; }
};

using Duration = qm::Duration;

struct Options {
  std::shared_ptr<ByteReader> In;
  std::shared_ptr<ByteWriter> Out;
  std::shared_ptr<ByteWriter> Log;
  Duration ShutdownDeadline{};
  Duration StdoutStall{};

  // What answers the admitted messages; required.
  std::shared_ptr<Handler> handler;
  // The log to write to; one over Log is made when empty.
  std::shared_ptr<Logger> logger;
  // Hook, empty in normal operation: sees the server before it starts.
  std::function<void(Server&)> onServer;

  // Fills every zero field with its default.
  void defaults();
};

}  // namespace qm::relay
