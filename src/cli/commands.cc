/*
 * Picks a command by the first argument and turns its outcome into an exit status. Serving reads
 * its flags, checks the tier and the files folder, and only then does the process-wide setup and
 * hands the streams to the relay, so a bad command line ends before a loop or a thread is started
 * here. The environment supplies the key, and the folder when no flag names one.
 */
#include "cli/commands.h"

#include <cstdlib>
#include <string>

#include "app/http_client.h"
#include "base/format.h"
#include "base/paths.h"
#include "cli/build_namespace.h"
#include "cli/endpoint_cmd.h"
#include "cli/flags.h"
#include "cli/signals.h"
#include "filesfolder/dir.h"
#include "base/loop.h"
#include "serve/serve.h"

namespace qm::cli {

namespace {
Task<int> serveOnLoop(serve::Options o);
}  // namespace

int usageError(ByteWriter& err, std::string_view message) {
  writeText(err, Format("quorbit-mcp: %s\n", message));
  writeText(err, kUsage);
  return 2;
}

int run(const std::vector<std::string>& args, const Streams& io) {
  std::string command = args.empty() ? "" : args[0];
  // With no arguments both iterators are end(), because begin() + 1 would step past an empty
  // vector.
  std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  if (command == "serve") return serveCmd(rest, io);
  if (command == "endpoint") return endpointCmd(rest, *io.out, *io.err);
  if (command == "version") return versionCmd(rest, *io.out, *io.err);
  writeText(*io.err, kUsage);
  return 2;
}

int serveCmd(const std::vector<std::string>& args, const Streams& io) {
  // The key leaves the environment before anything else can fail, so no
  // child process or crash report ever sees it.
  const char* key_env = std::getenv("QUORBIT_API_KEY");
  // Copied before the variable is removed, since getenv's pointer may not stay valid after that.
  // An unset variable gives an empty key, which is not refused here.
  std::string key = key_env ? key_env : "";
  ::unsetenv("QUORBIT_API_KEY");

  FlagSet flags;
  std::string tier = "full";
  std::string files_dir;
  flags.text("tier", &tier);
  flags.text("files-dir", &files_dir);
  if (!flags.parse(args, *io.err)) return 2;
  // A stray argument ends with 2 and no text, unlike a bad flag, for which parse has already
  // written a complaint.
  if (!flags.rest().empty()) return 2;

  if (tier != "small" && tier != "large" && tier != "full") {
    return usageError(*io.err, "--tier must be small, large or full");
  }

  std::string candidate;
  std::string source;
  bool have_folder = false;
  // Presence decides, not the value: `--files-dir=` overrides the variable with an empty folder,
  // which is then refused as not absolute.
  if (flags.seen("files-dir")) {
    candidate = files_dir;
    source = "--files-dir";
    have_folder = true;
  } else {
    const char* env = std::getenv("QUORBIT_MCP_FILES_DIR");
    candidate = env ? env : "";
    source = "QUORBIT_MCP_FILES_DIR";
    // The literal placeholder counts as unset. Taken as a folder it would fail the absolute path
    // check and stop the program.
    have_folder = !candidate.empty() && candidate != "${user_config.files_dir}";
  }
  std::shared_ptr<files::Dir> folder;
  if (have_folder) {
    if (candidate.empty() || candidate[0] != '/') return usageError(*io.err, source + " must be an absolute path");
    std::vector<std::string> app_folders;
    const char* home = std::getenv("HOME");
    // An unset or relative HOME adds no app folder to the list.
    if (home && home[0] == '/') app_folders.push_back(joinPath(home, ".quorbit"));
    Result<std::shared_ptr<files::Dir>> opened = files::Open(candidate, app_folders);
    if (!opened.ok()) {
      writeText(*io.err, Format("quorbit-mcp: %s: %v\n", source, opened.error()));
      return 6;
    }
    folder = *opened;
  }

  app::InitHTTP();  // before any thread starts
  ignoreBrokenPipe();

  serve::Options o;
  o.Key = std::move(key);
  o.Tier = tier;
  o.Endpoint = std::make_shared<endpoint::File>(endpoint::Open(Namespace()));
  o.Files = folder;
  o.In = io.in;
  o.Out = io.out;
  o.Log = io.err;
  o.OutBroken = io.outClosed;
  // The relay's one loop runs on this thread until the relay has stopped.
  Loop loop;
  return loop.Run(serveOnLoop(std::move(o)));
}

namespace {

Task<int> serveOnLoop(serve::Options o) {
  // Held in this coroutine's frame, so the context it hands out lives until Serve has finished.
  SignalNotifier signals(Context::Background().WithCancel());
  co_return co_await serve::Serve(signals.context(), std::move(o));
}

}  // namespace

}  // namespace qm::cli
