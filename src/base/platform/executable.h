// Where the running program came from: the file the process executes and
// the name it was started as.
#pragma once

#include <string>

#include "base/error.h"

namespace qm::platform {

// The path of the file the running process executes, as the system reports
// it; a relative report is made absolute against the working directory the
// process started in.
Result<std::string> ExecutablePath();

// The program name from the command line (argv[0]); empty when the system
// does not tell.
std::string ProgramName();

// The working directory when the process started; empty when unknown.
const std::string& StartDirectory();

}  // namespace qm::platform
