#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/platform/stdio_ready.h"
#include "base/stream.h"
#include "cli/commands.h"

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor would otherwise
  // be taken by the next file or pipe, and the relay would read or write
  // that instead.
  unsigned missing = qm::platform::OpenMissingStandardStreams();
  // A large reply then reaches the assistant in fewer hand-overs.
  qm::platform::WidenPipe(1, 1 << 20);
  std::vector<std::string> args(argv + 1, argv + argc);
  qm::cli::Streams io{std::make_shared<qm::FdInput>(0), std::make_shared<qm::FdWriter>(1),
                      std::make_shared<qm::FdWriter>(2)};
  // Replies written to a standard output that was closed would vanish:
  // the relay treats it as broken from the start.
  io.outClosed = (missing & (1u << 1)) != 0;
  int status = qm::cli::run(args, io);
  // A run that met its shutdown deadline may leave tasks behind that still
  // work (a request the app never answers, a write that hangs). Ending
  // here without destroying static objects under them (the JSON parser's
  // among them) keeps the exit status; the streams write unbuffered.
  std::fflush(nullptr);
  std::_Exit(status);
}
