// The request handler: every admitted request travels to the app's MCP
// endpoint and back as exactly one reply (or none when the client cancelled
// it); notifications and client responses are delivered without a reply. On
// the "full" tier the file tools answer their own calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/connection.h"
#include "app/session.h"
#include "app/settings.h"
#include "app/upstream.h"
#include "filetools/folder.h"
#include "relay/server.h"

namespace qm::filetools {
class LocalTools;
}

namespace qm::serve {

class RequestHandler : public relay::Handler, public std::enable_shared_from_this<RequestHandler> {
 public:
  // `folder` is the files folder of the file tools, or none for no file
  // tools. `afterAdmit` is a test hook, called once a request is admitted.
  RequestHandler(app::Settings settings, std::shared_ptr<app::Connection> conn,
                 std::shared_ptr<filetools::Folder> folder, std::function<void(const relay::Call&)> afterAdmit = nullptr);

  void start(relay::Outbox& out, relay::Admission& admission) override;
  bool connected() const override;
  relay::Reply notConnected(std::string_view id) override;
  Task<std::optional<relay::Reply>> handle(std::shared_ptr<relay::Call> c) override;
  Task<void> forwardQuiet(std::shared_ptr<relay::Call> c) override;
  Task<void> stop(Context shutdown) override;
  bool closeTransfers() override;
  bool droppedCalls() override;

  app::Sessions& sessions() { return *sessions_; }

 private:
  // The reply for an exchange answered 200, whose body `check` read as it
  // arrived.
  relay::Reply relay(const relay::Call& c, const app::Snapshot& snap, app::Exchange& ex, app::ReplyCheck& check);
  // After the app lost the session: a reply, or nothing once `sess` and
  // `snap` were replaced by a renewed session to send again in.
  Task<std::optional<relay::Reply>> sessionGone(const relay::Call& c, app::Session& sess, app::Snapshot& snap,
                                                bool& renewed);
  relay::Reply renewFailed(const relay::Call& c, const Error& err);
  // Logs why nothing could be sent when the reason is worth a line.
  void unsent(const app::Exchange& ex, const app::Snapshot& snap);

  const app::Settings settings_;
  std::shared_ptr<app::Connection> conn_;
  std::shared_ptr<filetools::Folder> folder_;
  std::function<void(const relay::Call&)> afterAdmit_;
  std::unique_ptr<app::Upstream> up_;
  std::unique_ptr<app::Sessions> sessions_;
  relay::Outbox* out_ = nullptr;
  std::shared_ptr<filetools::LocalTools> local_;  // on the "full" tier only
};

// The reply when the outcome of a request is unknown: for a tool call a
// tool error warning against blind retries, otherwise -32603.
relay::Reply unconfirmed(const relay::Message& m);

}  // namespace qm::serve
