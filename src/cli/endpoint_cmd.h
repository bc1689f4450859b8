// The endpoint command: one JSON line telling whether, and on which port,
// the app can be reached, after the program has checked its own executable.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "base/timer.h"
#include "endpoint/file.h"

namespace qm::cli {

int endpointCmd(const std::vector<std::string>& args, ByteWriter& out, ByteWriter& err);

// Whether this process runs from where it should (endpoint::File's
// CheckExecutable, with the started name and the executable's path).
Error checkSelf(const endpoint::File& f);

// The name the program was started as: its command-line name when that
// holds a separator, else the executable's path.
std::string startedName(std::string_view program, std::string_view executable);

// What the background read found: the port (0 when unread) and the first
// failure, if any.
struct PortCheck {
  int port = 0;
  Error err;
};

// Runs `probe` in a task of its own, waits at most `limit` for it and writes
// the report line; the task is left to itself when it is late. Returns the
// command's status.
int reportEndpoint(std::function<PortCheck()> probe, Duration limit, ByteWriter& out);

}  // namespace qm::cli
