// Sockets for the exchanges with the app.
#pragma once

#include "base/error.h"

namespace qm::platform {

// A new IPv4 TCP socket, non-blocking and not inherited by child processes.
// Linux makes it so in the one call; elsewhere it takes two more.
Result<int> LoopbackSocket();

}  // namespace qm::platform
