#include "serve/serve.h"

#include "app/connection.h"
#include "filesfolder/dir.h"
#include "relay/log.h"
#include "relay/server.h"
#include "serve/handler.h"

namespace qm::serve {

void Options::defaults() {
  relay::Options::defaults();
  app::Settings::defaults();
}

namespace {

// The files folder the file tools will use: the given one, or a temporary
// one, on the "full" tier with a usable key; none otherwise. `*held` is set
// to the folder to close when the relay has stopped (a given folder stays
// open, idle or in use, until then).
std::shared_ptr<files::Dir> openFiles(const Options& o, const app::Connection& conn, relay::Logger& log,
                                      std::shared_ptr<files::Dir>* held) {
  *held = o.Files;
  // A run killed in the middle of a download left its part file behind.
  if (*held) {
    Result<int> removed = (*held)->RemoveLeftParts(o.Now(), o.TransferTimeout);
    if (!removed.ok()) {
      log.printf("files folder: part files left by an earlier run were not looked for: %v", removed.error());
    } else if (*removed > 0) {
      log.printf("files folder: part files left by an earlier run removed: %d", *removed);
    }
  }
  if (o.Tier != "full" || !conn.dead().empty()) return nullptr;
  if (!*held) {
    Result<std::shared_ptr<files::Dir>> temp = files::Temp();
    if (!temp.ok()) {
      log.printf("file tools are off: %v", temp.error());
      return nullptr;
    }
    *held = *temp;
  }
  return *held;
}

}  // namespace

Task<int> Serve(Context ctx, Options o) {
  o.defaults();
  auto log = std::make_shared<relay::Logger>(o.Log);
  const app::Settings& settings = o;
  auto conn = std::make_shared<app::Connection>(*log, settings);

  std::shared_ptr<files::Dir> held;
  std::shared_ptr<filetools::Folder> folder;
  if (std::shared_ptr<files::Dir> dir = openFiles(o, *conn, *log, &held)) {
    folder = filetools::dirFolder(dir);
    if (o.wrapFolder) folder = o.wrapFolder(folder);
  }

  relay::Options core = o;
  core.logger = log;
  core.handler = std::make_shared<RequestHandler>(settings, conn, folder, o.afterAdmit);
  int status = co_await relay::Run(ctx, std::move(core));
  if (held) (void)held->Close();
  co_return status;
}

}  // namespace qm::serve
