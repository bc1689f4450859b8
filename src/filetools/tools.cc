/*
 * Advertises two file tools inside the app's own tool listing and runs the calls that are meant
 * for them. The listing merge records which names the app serves itself, and the claim check reads
 * that record, so a call goes to the local twin only while the app offers no tool of that name. A
 * claimed call passes a gate that yields a port and key snapshot, then runs its transfer as a
 * separate task that it waits for only up to the time limit and a grace period. The outcome is
 * turned into a reply at one place, where error texts are also redacted. Counters of running and
 * stuck transfers are shared between the waiting call and the transfer task.
 */
#include "filetools/tools.h"

#include <algorithm>

#include "app/replies.h"
#include "app/upstream.h"
#include "base/format.h"
#include "base/json_text.h"
#include "base/timer.h"
#include "base/utf8.h"
#include "filetools/progress.h"
#include "relay/log.h"

namespace qm::filetools {

// Compared by identity through Is: request returns it when no connection was made, and finish
// turns it into the text that asks the user to open the app.
const Error errRefused = Sentinel("connection refused");

// With `whole` left false, finish redacts the text before showing it; restFailure's JSON is passed
// with true because it has had the key removed already.
Error ToolFailure::New(std::string text, bool whole) {
  return Error(std::make_shared<ToolFailure>(std::move(text), whole));
}

namespace {

constexpr std::string_view kDownload = "download_file";
constexpr std::string_view kUpload = "upload_local_file";
// Once this many abandoned transfers are outstanding, call answers with an error at once instead
// of starting another one that might hang too. The count falls again when a stuck transfer ends.
constexpr int32_t kStuckLimit = 4;

void Str(std::string& out, std::string_view text) { json::AppendString(out, text, /*escape_html=*/false); }

// One property of an input schema: {"description":…,["minimum":0,]"type":…}.
void Property(std::string& out, std::string_view name, std::string_view description, std::string_view type,
              bool minimum_zero = false) {
  Str(out, name);
  out += ":{\"description\":";
  Str(out, description);
  // The members are written in alphabetical order, which puts minimum between description and
  // type.
  if (minimum_zero) out += ",\"minimum\":0";
  out += ",\"type\":";
  Str(out, type);
  out += "}";
}

}  // namespace

// Writes the JSON by hand, compact and with sorted member names. extend pastes these texts into
// the listing, so each must be one complete object; a new property needs its own comma and its
// place in the order.
std::vector<ToolDefinition> definitions(const std::string& path, bool temporary) {
  const std::string space_description = "Space id, from `list_spaces`";

  std::string down = "{\"description\":";
  std::string text = "Download a file's bytes into " + path +
                     " on the computer running this MCP server and return its local "
                     "path, filename, media_type and size. The file gets a new name there; nothing is overwritten. "
                     "file_id is "
                     "the file object's id, as upload_file and upload_local_file return it and file and image blocks "
                     "reference it.";
  // Only the download text gets this addition, since it is the saved file that would be lost with
  // the folder.
  if (temporary) {
    text += " That directory is temporary and new for every session: tell the user to move a file they want to "
            "keep.";
  }
  Str(down, text);
  down += ",\"inputSchema\":{\"additionalProperties\":false,\"properties\":{";
  Property(down, "file_id", "File object id, or an icon_image value", "string");
  down += ",";
  Property(down, "space_id", space_description, "string");
  down += ",";
  Property(down, "width", "Image variant width in pixels; 0 or absent for the original", "integer", true);
  down += "},\"required\":[\"space_id\",\"file_id\"],\"type\":\"object\"},\"name\":";
  Str(down, kDownload);
  down += "}";

  std::string up = "{\"description\":";
  Str(up, "Upload a file from " + path +
              " on the computer running this MCP server into a space. Only files in that "
              "directory can be uploaded, by a path relative to it: ask the user to put the file there first. "
              "Returns the stored file object's id, "
              "which file blocks, image blocks and icon_image values reference. For a file on the web, use "
              "upload_file with its url.");
  up += ",\"inputSchema\":{\"additionalProperties\":false,\"properties\":{";
  Property(up, "dry_run", "Validate and report without committing", "boolean");
  up += ",";
  Property(up, "path", "The file's path relative to " + path + ", e.g. report.pdf", "string");
  up += ",";
  Property(up, "space_id", space_description, "string");
  up += "},\"required\":[\"space_id\",\"path\"],\"type\":\"object\"},\"name\":";
  Str(up, kUpload);
  up += "}";

  return {{std::string(kDownload), down}, {std::string(kUpload), up}};
}

LocalTools::LocalTools(relay::Outbox& out, std::shared_ptr<app::Connection> conn, std::shared_ptr<Folder> dir,
                       std::shared_ptr<app::HTTPClient> client, const app::Settings& settings)
    : out_(out),
      conn_(std::move(conn)),
      dir_(std::move(dir)),
      client_(std::move(client)),
      grace_(settings.FileGrace),
      timeout_(settings.TransferTimeout),
      errorWait_(settings.ErrorBodyWait),
      progressClock_(settings.progressClock) {}

Result<std::shared_ptr<LocalTools>> LocalTools::New(relay::Outbox& out, std::shared_ptr<app::Connection> conn,
                                                    std::shared_ptr<Folder> dir,
                                                    std::shared_ptr<app::HTTPClient> client,
                                                    const app::Settings& settings) {
  // The constructor is private, so std::make_shared can't reach it and the object is created with
  // new.
  std::shared_ptr<LocalTools> t(new LocalTools(out, std::move(conn), std::move(dir), std::move(client), settings));
  t->defs_ = definitions(t->dir_->Path(), t->dir_->Temporary());
  // Both names are active from the start, so a client that calls a tool without listing first is
  // still answered here.
  for (const ToolDefinition& d : t->defs_) t->active_.insert(d.name);
  return t;
}

// Adding 30 seconds before the whole division rounds to the nearest minute: 90 s becomes 120 s and
// gives 2, 600 s becomes 630 s and gives 10. 20 s becomes 50 s and gives 0, which is raised to 1.
int64_t LocalTools::minutes() const {
  int64_t m = std::chrono::duration_cast<std::chrono::seconds>(timeout_ + std::chrono::seconds(30)).count() / 60;
  return std::max<int64_t>(m, 1);
}

// Works through a listing page by page: it notes the names the app lists, and only on the page
// without a next cursor appends the definitions whose names were not seen. Results it can't read
// come back before served_ or active_ is touched.
std::string LocalTools::extend(std::string_view params, std::string_view result) {
  std::string unchanged(result);
  auto list = json::Members(result);
  if (!list) return unchanged;
  // A repeated member keeps its last value.
  std::map<std::string, std::string_view> fields;
  // The map also sorts the members, which is why a merged result comes out in name order whatever
  // the app's order was.
  for (auto& [name, value] : *list) fields[name] = value;

  std::vector<std::string_view> tools;
  auto it = fields.find("tools");
  if (it == fields.end()) return unchanged;
  if (it->second != "null") {
    auto elements = json::Elements(it->second);
    if (!elements) return unchanged;
    tools = std::move(*elements);
  }

  // A cursor that is missing, null or not a string stays empty here and so counts as the start of
  // a new listing.
  std::string cursor;
  if (!json::TrimJSONSpace(params).empty()) {
    if (auto got = json::Members(params)) {
      std::optional<std::string_view> raw;
      for (auto& [name, value] : *got) {
        if (name == "cursor") raw = value;
      }
      if (raw && *raw != "null") {
        std::optional<std::string> decoded = json::DecodeString(*raw);
        if (decoded) cursor = *decoded;
      }
    }
  }

  std::string next;
  if (auto n = fields.find("nextCursor"); n != fields.end() && n->second != "null") {
    std::optional<std::string> decoded = json::DecodeString(n->second);
    // This check has to come before the sets change, so that an unreadable page leaves the claims
    // as they were.
    if (!decoded) return unchanged;
    next = *decoded;
  }

  // A request without a cursor begins a new listing. Later pages add to the names already seen, so
  // a tool on page one still counts on page three.
  if (cursor.empty()) served_.clear();
  for (std::string_view tool : tools) {
    std::optional<std::string> name = json::StringMember(tool, "name");
    if (!name) continue;
    served_.insert(*name);
    // The app's tool takes over as soon as its page is seen, without waiting for the end of the
    // listing.
    active_.erase(*name);
  }
  // More pages follow, and one of them may still hold a tool of the same name, so nothing can be
  // added yet.
  if (!next.empty()) return unchanged;

  std::set<std::string> added;
  std::string array = "[";
  for (size_t i = 0; i < tools.size(); ++i) {
    if (i > 0) array += ",";
    array += tools[i];
  }
  for (const ToolDefinition& d : defs_) {
    if (served_.count(d.name)) continue;
    if (array.size() > 1) array += ",";
    array += d.raw;
    added.insert(d.name);
  }
  array += "]";
  // Replaced as a whole, so a local tool whose app twin is gone from this listing becomes active
  // again. It happens before the return below because an empty set must take effect too.
  active_ = added;
  if (added.empty()) return unchanged;

  // The map holds views, so `array` must stay alive and unchanged until the loop below has copied
  // it.
  fields["tools"] = array;
  std::string out = "{";
  for (auto& [name, value] : fields) {
    if (out.size() > 1) out += ",";
    json::AppendString(out, name, /*escape_html=*/true);
    out += ":";
    if (!json::AppendCompact(out, value, /*escape_html=*/true)) return unchanged;
  }
  out += "}";
  return out;
}

// Tries the strict reading first and falls back to a lenient one that finds only the name. In the
// fallback the claim carries no members, and a claimed call then fails in arguments with a
// readable error instead of being passed on.
LocalTools::Claim LocalTools::claims(std::string_view params) {
  Claim c;
  std::optional<MemberMap> m = members(params);
  bool named = false;
  if (m) {
    auto it = m->find("name");
    if (it != m->end()) {
      if (std::optional<std::string> name = json::DecodeString(it->second)) {
        c.name = *name;
        c.members = std::move(m);
        named = true;
      }
    }
  }
  if (!named) {
    std::optional<std::string> name = json::StringMember(params, "name");
    if (!name) return c;
    c.name = *name;
  }
  c.claimed = active_.count(c.name) > 0;
  return c;
}

// A transfer's outcome, handed from its own task to the call that waits.
struct LocalTools::Running {
  // Set before `done` fires; the waiting call reads it only after seeing the signal.
  std::optional<Outcome> outcome;
  Signal done;
  bool abandoned = false;  // the call stopped waiting: it counts as stuck
};

// Static and holding its own shared pointers, so the tools and the result record outlive a call
// that has already been answered.
Task<void> LocalTools::runTransfer(std::shared_ptr<LocalTools> self, std::shared_ptr<Running> r, Context ctx,
                                   app::Snapshot snap, std::string name, std::optional<MemberMap> m,
                                   std::shared_ptr<ProgressReport> progress) {
  r->outcome = co_await self->transfer(ctx, snap, name, m, progress);
  --self->running_;
  // An abandoned transfer still ends on its own some time; only then does
  // it stop counting as stuck.
  if (r->abandoned) --self->stalled_;
  // Fires last, so the call wakes to a stored outcome and settled counters.
  r->done.Fire();
}

// Counts the call, turns it away or gates it, then waits for the transfer in two stages: up to its
// time limit or cancellation, then for the grace period. A transfer still silent after both is
// abandoned and the call answered without it.
Task<std::optional<relay::Reply>> LocalTools::call(std::shared_ptr<relay::Call> c, std::string name,
                                                   std::optional<MemberMap> m) {
  // Each early return below must take this back. Once the task is spawned, runTransfer does it
  // instead, even for an abandoned transfer.
  ++running_;
  if (closed_ || c->ctx.Done()) {
    --running_;
    dropped_ = true;
    co_return std::nullopt;
  }
  const std::string& id = c->msg.id;
  if (stalled_ >= kStuckLimit) {
    --running_;
    co_return relay::toolErrorReply(
        id, Format("the files folder %s does not answer: earlier transfers are still stuck in it. Restart this app.",
                   dir_->Path()));
  }
  Result<app::Snapshot> gated = co_await conn_->gate(c->ctx);
  if (!gated.ok()) {
    --running_;
    co_return app::notConnected(*conn_, id);
  }
  app::Snapshot snap = *gated;

  // Derived from the call's context, so cancelling the call ends the transfer as well as the time
  // limit does.
  Context transfer = c->ctx.WithTimeout(timeout_);
  std::shared_ptr<ProgressReport> progress;
  if (std::optional<std::string> token = progressToken(m)) {
    ProgressReport::clockFn now = progressClock_;
    if (!now) now = [] { return Clock::now(); };
    relay::Outbox* out = &out_;
    progress = std::make_shared<ProgressReport>(
        std::move(*token), name == kDownload ? "downloaded" : "uploaded",
        [out, c](std::string line) { return out->notifyFor(c, std::move(line)); }, std::move(now));
  }
  auto running = std::make_shared<Running>();
  Spawn(runTransfer(shared_from_this(), running, transfer, snap, name, m, progress));

  co_await Select(On(running->done), On(transfer.done()));
  if (!running->done.Fired()) {
    // The context has ended but the transfer has not reported yet. The grace period lets it wind
    // down and deliver its own outcome.
    Timer grace(grace_);
    co_await Select(On(running->done), On(grace.signal()));
  }
  Outcome got;
  if (running->done.Fired()) {
    got = std::move(*running->outcome);
  } else {
    // The flag and the counter belong together: runTransfer lowers stalled_ only when it finds the
    // flag set.
    running->abandoned = true;
    ++stalled_;
    out_.log().printf("%s: the files folder does not answer; the transfer was abandoned", name);
    got = Outcome{"", "", Error::New("the files folder does not answer")};
  }
  // Must come before the Cancel below: finish reads transfer.Done() as a passed time limit, and a
  // cancelled context would look the same.
  std::optional<relay::Reply> reply = finish(*c, transfer, snap, name, got);
  transfer.Cancel();
  co_return reply;
}

// The order of the checks decides which text wins. A cancelled call gets no reply; a ToolFailure
// comes before the time limit, so a specific reason is kept even if the limit has passed too.
std::optional<relay::Reply> LocalTools::finish(const relay::Call& c, const Context& transfer,
                                               const app::Snapshot& snap, const std::string& name,
                                               const Outcome& o) {
  const std::string& id = c.msg.id;
  if (o.err) {
    if (c.ctx.Done()) return std::nullopt;
    const Error& err = o.err;
    if (err.Is(app::errUnreadable) || err.Is(errRefused)) {
      return relay::toolErrorReply(id, "Quorbit can't be reached: open Quorbit");
    }
    if (err.Is(app::errMoved)) {
      return relay::toolErrorReply(id,
                                   "Quorbit moved to another port during the transfer, which was stopped. Try again.");
    }
    if (const ToolFailure* f = err.Find<ToolFailure>()) {
      return relay::toolErrorReply(id, f->whole() ? f->Text() : app::redact(f->Text(), snap.key));
    }
    if (transfer.Done()) {
      return relay::toolErrorReply(id, Format("the transfer did not finish within %d minutes", minutes()));
    }
    if (const files::Refusal* r = err.Find<files::Refusal>()) {
      return relay::toolErrorReply(id, app::redact(r->Text(), snap.key));
    }
    // The detail goes to the log, with the key redacted, while the user gets a general sentence.
    out_.log().printf("%s: %s", name, app::redact(err.Text(), snap.key));
    return relay::toolErrorReply(id, "the file could not be transferred");
  }
  std::string result = "{\"content\":[{\"text\":";
  json::AppendString(result, o.text, /*escape_html=*/true);
  result += ",\"type\":\"text\"}],\"structuredContent\":";
  // The structured part is JSON already and is inserted as such, whereas the text part is encoded
  // as a string. If this or the encoding of the reply fails, the error at the end is returned.
  if (json::AppendCompact(result, o.structured, /*escape_html=*/true)) {
    result += "}";
    Result<relay::Reply> r = relay::encode(relay::WireReply{id, result, ""});
    if (r.ok()) return std::move(*r);
  }
  return relay::toolErrorReply(id, "the file tool's result could not be written");
}

// A name other than download_file means an upload here; active_ holds only names from defs_, so a
// claimed call brings one of the two.
Task<Outcome> LocalTools::transfer(Context ctx, app::Snapshot snap, std::string name, std::optional<MemberMap> m,
                                   std::shared_ptr<ProgressReport> progress) {
  Result<MemberMap> args = arguments(name, m);
  if (!args.ok()) co_return Outcome{"", "", args.error()};
  if (name == kDownload) co_return co_await download(ctx, snap, std::move(*args), progress);
  co_return co_await upload(ctx, snap, std::move(*args), progress);
}

Result<MemberMap> arguments(std::string_view tool, const std::optional<MemberMap>& m) {
  if (!m) return ToolFailure::New(Format("%s was called with params that are not one plain object", tool));
  std::vector<std::string> unexpected;
  for (auto& [name, value] : *m) {
    if (name == "name" || name == "arguments" || name == "_meta") continue;
    // Cut to 40 characters so that a caller's long member name doesn't fill the error text.
    unexpected.push_back(utf8::Truncate(name, 40));
  }
  if (!unexpected.empty()) {
    std::sort(unexpected.begin(), unexpected.end());
    std::string list;
    for (const std::string& u : unexpected) list += (list.empty() ? "" : ", ") + u;
    return ToolFailure::New(Format("%s was called with unexpected members beside name and arguments: %s", tool, list));
  }
  auto it = m->find("arguments");
  // Absent and null both become an empty map; segment then refuses a required id by its name.
  if (it == m->end() || json::TrimJSONSpace(it->second) == "null") return MemberMap{};
  std::optional<MemberMap> args = members(it->second);
  if (!args) return ToolFailure::New(Format("%s takes its arguments as one object, each name once", tool));
  return std::move(*args);
}

// Lists the allowed names in the caller's order but the unexpected ones sorted; an empty Error
// means all names are allowed.
Error onlyArguments(std::string_view tool, const MemberMap& args, const std::vector<std::string_view>& allowed) {
  std::vector<std::string> unexpected;
  for (auto& [name, value] : args) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) unexpected.push_back(name);
  }
  if (unexpected.empty()) return Error();
  std::sort(unexpected.begin(), unexpected.end());
  std::string want, got;
  for (std::string_view a : allowed) want += (want.empty() ? "" : ", ") + std::string(a);
  for (const std::string& u : unexpected) got += (got.empty() ? "" : ", ") + u;
  return ToolFailure::New(Format("%s takes %s; unexpected: %s", tool, want, got));
}

Result<SegmentValue> segment(const MemberMap& args, std::string_view argument) {
  Error bad = ToolFailure::New(Format("%s must be an id (one path segment)", argument));
  auto it = args.find(std::string(argument));
  if (it == args.end()) return bad;
  std::optional<std::string> text = json::DecodeString(json::TrimJSONSpace(it->second));
  if (!text || text->empty() || *text == "." || *text == ".." ||
      text->find_first_of("/\\") != std::string::npos) {
    return bad;
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text->size());
  // The unsigned type keeps the shift below within 0 to 15. The byte C3 gives 12 and 3, written as
  // %C3, so é becomes %C3%A9.
  for (unsigned char c : *text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      escaped.push_back(static_cast<char>(c));
    } else {
      escaped.push_back('%');
      escaped.push_back(kHex[c >> 4]);
      escaped.push_back(kHex[c & 15]);
    }
  }
  return SegmentValue{std::move(*text), std::move(escaped)};
}

std::optional<int64_t> wholeNumber(std::string_view raw) {
  std::string_view t = json::TrimJSONSpace(raw);
  // The JSON check keeps out forms that strtod would accept, such as 0x10. The first character
  // rules out strings, null and true.
  if (t.empty() || !(t[0] == '-' || (t[0] >= '0' && t[0] <= '9')) || !json::Valid(t)) return std::nullopt;
  std::string text(t);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  // The range is tested first, so the cast to int64_t only sees values that fit. 1e400 becomes
  // infinity and fails there; 1.5 fails because it differs from its truncated value 1.
  if (!(v >= 0 && v <= 2147483647.0) || v != static_cast<double>(static_cast<int64_t>(v))) return std::nullopt;
  return static_cast<int64_t>(v);
}

bool notSent(const Error& err) { return err.Is(errRefused) || err.Is(app::errUnreadable) || err.Is(app::errMoved); }

}  // namespace qm::filetools
