// The process's standard descriptors: open from the start, and waited on in
// a way that works for pipes, sockets, files and terminals alike, whether
// the parent handed them over blocking or not.
#pragma once

#include <limits.h>
#include <poll.h>

#include <cstddef>

#include "base/error.h"

namespace qm::platform {

// The most a write to a pipe takes whole, never interleaved and never in
// part, once the pipe polls writable: PIPE_BUF, 4096 bytes on Linux and
// 512 on macOS.
inline constexpr size_t kAtomicPipeWrite = PIPE_BUF;

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, as
// shells and daemons do, so that nothing the program opens later takes the
// place of a standard stream. Call it before opening anything. Returns the
// descriptors that were closed, as bits (1 << fd).
unsigned OpenMissingStandardStreams();

// Asks for room for `bytes` in the pipe on `fd` where the system lets a
// program size its pipes (Linux), so that a large reply goes out in fewer
// hand-overs to the reader. Nothing happens for anything that is not a
// pipe, where sizing is not offered, or when the system says no: it only
// saves wake-ups.
void WidenPipe(int fd, size_t bytes);

enum class Direction { read, write };

// Blocks until `fd` can be read or written without waiting, or has ended or
// failed (the next read or write then tells which). Fails only when the
// descriptor cannot be watched at all (it is not open).
Error WaitReady(int fd, Direction d);

// Whether `fd` can be read or written now; never waits.
bool ReadyNow(int fd, Direction d);

namespace internal {

using PollFunction = int (*)(pollfd*, nfds_t, int);

// WaitReady (`wait`) and ReadyNow on the given poll. A descriptor poll
// cannot watch (POLLNVAL on a descriptor that is open, as for terminals on
// macOS) is asked through select instead.
Result<bool> Ready(int fd, Direction d, bool wait, PollFunction poll_fn);

}  // namespace internal

}  // namespace qm::platform
