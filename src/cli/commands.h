// The program's entry: command dispatch, the serve command and the pieces
// the other commands share.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/stream.h"

namespace qm::cli {

struct Streams {
  std::shared_ptr<AsyncReader> in;
  std::shared_ptr<ByteWriter> out;
  std::shared_ptr<ByteWriter> err;
  // Standard output was closed when the program started (it now points at
  // /dev/null): whatever is written there is lost.
  bool outClosed = false;
};

// Runs the command named by args[0] (the arguments after the program name)
// and returns the exit status.
int run(const std::vector<std::string>& args, const Streams& io);

int serveCmd(const std::vector<std::string>& args, const Streams& io);
int versionCmd(const std::vector<std::string>& args, ByteWriter& out, ByteWriter& err);

// Writes "quorbit-mcp: <message>" and the usage text; returns 2.
int usageError(ByteWriter& err, std::string_view message);

}  // namespace qm::cli
