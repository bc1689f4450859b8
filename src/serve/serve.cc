#include "serve/serve.h"

#include <optional>

#include "app/connection.h"
#include "base/pool.h"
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

// What opening the files folder found; made on the pool, logged on the loop.
struct FilesAtStart {
  // The folder to close when the relay has stopped: the given one (open,
  // idle or in use, until then) or a temporary one.
  std::shared_ptr<files::Dir> held;
  // Whether the file tools use `held`.
  bool use = false;
  // Part files left by an earlier run, looked for in a given folder.
  std::optional<Result<int>> removed;
  // Why there is no temporary folder.
  Error tempFailed;
};

// The files folder the file tools will use: the given one, or a temporary
// one, when `wanted` (the "full" tier with a usable key). Disk work: runs on
// the pool, with nothing a task holds.
FilesAtStart prepareFiles(std::shared_ptr<files::Dir> given, std::chrono::system_clock::time_point now,
                          Duration transfer_limit, bool wanted) {
  FilesAtStart f;
  f.held = std::move(given);
  // A run killed in the middle of a download left its part file behind.
  if (f.held) f.removed = f.held->RemoveLeftParts(now, transfer_limit);
  if (!wanted) return f;
  if (!f.held) {
    Result<std::shared_ptr<files::Dir>> temp = files::Temp();
    if (!temp.ok()) {
      f.tempFailed = temp.error();
      return f;
    }
    f.held = *temp;
  }
  f.use = true;
  return f;
}

// Opens the files folder; none when the run ends first (a folder that
// hangs holds up no stop).
Task<FilesAtStart> openFiles(const Context& ctx, const Options& o, const app::Connection& conn,
                             relay::Logger& log) {
  bool wanted = o.Tier == "full" && conn.dead().empty();
  auto prepare = [given = o.Files, now = o.Now(), limit = o.TransferTimeout, wanted] {
    return prepareFiles(given, now, limit, wanted);
  };
  auto job = Job<FilesAtStart>::Start(Lane::disk, std::move(prepare));
  size_t first = co_await Select(On(job->done()), On(ctx.done()));
  if (first != 0) co_return FilesAtStart{};
  FilesAtStart f = std::move(job->result());
  if (f.removed && !f.removed->ok()) {
    log.printf("files folder: part files left by an earlier run were not looked for: %v", f.removed->error());
  } else if (f.removed && **f.removed > 0) {
    log.printf("files folder: part files left by an earlier run removed: %d", **f.removed);
  }
  if (!f.tempFailed.ok()) log.printf("file tools are off: %v", f.tempFailed);
  co_return f;
}

// Closes the folder on the pool once the relay has stopped.
Task<void> closeFiles(std::shared_ptr<files::Dir> held) {
  auto close = [&held] { return held->Close(); };
  (void)co_await Blocking(Lane::disk, close);
}

}  // namespace

Task<int> Serve(Context ctx, Options o) {
  o.defaults();
  auto log = std::make_shared<relay::Logger>(o.Log);
  const app::Settings& settings = o;
  auto conn = std::make_shared<app::Connection>(*log, settings);

  FilesAtStart files = co_await openFiles(ctx, o, *conn, *log);
  std::shared_ptr<filetools::Folder> folder;
  if (files.use) {
    folder = filetools::dirFolder(files.held);
    if (o.wrapFolder) folder = o.wrapFolder(folder);
  }

  relay::Options core = o;
  core.logger = log;
  core.handler = std::make_shared<RequestHandler>(settings, conn, folder, o.afterAdmit);
  int status = co_await relay::Run(ctx, std::move(core));
  if (files.held) co_await closeFiles(std::move(files.held));
  co_return status;
}

}  // namespace qm::serve
