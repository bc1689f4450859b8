// download_file: a file object's bytes from the app into the files folder,
// under a new, safe name, screened for the key on the way.
#include "app/upstream.h"
#include "base/format.h"
#include "base/json_text.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "filetools/file_name.h"
#include "filetools/key_guard.h"
#include "filetools/mime.h"
#include "filetools/progress.h"
#include "filetools/tools.h"

namespace qm::filetools {
namespace {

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

Result<LocalTools::ObjectInfo> LocalTools::objectName(const Context& ctx, const app::Snapshot& snap,
                                                      std::string_view space, std::string_view file) {
  Result<std::shared_ptr<app::HTTPResponse>> got =
      request(ctx, "GET", Format("/v2/spaces/%s/objects/%s", space, file), nullptr, snap, {});
  if (!got.ok()) {
    if (notSent(got.error())) return got.error();
    return ObjectInfo{};
  }
  Closer close{*got};
  int status = (*got)->status();
  if (status == 401) return refusedStatus(ctx, snap, *got);
  if (status != 200) return ObjectInfo{};
  std::optional<std::string> body = readBounded(ctx, *got, 1048576, errorWait_);
  if (!body) return ObjectInfo{};
  auto object = json::Members(*body);
  if (!object) return ObjectInfo{};
  std::optional<std::string_view> properties;
  for (auto& [name, value] : *object) {
    if (name == "properties") properties = value;
  }
  if (!properties) return ObjectInfo{};
  auto props = json::Members(*properties);
  if (!props) return ObjectInfo{};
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
  return info;
}

Outcome LocalTools::download(const Context& ctx, const app::Snapshot& snap, const MemberMap& args,
                             const std::shared_ptr<ProgressReport>& progress) {
  if (Error e = onlyArguments("download_file", args, {"space_id", "file_id", "width"})) return Failed(e);
  Result<SegmentValue> space = segment(args, "space_id");
  if (!space.ok()) return Failed(space.error());
  Result<SegmentValue> file = segment(args, "file_id");
  if (!file.ok()) return Failed(file.error());
  std::string query;
  if (auto w = args.find("width"); w != args.end()) {
    std::optional<int64_t> width = wholeNumber(w->second);
    if (!width) return Failed(ToolFailure::New("width must be a whole number of pixels, or 0 for the original image"));
    query = Format("?width=%d", *width);
  }

  Result<ObjectInfo> object = objectName(ctx, snap, space->escaped, file->escaped);
  if (!object.ok()) return Failed(object.error());
  if (ctx.Done()) return Failed(ctx.Err());

  Result<std::shared_ptr<app::HTTPResponse>> got = request(
      ctx, "GET", Format("/v2/spaces/%s/files/%s/content%s", space->escaped, file->escaped, query), nullptr, snap,
      {});
  if (!got.ok()) return Failed(got.error());
  Closer close{*got};
  app::HTTPResponse& r = **got;
  if (r.status() != 200) {
    if (r.status() >= 201 && r.status() <= 299) {
      return Failed(ToolFailure::New(
          Format("expected the whole file (HTTP 200), got HTTP %d; nothing was saved", r.status())));
    }
    return Failed(refusedStatus(ctx, snap, *got));
  }

  std::optional<std::string> content_type = r.Header("Content-Type");
  std::string media = mediaType(content_type ? std::optional<std::string_view>(*content_type) : std::nullopt);
  std::optional<std::string> disposition = r.Header("Content-Disposition");
  std::string wanted =
      fileName(dispositionName(disposition ? *disposition : std::string()), object->name, object->ext, media,
               file->text);

  // Save keeps the key out of every name it makes of `wanted`.
  KeyGuard guard(r, snap.key);
  std::optional<CountingReader> counted;
  if (progress) {
    progress->setTotal(contentLength(r));
    counted.emplace(guard, progress);
  }
  Result<files::Saved> saved = dir_->Save(
      ctx, wanted, counted ? static_cast<ByteReader&>(*counted) : static_cast<ByteReader&>(guard), snap.key);
  if (!saved.ok()) {
    if (saved.error().Is(errKeyInFile)) {
      s_.log().printf("%s: the file contained the connection's key and was not saved", "download_file");
      return Failed(ToolFailure::New("The file contains this connection's key and was not saved."));
    }
    return Failed(saved.error());
  }
  if (!dir_->Located()) {
    return Failed(ToolFailure::New(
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
  return Outcome{result, result, Error()};
}

}  // namespace qm::filetools
