// Who is at the other end of a loopback TCP connection.
//
// The relay sends the API key to whatever listens on the app's port. Before
// the first byte of a request goes out, the caller learns which user owns
// the socket at the other end and sends nothing unless it is its own user:
// a port left behind by the app can be taken by another user's process.
#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace qm::platform {

// The user id that owns the socket at the other end of `fd`, a connected TCP
// socket of this process to a loopback address (127.0.0.0/8, ::1, or either
// in v4-mapped form). The other end is the app's accepted socket, whose
// owner is the user that made the listener; a listener bound as an IPv6
// dual-stack socket ([::]:PORT) is found through its v4-mapped form when
// `fd` is an IPv4 socket.
//
// Fails, with a text naming the port and the reason, when the answer cannot
// be found out: `fd` is not a connected internet socket to a loopback
// address, the system refuses to tell, the other end has closed or is not
// found. Callers then send nothing. On macOS only the user's own processes
// can be examined, so an other end held by another user's process is "not
// found" rather than another uid. Safe to call from several threads at once.
Result<uid_t> LoopbackPeerUid(int fd);

}  // namespace qm::platform
