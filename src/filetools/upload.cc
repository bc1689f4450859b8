// upload_local_file: a file from the files folder to a space, as one
// streamed multipart request, with an outcome that is confirmed, failed, or
// honestly reported as unknown.
#include "filetools/upload.h"

#include <cerrno>
#include <cstring>

#include "app/carries_key.h"
#include "base/format.h"
#include "base/json_text.h"
#include "base/platform/storage.h"
#include "filetools/progress.h"
#include "filetools/tools.h"

namespace qm::filetools {

Result<std::string> uuid4() {
  unsigned char b[16];
  if (Error e = platform::RandomBytes(b, sizeof b)) return e;
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

std::string escapeFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Result<size_t> MultipartBody::Stream::Read(char* buf, size_t n) {
  for (;;) {
    if (part_ == 1) {
      Result<size_t> got = file_->Read(buf, n);
      if (got.ok() || !got.error().Is(errEOF)) return got;
      part_ = 2;
      at_ = 0;
      continue;
    }
    if (part_ == 3) return errEOF;
    const std::string& piece = part_ == 0 ? head_ : tail_;
    if (at_ == piece.size()) {
      ++part_;
      continue;
    }
    size_t take = std::min(n, piece.size() - at_);
    std::memcpy(buf, piece.data() + at_, take);
    at_ += take;
    return take;
  }
}

Result<std::unique_ptr<MultipartBody>> MultipartBody::New(std::unique_ptr<ByteReader> file,
                                                          std::string_view name, std::string key) {
  Result<std::string> id = uuid4();
  if (!id.ok()) return id.error();
  std::string boundary = "quorbit-mcp-" + *id;
  std::string head = "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                     escapeFileName(name) + "\"\r\n" + "Content-Type: application/octet-stream\r\n\r\n";
  std::string tail = "\r\n--" + boundary + "--\r\n";
  std::unique_ptr<MultipartBody> body(new MultipartBody());
  body->stream_ = std::make_unique<Stream>(std::move(head), std::move(file), std::move(tail));
  body->guard_ = std::make_unique<KeyGuard>(*body->stream_, std::move(key));
  body->contentType_ = "multipart/form-data; boundary=" + boundary;
  return body;
}

Result<size_t> MultipartBody::Read(char* buf, size_t n) {
  Result<size_t> got = guard_->Read(buf, n);
  if (!got.ok() && got.error().Is(errEOF)) sent_.store(true);
  return got;
}

namespace {

constexpr std::string_view kCheckSpace = "Check the space for the file before uploading it again.";

Outcome Failed(Error err) { return Outcome{"", "", std::move(err)}; }

}  // namespace

Outcome LocalTools::upload(const Context& ctx, const app::Snapshot& snap, const MemberMap& args,
                           const std::shared_ptr<ProgressReport>& progress) {
  if (Error e = onlyArguments("upload_local_file", args, {"space_id", "path", "dry_run"})) return Failed(e);
  Result<SegmentValue> space = segment(args, "space_id");
  if (!space.ok()) return Failed(space.error());
  bool dry_run = false;
  if (auto d = args.find("dry_run"); d != args.end()) {
    std::string_view v = json::TrimJSONSpace(d->second);
    if (v != "true" && v != "false") return Failed(ToolFailure::New("dry_run must be true or false"));
    dry_run = v == "true";
  }
  std::string path;
  if (auto p = args.find("path"); p != args.end()) {
    if (std::optional<std::string> text = json::DecodeString(json::TrimJSONSpace(p->second))) path = *text;
  }

  Result<UploadSource> source = dir_->OpenUpload(path);
  if (!source.ok()) return Failed(source.error());
  if (progress) {
    // The file's bytes as the request takes them; the multipart framing
    // around them is not counted.
    progress->setTotal(source->size);
    source->source = std::make_unique<CountingReader>(std::move(source->source), progress);
  }
  Result<std::unique_ptr<MultipartBody>> made =
      MultipartBody::New(std::move(source->source), source->name, snap.key);
  if (!made.ok()) return Failed(made.error());
  std::shared_ptr<MultipartBody> body = std::move(*made);
  Result<std::string> idempotency = uuid4();
  if (!idempotency.ok()) return Failed(idempotency.error());

  app::BodySource feed = [body](char* buf, size_t n) -> Result<size_t> {
    Result<size_t> got = body->Read(buf, n);
    if (got.ok()) return got;
    if (got.error().Is(errEOF)) return size_t{0};
    return got.error();
  };
  std::string target = Format("/v2/spaces/%s/files%s", space->escaped, dry_run ? "?dry_run=true" : "");
  Result<std::shared_ptr<app::HTTPResponse>> got =
      request(ctx, "POST", target, feed, snap,
              {{"Content-Type", body->contentType()}, {"Idempotency-Key", *idempotency}});
  struct Closer {
    std::shared_ptr<app::HTTPResponse> r;
    ~Closer() {
      if (r) r->Close();
    }
  } close{got.ok() ? *got : nullptr};

  if (body->guard().hit()) {
    s_.log().printf("%s: the file contained the connection's key and was not uploaded", "upload_local_file");
    return Failed(ToolFailure::New("The file contains this connection's key and was not uploaded."));
  }
  if (!got.ok()) {
    if (notSent(got.error())) return Failed(got.error());
    if (!ctx.Done()) {
      return Failed(ToolFailure::New(Format(
          "the upload outcome is unconfirmed: the connection to Quorbit closed before it answered. %s", kCheckSpace)));
    }
    if (body->sent() && ctx.Err().Is(errDeadlineExceeded)) {
      return Failed(ToolFailure::New(
          Format("the upload outcome is unconfirmed: Quorbit did not answer within %d minutes after the whole file "
                 "was sent. %s",
                 minutes(), kCheckSpace)));
    }
    return Failed(got.error());
  }
  app::HTTPResponse& r = **got;
  int status = r.status();
  if (status < 200 || status > 299) return Failed(refusedStatus(ctx, snap, *got));

  std::string receipt = readBounded(ctx, *got, 1048576, Duration::zero()).value_or(std::string());
  std::optional<std::vector<std::pair<std::string, std::string_view>>> fields = json::Members(receipt);
  bool confirmed = false;
  if (fields) {
    std::optional<std::string_view> id, dry;
    for (auto& [name, value] : *fields) {
      if (name == "id") id = value;
      if (name == "dry_run") dry = value;
    }
    if (dry_run) {
      confirmed = status == 200 && dry && json::TrimJSONSpace(*dry) == "true";
    } else if (status == 201 && id) {
      std::optional<std::string> text = json::DecodeString(*id);
      confirmed = text && !text->empty();
    }
  }
  if (!confirmed) {
    return Failed(ToolFailure::New(Format(
        "the upload outcome is unconfirmed: Quorbit answered HTTP %d without its upload receipt. %s", status,
        kCheckSpace)));
  }
  app::KeyScan scan = app::carriesKey(receipt, snap.key);
  if (!scan.readable || scan.found) {
    s_.log().printf("%s: the receipt contained the connection's key and was withheld", "upload_local_file");
    return Failed(ToolFailure::New("Quorbit's reply contained this connection's key and was withheld."));
  }
  std::string text(json::TrimJSONSpace(receipt));
  return Outcome{text, text, Error()};
}

}  // namespace qm::filetools
