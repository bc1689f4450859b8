#include <string>
#include <vector>

#include "base/stream.h"
#include "cli/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  qm::cli::Streams io{std::make_shared<qm::FdReader>(0), std::make_shared<qm::FdWriter>(1),
                      std::make_shared<qm::FdWriter>(2)};
  return qm::cli::run(args, io);
}
