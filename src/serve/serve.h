// The serve command's relay, put together: the log, the app connection,
// the sessions, the file tools over the files folder, and the request
// handler that joins them, wired into the relay core.
#pragma once

#include <functional>
#include <memory>

#include "app/settings.h"
#include "base/context.h"
#include "filetools/folder.h"
#include "relay/options.h"

namespace qm::files {
class Dir;
}

namespace qm::serve {

// Everything the relay and the app side take; zero fields get defaults.
struct Options : relay::Options, app::Settings {
  // The files folder named by the user, or none (the "full" tier then makes
  // a temporary one).
  std::shared_ptr<files::Dir> Files;

  // Hooks, empty in normal operation.
  std::function<void(const relay::Call&)> afterAdmit;
  // Puts something in place of the files folder the file tools use.
  std::function<std::shared_ptr<filetools::Folder>(std::shared_ptr<filetools::Folder>)> wrapFolder;

  void defaults();
};

// Runs the relay with `o` until the input ends, a signal cancels `ctx`, or
// standard output breaks; returns the exit status, 0 or 1.
Task<int> Serve(Context ctx, Options o);

}  // namespace qm::serve
