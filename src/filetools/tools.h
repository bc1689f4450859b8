// The relay's own file tools on the "full" tier: download_file stores a file
// object's bytes in the files folder, upload_local_file sends a file from
// that folder to a space. This record holds both: their definitions, the
// merging of those into the app's tool listings, the decision which calls
// are answered here, and the running of a claimed call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/connection.h"
#include "app/http_client.h"
#include "app/settings.h"
#include "app/snapshot.h"
#include "base/context.h"
#include "base/error.h"
#include "filetools/folder.h"
#include "filetools/members.h"
#include "relay/options.h"
#include "relay/server.h"

namespace qm::filetools {

// "connection refused": no connection to the app could be made.
extern const Error errRefused;

// An error whose text is written for the user and becomes a tool error's
// text. `whole` marks a text that carries a complete JSON document built from
// the app's error reply: it is shown unchanged, while every other text is
// redacted first.
class ToolFailure : public ErrorNode {
 public:
  ToolFailure(std::string text, bool whole) : text_(std::move(text)), whole_(whole) {}
  static Error New(std::string text, bool whole = false);
  std::string Text() const override { return text_; }
  bool whole() const { return whole_; }

 private:
  std::string text_;
  bool whole_;
};


struct ToolDefinition {
  std::string name;
  std::string raw;  // one compact JSON object
};

// The two definitions, download_file first, for a folder at `path`.
std::vector<ToolDefinition> definitions(const std::string& path, bool temporary);

class ProgressReport;

// What a transfer delivers.
struct Outcome {
  std::string text;
  std::string structured;
  Error err;
};

// Everything here runs on the relay's loop; the folder's disk work goes to
// the pool.
class LocalTools : public std::enable_shared_from_this<LocalTools> {
 public:
  // Transfers reach the app through `conn` and `client`; `settings` gives
  // their time limits (TransferTimeout, FileGrace, ErrorBodyWait).
  static Result<std::shared_ptr<LocalTools>> New(relay::Outbox& out, std::shared_ptr<app::Connection> conn,
                                                 std::shared_ptr<Folder> dir, std::shared_ptr<app::HTTPClient> client,
                                                 const app::Settings& settings);

  // The app's tools/list result with the local definitions merged into the
  // last page of a listing; unchanged (byte for byte) where nothing is added.
  std::string extend(std::string_view params, std::string_view result);

  struct Claim {
    std::string name;
    std::optional<MemberMap> members;
    bool claimed = false;
  };
  // Whether a tools/call with these params is answered here.
  Claim claims(std::string_view params);

  // Runs a claimed call; the reply, or none when the call was cancelled or
  // turned away after the tools closed.
  Task<std::optional<relay::Reply>> call(std::shared_ptr<relay::Call> c, std::string name,
                                         std::optional<MemberMap> m);

  // The transfer time limit in whole minutes, at least 1.
  int64_t minutes() const;

  // Near the shutdown deadline: no call starts any more.
  void close() { closed_ = true; }
  int32_t running() const { return running_; }
  int32_t stalled() const { return stalled_; }
  bool dropped() const { return dropped_; }
  const Folder& dir() const { return *dir_; }

  // The pieces of a transfer, public for tests. With `progress`, the bytes
  // moved are counted into it.
  Task<Outcome> transfer(Context ctx, app::Snapshot snap, std::string name, std::optional<MemberMap> m,
                         std::shared_ptr<ProgressReport> progress = nullptr);
  Task<Outcome> download(Context ctx, app::Snapshot snap, MemberMap args,
                         std::shared_ptr<ProgressReport> progress = nullptr);
  Task<Outcome> upload(Context ctx, app::Snapshot snap, MemberMap args,
                       std::shared_ptr<ProgressReport> progress = nullptr);
  Task<Result<std::shared_ptr<app::HTTPResponse>>> request(Context ctx, std::string method, std::string path,
                                                           std::shared_ptr<app::BodyStream> body, int64_t bodySize,
                                                           app::Snapshot snap,
                                                           std::map<std::string, std::string> headers);
  Task<Error> refusedStatus(Context ctx, app::Snapshot snap, std::shared_ptr<app::HTTPResponse> r);
  // The whole of the body when it ends within `limit` bytes, without error,
  // before `ctx` ends and (when positive) within `wait`; otherwise nothing.
  static Task<std::optional<std::string>> readBounded(Context ctx, std::shared_ptr<app::HTTPResponse> source,
                                                      size_t limit, Duration wait);

 private:
  LocalTools(relay::Outbox& out, std::shared_ptr<app::Connection> conn, std::shared_ptr<Folder> dir,
             std::shared_ptr<app::HTTPClient> client, const app::Settings& settings);

  struct ObjectInfo {
    std::string name;
    std::string ext;  // with its dot, or empty
  };
  Task<Result<ObjectInfo>> objectName(Context ctx, app::Snapshot snap, std::string space, std::string file);
  std::optional<relay::Reply> finish(const relay::Call& c, const Context& transfer, const app::Snapshot& snap,
                                     const std::string& name, const Outcome& o);
  // Runs the transfer as a task of its own, so that the call can be
  // answered without it when it is stuck in the folder.
  struct Running;
  static Task<void> runTransfer(std::shared_ptr<LocalTools> self, std::shared_ptr<Running> r, Context ctx,
                                app::Snapshot snap, std::string name, std::optional<MemberMap> m,
                                std::shared_ptr<ProgressReport> progress);

  relay::Outbox& out_;
  std::shared_ptr<app::Connection> conn_;
  std::shared_ptr<Folder> dir_;
  std::shared_ptr<app::HTTPClient> client_;
  Duration grace_;
  Duration timeout_;
  Duration errorWait_;
  std::function<TimePoint()> progressClock_;
  std::vector<ToolDefinition> defs_;

  int32_t running_ = 0;
  int32_t stalled_ = 0;
  bool closed_ = false;
  bool dropped_ = false;

  std::set<std::string> served_;
  std::set<std::string> active_;
};

// Argument helpers shared by both tools.
Result<MemberMap> arguments(std::string_view tool, const std::optional<MemberMap>& m);
Error onlyArguments(std::string_view tool, const MemberMap& args, const std::vector<std::string_view>& allowed);
struct SegmentValue {
  std::string text;
  std::string escaped;
};
Result<SegmentValue> segment(const MemberMap& args, std::string_view argument);
// A JSON number that is a whole number from 0 to 2147483647.
std::optional<int64_t> wholeNumber(std::string_view raw);
// Whether a failed request cannot have reached the app.
bool notSent(const Error& err);

// The app's REST error reply condensed into a short JSON text, or "Quorbit
// answered HTTP <status>" when the body is not such a reply.
std::string restFailure(std::string_view body, int status, std::string_view key);

}  // namespace qm::filetools
