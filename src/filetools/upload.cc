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
#include "base/pool.h"
#include "filetools/progress.h"
#include "filetools/tools.h"
#include "relay/log.h"

namespace qm::filetools {

// Streams one file from disk to a space as a multipart POST and turns whatever happens into an
// Outcome. The upload coroutine checks the arguments, opens the file, builds a MultipartBody and
// passes it to request(). From Start() on, readAhead fills a bounded queue of chunks while Take
// drains it between a head and a tail, the two sharing chunks_, ahead_, fileDone_ and failed_. The
// tail is given out only after the file has ended at exactly the expected size, so a changed file
// never yields a complete body. Success is reported only for a receipt that proves it.
Result<std::string> uuid4() {
  unsigned char b[16];
  if (Error e = platform::RandomBytes(b, sizeof b)) return e;
  // Sets the version 4 and variant bits and leaves the rest random: 0xAB in byte 6 becomes 0x4B,
  // and 0xFF in byte 8 becomes 0xBF.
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

// A quote or line break in the name would end the quoted filename or the header line early, so
// these three are percent-encoded: a"b.txt becomes a%22b.txt. Other bytes pass unchanged.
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

namespace {

// What the pool reads of the file at a time, and how far ahead of the
// exchange it may read.
constexpr size_t kReadChunk = 512 * 1024;
// This is the level at which reading pauses, not a hard cap. With 1048575 bytes queued another
// full chunk is still read, so up to 1572863 bytes can be held.
constexpr size_t kReadAhead = 2 * kReadChunk;

}  // namespace

// upload matches this value with Is() to tell a changed file from a lost connection.
const Error errFileChanged = Sentinel("the file changed while it was being uploaded");

MultipartBody::MultipartBody(std::shared_ptr<ByteReader> file, int64_t size, std::string head, std::string tail,
                             std::string key, std::string type, std::shared_ptr<ProgressReport> progress)
    : file_(std::move(file)),
      size_(size),
      head_(std::move(head)),
      tail_(std::move(tail)),
      contentType_(std::move(type)),
      progress_(std::move(progress)),
      guard_(std::move(key)) {}

MultipartBody::~MultipartBody() = default;

// The boundary carries a fresh random UUID, so the file's content is not searched for it. The size
// is fixed here, and readAhead holds the file to it.
Result<std::shared_ptr<MultipartBody>> MultipartBody::New(std::unique_ptr<ByteReader> file, int64_t size,
                                                          std::string_view name, std::string key,
                                                          std::shared_ptr<ProgressReport> progress) {
  if (size < 0) return Error::New("the file's size is not known");
  Result<std::string> id = uuid4();
  if (!id.ok()) return id.error();
  std::string boundary = "quorbit-mcp-" + *id;
  std::string head = "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" +
                     escapeFileName(name) + "\"\r\n" + "Content-Type: application/octet-stream\r\n\r\n";
  std::string tail = "\r\n--" + boundary + "--\r\n";
  if (progress) progress->setTotal(size);
  return std::shared_ptr<MultipartBody>(new MultipartBody(std::move(file), size, std::move(head), std::move(tail),
                                                          std::move(key), "multipart/form-data; boundary=" + boundary,
                                                          std::move(progress)));
}

// The coroutine keeps its own reference to the body, so the body must already be owned by a
// shared_ptr, as New returns it.
void MultipartBody::Start() { Spawn(readAhead(shared_from_this())); }

// Does not interrupt a disk read under way; readAhead notices the signal when that read returns,
// or at once if it is waiting for room.
void MultipartBody::Stop() { stop_.Fire(); }

Task<void> MultipartBody::readAhead(std::shared_ptr<MultipartBody> self) {
  // Bytes still expected. For a 600000-byte file the reads ask for 524288, then 75712, then 1 byte
  // that must find the end. An empty file goes straight to that last probe.
  int64_t left = self->size_;
  for (;;) {
    // Checked again after each wake-up, because Take signals after every piece, however small, and
    // the queue may still be full.
    while (self->ahead_ >= kReadAhead) {
      std::shared_ptr<Signal> room = self->room_;
      size_t event = co_await Select(On(*room), On(self->stop_));
      if (event != 0) co_return;
    }
    if (self->stop_.Fired()) co_return;
    // Past the size, one byte more tells a file that grew from one that
    // ended where it should.
    size_t want = left > 0 ? static_cast<size_t>(std::min<int64_t>(left, kReadChunk)) : 1;
    std::shared_ptr<ByteReader> file = self->file_;
    // Runs on the disk lane, so it captures only the reader and a count and fills its own string;
    // the body's state is touched only after the co_await.
    auto read = [file, want]() -> Result<std::string> {
      std::string chunk(want, '\0');
      Result<size_t> n = file->Read(chunk.data(), want);
      if (!n.ok()) {
        // End of file becomes an empty chunk, which the code below judges by how much was still
        // expected.
        if (n.error().Is(errEOF)) return std::string();
        return n.error();
      }
      chunk.resize(*n);
      return chunk;
    };
    Result<std::string> got = co_await Blocking(Lane::disk, read);
    // Stopped while the read was under way: the exchange may be gone, and
    // with it whatever its waker would call.
    if (self->stop_.Fired()) co_return;
    Error fail;
    if (!got.ok()) {
      fail = got.error();
    } else if (got->empty()) {
      if (left > 0) {
        fail = errFileChanged;  // ended early
      } else {
        self->fileDone_ = true;
      }
    } else if (left == 0) {
      fail = errFileChanged;  // holds more than it did
    }
    if (fail) {
      // The first failure wins: give may have set failed_ while this read was under way.
      if (!self->failed_) self->failed_ = fail;
    } else if (!self->fileDone_) {
      // Counts what was really read, so a short read only means another round.
      left -= static_cast<int64_t>(got->size());
      self->ahead_ += got->size();
      self->chunks_.push_back(std::move(*got));
    }
    // Needed on failure and at the end as well as for new data, since Take may have answered
    // errNotYet and be waiting to be asked again.
    self->wake();
    if (self->failed_ || self->fileDone_) co_return;
  }
}

// Head, file bytes and tail all pass through the guard here. When it objects, the error is kept in
// failed_ and returned in place of a count, so every later Take fails too.
Result<size_t> MultipartBody::give(std::string_view piece, char* buf, size_t n) {
  size_t take = std::min(n, piece.size());
  std::memcpy(buf, piece.data(), take);
  if (Error e = guard_.Screen(buf, take)) {
    failed_ = e;
    return e;
  }
  return take;
}

Result<size_t> MultipartBody::Take(char* buf, size_t n) {
  if (failed_) return failed_;
  for (;;) {
    if (part_ == 0) {
      if (at_ == head_.size()) {
        part_ = 1;
        at_ = 0;
        continue;
      }
      Result<size_t> got = give(std::string_view(head_).substr(at_), buf, n);
      if (got.ok()) at_ += *got;
      return got;
    }
    if (part_ == 1) {
      if (chunks_.empty()) {
        // An empty queue means the end only once fileDone_ is set; until then the disk is merely
        // behind.
        if (!fileDone_) return app::errNotYet;
        part_ = 2;
        at_ = 0;
        continue;
      }
      std::string& front = chunks_.front();
      Result<size_t> got = give(std::string_view(front).substr(at_), buf, n);
      if (!got.ok()) return got;
      at_ += *got;
      ahead_ -= *got;
      // Only file bytes are counted, matching the total set in New; head and tail are left out.
      if (progress_) progress_->moved(*got);
      if (at_ == front.size()) {
        chunks_.pop_front();
        at_ = 0;
      }
      // Room for the read ahead to go on.
      std::shared_ptr<Signal> room = std::move(room_);
      // The fresh signal is in place before the old one fires, so a reader that has to wait again
      // picks up one that has not fired.
      room_ = std::make_shared<Signal>();
      room->Fire();
      return got;
    }
    if (part_ == 2) {
      Result<size_t> got = give(std::string_view(tail_).substr(at_), buf, n);
      if (!got.ok()) return got;
      at_ += *got;
      // An exchange that knows the body's length asks for nothing after
      // its last byte: taking that byte is the end.
      if (at_ == tail_.size()) {
        part_ = 3;
        if (progress_) progress_->done();
      }
      return got;
    }
    return size_t{0};
  }
}

namespace {

constexpr std::string_view kCheckSpace = "Check the space for the file before uploading it again.";

Outcome Failed(Error err) { return Outcome{"", "", std::move(err)}; }

}  // namespace

Task<Outcome> LocalTools::upload(Context ctx, app::Snapshot snap, MemberMap args,
                                 std::shared_ptr<ProgressReport> progress) {
  if (Error e = onlyArguments("upload_local_file", args, {"space_id", "path", "dry_run"})) co_return Failed(e);
  Result<SegmentValue> space = segment(args, "space_id");
  if (!space.ok()) co_return Failed(space.error());
  bool dry_run = false;
  if (auto d = args.find("dry_run"); d != args.end()) {
    // Argument values are raw JSON text, so the quoted string "true" is refused and only the bare
    // literal passes.
    std::string_view v = json::TrimJSONSpace(d->second);
    if (v != "true" && v != "false") co_return Failed(ToolFailure::New("dry_run must be true or false"));
    dry_run = v == "true";
  }
  std::string path;
  if (auto p = args.find("path"); p != args.end()) {
    if (std::optional<std::string> text = json::DecodeString(json::TrimJSONSpace(p->second))) path = *text;
  }

  std::shared_ptr<Folder> dir = dir_;
  auto open = [dir, path] { return dir->OpenUpload(path); };
  Result<UploadSource> source = co_await Blocking(Lane::disk, open);
  if (!source.ok()) co_return Failed(source.error());
  Result<std::shared_ptr<MultipartBody>> made =
      MultipartBody::New(std::move(source->source), source->size, source->name, snap.key, progress);
  if (!made.ok()) co_return Failed(made.error());
  std::shared_ptr<MultipartBody> body = std::move(*made);
  // Made anew for each call, so repeating the tool call sends a different key. That is why the
  // unconfirmed messages ask for a look at the space first.
  Result<std::string> idempotency = uuid4();
  if (!idempotency.ok()) co_return Failed(idempotency.error());
  body->Start();
  // Stops the read ahead on every way out below; the spawned coroutine holds its own reference and
  // would otherwise wait for room that no one makes.
  struct StopReading {
    MultipartBody& body;
    ~StopReading() { body.Stop(); }
  } stop{*body};

  std::string target = Format("/v2/spaces/%s/files%s", space->escaped, dry_run ? "?dry_run=true" : "");
  std::map<std::string, std::string> headers;
  headers["Content-Type"] = body->contentType();
  headers["Idempotency-Key"] = *idempotency;
  Result<std::shared_ptr<app::HTTPResponse>> got =
      co_await request(ctx, "POST", target, body, body->length(), snap, std::move(headers));
  struct Closer {
    std::shared_ptr<app::HTTPResponse> r;
    ~Closer() {
      if (r) r->Close();
    }
  } close{got.ok() ? *got : nullptr};

  // Tested before the result, so a stop by the guard is reported as such and not as a connection
  // error or an unconfirmed upload.
  if (body->guard().hit()) {
    out_.log().printf("%s: the file contained the connection's key and was not uploaded", "upload_local_file");
    co_return Failed(ToolFailure::New("The file contains this connection's key and was not uploaded."));
  }
  if (!got.ok()) {
    // Must precede the unconfirmed cases: a request that was not sent has a known outcome, and its
    // error is passed on as it is.
    if (notSent(got.error())) co_return Failed(got.error());
    if (got.error().Is(errFileChanged)) {
      co_return Failed(ToolFailure::New(
          Format("%s changed while it was being uploaded, so it was not uploaded: the upload was stopped before its "
                 "end. Upload it again once it no longer changes.",
                 path)));
    }
    // The context is still live, so the exchange ended by itself, and the server may or may not
    // have stored the file.
    if (!ctx.Done()) {
      co_return Failed(ToolFailure::New(Format(
          "the upload outcome is unconfirmed: the connection to Quorbit closed before it answered. %s", kCheckSpace)));
    }
    if (body->sent() && ctx.Err().Is(errDeadlineExceeded)) {
      co_return Failed(ToolFailure::New(
          Format("the upload outcome is unconfirmed: Quorbit did not answer within %d minutes after the whole file "
                 "was sent. %s",
                 minutes(), kCheckSpace)));
    }
    co_return Failed(got.error());
  }
  std::shared_ptr<app::HTTPResponse> r = *got;
  int status = r->status();
  if (status < 200 || status > 299) co_return Failed(co_await refusedStatus(ctx, snap, r));

  // A receipt that cannot be read becomes an empty string, which fails the checks below and ends
  // as unconfirmed.
  std::string receipt = (co_await readBounded(ctx, r, 1048576, Duration::zero())).value_or(std::string());
  std::optional<std::vector<std::pair<std::string, std::string_view>>> fields = json::Members(receipt);
  bool confirmed = false;
  if (fields) {
    std::optional<std::string_view> id, dry;
    for (auto& [name, value] : *fields) {
      if (name == "id") id = value;
      if (name == "dry_run") dry = value;
    }
    // A dry run needs status 200 and dry_run true echoed back; a real upload needs 201 and a
    // non-empty string id. A real upload answered with 200 is therefore unconfirmed even if it
    // carries an id.
    if (dry_run) {
      confirmed = status == 200 && dry && json::TrimJSONSpace(*dry) == "true";
    } else if (status == 201 && id) {
      std::optional<std::string> text = json::DecodeString(*id);
      confirmed = text && !text->empty();
    }
  }
  if (!confirmed) {
    co_return Failed(ToolFailure::New(Format(
        "the upload outcome is unconfirmed: Quorbit answered HTTP %d without its upload receipt. %s", status,
        kCheckSpace)));
  }
  // Done before any of the receipt is returned. A receipt the scan cannot read is withheld just
  // like one in which the key was found.
  app::KeyScan scan = app::carriesKey(receipt, snap.key);
  if (!scan.readable || scan.found) {
    out_.log().printf("%s: the receipt contained the connection's key and was withheld", "upload_local_file");
    co_return Failed(ToolFailure::New("Quorbit's reply contained this connection's key and was withheld."));
  }
  std::string text(json::TrimJSONSpace(receipt));
  co_return Outcome{text, text, Error()};
}

}  // namespace qm::filetools
