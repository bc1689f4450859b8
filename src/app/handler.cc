/*
 * Answers a call at once with the notConnected reply, forwarding nothing.
 */
#include "app/handler.h"

#include "app/replies.h"

namespace qm::app {

std::optional<relay::Reply> NoAppHandler::handle(relay::Server& s, const std::shared_ptr<relay::Call>& c) {
  // The id lets the client match reply to request.
  return notConnected(s.conn(), c->msg.id);
}

}  // namespace qm::app
