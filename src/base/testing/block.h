// Waiting for a signal from a test's own thread, outside any loop.
#pragma once

#include "base/timer.h"
#include "base/wait.h"

namespace qm::testing {

// Blocks the calling thread (which must not run a loop) until `s` fires or
// `limit` passes; whether it fired.
bool BlockUntil(const Signal& s, Duration limit);

}  // namespace qm::testing
