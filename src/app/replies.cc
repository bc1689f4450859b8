/*
 * Builds the error a client gets when the app can't be used, worded by whether the connection
 * holds a reason for being dead.
 */
#include "app/replies.h"

#include "base/format.h"

namespace qm::app {

relay::Reply notConnected(const Connection& conn, std::string_view id) {
  if (conn.dead().empty()) return relay::errorReply(id, -32001, "Quorbit can't be reached: open Quorbit");
  return relay::errorReply(
      id, -32001,
      Format("Quorbit is not connected: %s. Give this app its key from Quorbit ▸ Settings ▸ AI apps, then restart it.",
             conn.dead()));
}

}  // namespace qm::app
