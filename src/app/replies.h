// Replies the relay builds for the client about the app connection.
#pragma once

#include <string_view>

#include "app/connection.h"
#include "relay/frame.h"

namespace qm::app {

// "Quorbit can't be reached" when the key is usable, else the not-connected
// text naming the key problem; both -32001.
relay::Reply notConnected(const Connection& conn, std::string_view id);

}  // namespace qm::app
