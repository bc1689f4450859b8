// The relay's settings and the seam through which it hands admitted
// messages to the app side.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/endpoint.h"
#include "base/context.h"
#include "base/stream.h"
#include "relay/frame.h"

namespace qm::files {
class Dir;
}
namespace qm::app {
class HTTPClient;
}
namespace qm::filetools {
class folder;
}

namespace qm::relay {

class Server;

// Handles what the workers take off the queue. The app connection provides
// the real one; tests drive the workers with fakes.
class Handler {
 public:
  virtual ~Handler() = default;
  // Called once before any worker runs; starts the handler's own tasks.
  virtual void start(Server&) {}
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
  std::string Key;
  std::string Tier;
  std::shared_ptr<app::Endpoint> Endpoint;
  std::shared_ptr<ByteReader> In;
  std::shared_ptr<ByteWriter> Out;
  std::shared_ptr<ByteWriter> Log;
  std::shared_ptr<files::Dir> Files;
  Duration RefreshAfter{};
  Duration ExchangeTimeout{};
  Duration ShutdownDeadline{};
  Duration StdoutStall{};
  Duration ErrorBodyWait{};
  Duration ReadTimeout{};
  Duration TransferTimeout{};
  Duration FileGrace{};
  std::function<std::chrono::system_clock::time_point()> Now;
  // The client for every exchange with the app; the loopback-only one when
  // empty.
  std::shared_ptr<app::HTTPClient> httpClient;

  // Hooks, empty in normal operation.
  std::function<void(Server&)> onServer;
  std::function<void(const Call&)> afterAdmit;
  // Puts something in place of the files folder the file tools use.
  std::function<std::shared_ptr<filetools::folder>(std::shared_ptr<filetools::folder>)> wrapFolder;
  // The monotonic clock that paces the file tools' progress notifications;
  // the steady clock when empty.
  std::function<TimePoint()> progressClock;
  // The request handler; the app connection's when empty.
  std::shared_ptr<Handler> handler;

  // Fills every zero field with its default.
  void defaults();
};

}  // namespace qm::relay
