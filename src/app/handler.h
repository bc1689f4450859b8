// The request handler: every admitted request travels to the app's MCP
// endpoint and back as exactly one reply (or none when the client cancelled
// it); notifications and client responses are delivered without a reply.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "app/session.h"
#include "app/upstream.h"
#include "relay/server.h"

namespace qm::filetools {
class localTools;
}

namespace qm::app {

class RequestHandler : public relay::Handler, public std::enable_shared_from_this<RequestHandler> {
 public:
  void start(relay::Server& s) override;
  std::optional<relay::Reply> handle(relay::Server& s, const std::shared_ptr<relay::Call>& c) override;
  void forwardQuiet(relay::Server& s, const std::shared_ptr<relay::Call>& c) override;
  void stop(relay::Server& s, const Context& shutdown) override;
  bool closeTransfers() override;
  bool droppedCalls() override;

  Sessions& sessions() { return *sessions_; }

 private:
  // The reply for an exchange answered 200.
  relay::Reply relay(relay::Server& s, const relay::Call& c, const snapshot& snap, exchange& ex);
  // After the app lost the session: a reply, or nothing once `sess` and
  // `snap` were replaced by a renewed session to send again in.
  std::optional<relay::Reply> sessionGone(relay::Server& s, const relay::Call& c, session& sess, snapshot& snap,
                                          bool& renewed);
  relay::Reply renewFailed(relay::Server& s, const relay::Call& c, const Error& err);

  std::unique_ptr<upstream> up_;
  std::unique_ptr<Sessions> sessions_;
  std::shared_ptr<filetools::localTools> local_;  // on the "full" tier only
};

// The reply when the outcome of a request is unknown: for a tool call a
// tool error warning against blind retries, otherwise -32603.
relay::Reply unconfirmed(const relay::Message& m);

}  // namespace qm::app
