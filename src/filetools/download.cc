// download_file: a file object's bytes from the app into the files folder,
// under a new, safe name, screened for the key on the way.
#include "app/upstream.h"
#include "base/format.h"
#include "base/pool.h"
#include "base/json_text.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "filetools/file_name.h"
#include "filetools/key_guard.h"
#include "filetools/mime.h"
#include "filetools/progress.h"
#include "filetools/tools.h"
#include "relay/log.h"

namespace qm::filetools {
namespace {

// The most of the body read for one write to the part file.
constexpr size_t kWriteChunk = 1 << 20;

// Closes a response on every way out, so its exchange and any reader task
// on it end.
struct Closer {
  std::shared_ptr<app::HTTPResponse> r;
  ~Closer() {
    if (r) r->Close();
  }
};

Outcome Failed(Error err) { return Outcome{"", "", std::move(err)}; }

// The body's announced size, or -1 when it is not announced as plain digits.
int64_t contentLength(const app::HTTPResponse& r) {
  std::optional<std::string> value = r.Header("Content-Length");
  if (!value) return -1;
  std::string_view digits = utf8::TrimSpace(*value);
  if (digits.empty() || digits.size() > 18) return -1;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

Task<Result<LocalTools::ObjectInfo>> LocalTools::objectName(Context ctx, app::Snapshot snap, std::string space,
                                                            std::string file) {
  Result<std::shared_ptr<app::HTTPResponse>> got =
      co_await request(ctx, "GET", Format("/v2/spaces/%s/objects/%s", space, file), nullptr, -1, snap, {});
  if (!got.ok()) {
    if (notSent(got.error())) co_return got.error();
    co_return ObjectInfo{};
  }
  Closer close{*got};
  int status = (*got)->status();
  if (status == 401) co_return co_await refusedStatus(ctx, snap, *got);
  if (status != 200) co_return ObjectInfo{};
  std::optional<std::string> body = co_await readBounded(ctx, *got, 1048576, errorWait_);
  if (!body) co_return ObjectInfo{};
  auto object = json::Members(*body);
  if (!object) co_return ObjectInfo{};
  std::optional<std::string_view> properties;
  for (auto& [name, value] : *object) {
    if (name == "properties") properties = value;
  }
  if (!properties) co_return ObjectInfo{};
  auto props = json::Members(*properties);
  if (!props) co_return ObjectInfo{};
  ObjectInfo info;
  std::optional<std::string_view> name_raw, ext_raw;
  for (auto& [name, value] : *props) {
    if (name == "name") name_raw = value;
    if (name == "file_ext") ext_raw = value;
  }
  if (name_raw) {
    std::optional<std::string> name = json::DecodeString(*name_raw);
    if (name && !utf8::TrimSpace(*name).empty()) info.name = *name;
  }
  if (ext_raw) {
    std::optional<std::string> ext = json::DecodeString(*ext_raw);
    if (ext && fileExtAllowed(*ext)) info.ext = "." + *ext;
  }
  co_return info;
}

Task<Outcome> LocalTools::download(Context ctx, app::Snapshot snap, MemberMap args,
                                   std::shared_ptr<ProgressReport> progress) {
  if (Error e = onlyArguments("download_file", args, {"space_id", "file_id", "width"})) co_return Failed(e);
  Result<SegmentValue> space = segment(args, "space_id");
  if (!space.ok()) co_return Failed(space.error());
  Result<SegmentValue> file = segment(args, "file_id");
  if (!file.ok()) co_return Failed(file.error());
  std::string query;
  if (auto w = args.find("width"); w != args.end()) {
    std::optional<int64_t> width = wholeNumber(w->second);
    if (!width) {
      co_return Failed(ToolFailure::New("width must be a whole number of pixels, or 0 for the original image"));
    }
    query = Format("?width=%d", *width);
  }

  Result<ObjectInfo> object = co_await objectName(ctx, snap, space->escaped, file->escaped);
  if (!object.ok()) co_return Failed(object.error());
  if (ctx.Done()) co_return Failed(ctx.Err());

  Result<std::shared_ptr<app::HTTPResponse>> got = co_await request(
      ctx, "GET", Format("/v2/spaces/%s/files/%s/content%s", space->escaped, file->escaped, query), nullptr, -1, snap,
      {});
  if (!got.ok()) co_return Failed(got.error());
  Closer close{*got};
  std::shared_ptr<app::HTTPResponse> r = *got;
  if (r->status() != 200) {
    if (r->status() >= 201 && r->status() <= 299) {
      co_return Failed(ToolFailure::New(
          Format("expected the whole file (HTTP 200), got HTTP %d; nothing was saved", r->status())));
    }
    co_return Failed(co_await refusedStatus(ctx, snap, r));
  }

  std::optional<std::string> content_type = r->Header("Content-Type");
  std::string media = mediaType(content_type ? std::optional<std::string_view>(*content_type) : std::nullopt);
  std::optional<std::string> disposition = r->Header("Content-Disposition");
  std::string wanted =
      fileName(dispositionName(disposition ? *disposition : std::string()), object->name, object->ext, media,
               file->text);
  if (progress) progress->setTotal(contentLength(*r));

  // The bytes go to a part file on the pool, a piece at a time, each piece
  // screened for the key first; the body goes on arriving meanwhile.
  std::shared_ptr<Folder> dir = dir_;
  auto start = [dir] { return dir->StartSave(); };
  Result<std::unique_ptr<SavePart>> started = co_await Blocking(Lane::disk, start);
  if (!started.ok()) co_return Failed(started.error());
  std::shared_ptr<SavePart> part = std::move(*started);
  // The part file's name goes on every way out, published or not; that
  // works the disk too.
  struct RemoveOnThePool {
    std::shared_ptr<SavePart>& part;
    ~RemoveOnThePool() {
      // The one reference left goes to the pool, so the removal runs there.
      RunBlocking(Lane::disk, [held = std::move(part)]() mutable { held.reset(); });
    }
  } remove{part};

  KeyGuard guard(snap.key);
  auto buf = std::make_shared<std::string>(kWriteChunk, '\0');
  Error failed;
  for (;;) {
    if (ctx.Done()) {
      failed = ctx.Err();
      break;
    }
    Result<size_t> n = co_await r->Read(buf->data(), buf->size());
    if (!n.ok()) {
      if (!n.error().Is(errEOF)) failed = n.error();
      break;
    }
    if (Error e = guard.Screen(buf->data(), *n)) {
      failed = e;
      break;
    }
    size_t len = *n;
    auto write = [part, buf, len] { return part->Write(buf->data(), len); };
    Error wrote = co_await Blocking(Lane::disk, write);
    if (wrote) {
      failed = wrote;
      break;
    }
    if (progress) progress->moved(len);
  }
  if (!failed && progress) progress->done();
  // A failed download's part file goes before the reply does: a client that
  // looks at once finds nothing of it.
  auto discard = [part] {
    part->Discard();
    return true;
  };
  if (failed) {
    (void)co_await Blocking(Lane::disk, discard);
    if (failed.Is(errKeyInFile)) {
      out_.log().printf("%s: the file contained the connection's key and was not saved", "download_file");
      co_return Failed(ToolFailure::New("The file contains this connection's key and was not saved."));
    }
    co_return Failed(failed);
  }
  std::string key = snap.key;
  // Publish keeps the key out of every name it makes of `wanted`.
  auto publish = [part, ctx, wanted, key] { return part->Publish(ctx, wanted, key); };
  Result<files::Saved> saved = co_await Blocking(Lane::disk, publish);
  if (!saved.ok()) {
    (void)co_await Blocking(Lane::disk, discard);
    co_return Failed(saved.error());
  }
  auto look = [dir] { return dir->Located(); };
  bool located = co_await Blocking(Lane::disk, look);
  if (!located) {
    co_return Failed(ToolFailure::New(
        Format("the file was saved as %s, but the folder %s was moved or replaced since this server started, so "
               "its path is not known. Ask the user where the folder is now, and to restart this app.",
               saved->name, dir_->Path())));
  }
  std::string result = "{\"path\":";
  json::AppendString(result, joinPath(dir_->Path(), saved->name), /*escape_html=*/false);
  result += ",\"filename\":";
  json::AppendString(result, saved->name, /*escape_html=*/false);
  result += ",\"media_type\":";
  json::AppendString(result, app::redact(media, snap.key), /*escape_html=*/false);
  result += Format(",\"size\":%d}", saved->bytes);
  co_return Outcome{result, result, Error()};
}

}  // namespace qm::filetools
