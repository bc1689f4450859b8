// The test app's REST file API: object lookup, file content and multipart
// upload over the file store, with request bodies read as a stream.
#include <algorithm>
#include <cstring>
#include <memory>

#include "testapp/multipart.h"
#include "testapp/pattern.h"
#include "testapp/test_app.h"
#include "testapp/wire.h"

namespace qm::testapp {
namespace {

constexpr size_t kRecordedBody = 64 * 1024;
// Larger uploads are still counted and hashed, but their bytes are dropped.
constexpr size_t kKeptUpload = 16 * 1024 * 1024;
constexpr size_t kSendBlock = 1 << 20;

// Keeps the first kRecordedBody bytes of a body in the request record.
void Keep(Request& r, std::string_view piece) {
  // Only the room left is filled: with 65,000 bytes held and 1,000 arriving, 536 are kept.
  if (r.body.size() < kRecordedBody) r.body.append(piece.substr(0, kRecordedBody - r.body.size()));
}

// Reads what is left of the body so that it can reach its end. ServeREST sends no answer to a body
// that has not ended.
void Drain(BodyStream& body, Request& r) {
  for (std::string_view piece = body.Next(); !piece.empty(); piece = body.Next()) Keep(r, piece);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A path segment with its %XX escapes decoded; nothing when one is broken.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the segment: for "%4" the size is 2, so i + 2 is already out of
    // range.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%2F" gives 2 * 16 + 15 = 47, a slash.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Splits before any decoding, so an escaped slash stays within its segment. "/a/b" gives "a" and
// "b", and "/a/" gives "a" and an empty segment. The views point into the caller's path, which
// must outlive them, and a non-empty path is taken to begin with a slash.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    path.remove_prefix(1);  // the "/"
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  return out;
}

bool QueryHas(std::string_view target, std::string_view param) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    // The whole parameter has to match: "dry_run=true1" does not count as "dry_run=true", and
    // escapes are not decoded.
    if (query.substr(0, amp) == param) return true;
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return false;
}

// Collects the "file" part of an upload as it streams.
class UploadSink : public MultipartReader::Handler {
 public:
  Upload upload;
  bool sawFile = false;
  bool isPattern = true;  // the content so far equals the generated content

  std::string OnPart(const PartHead& head) override {
    if (head.name != "file") return "";  // other fields are read and ignored
    // A non-empty result makes the reader fail with this text, which TakeUpload then reports as
    // the issue.
    if (sawFile) return "more than one part is named \"file\"";
    if (!head.filename) return "the part named \"file\" has no filename";
    sawFile = inFile_ = true;
    upload.filename = *head.filename;
    upload.partContentType = head.contentType;
    return "";
  }

  void OnData(std::string_view data) override {
    if (!inFile_) return;
    // upload.size is still the offset of this piece within the content, so the comparison must
    // come before the size grows. After one mismatch the flag stays false.
    isPattern = isPattern && MatchesPattern(upload.size, data);
    upload.size += data.size();
    hash_.Update(data);
    if (upload.size <= kKeptUpload) {
      upload.bytes.append(data);
    } else if (!upload.bytes.empty()) {
      // Swapping with an empty string gives up the memory, which clear() need not do. As the size
      // only grows, later pieces do not start filling the string again.
      std::string().swap(upload.bytes);
    }
  }

  void OnPartEnd() override { inFile_ = false; }

  // To be called once after the last piece, when the hash covers the whole content.
  void Done(bool complete) {
    upload.complete = complete;
    upload.hash = hash_.Digest();
  }

 private:
  bool inFile_ = false;
  ContentHash hash_;
};

}  // namespace

void TestApp::AddFile(std::string space, std::string id, StoredFile f) {
  std::lock_guard<std::mutex> lock(mu_);
  // The content is shared and const, so a request can copy the entry under the lock and send it
  // after letting go. Adding an existing space and id replaces the entry, but an answer under way
  // keeps the old content alive.
  files_[{std::move(space), std::move(id)}] = FileEntry{std::make_shared<const StoredFile>(std::move(f)), true};
}

std::vector<Upload> TestApp::Uploads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return uploads_;
}

void TestApp::ServeREST(int fd, Reader& in, Request& r, const std::optional<Fault>& f) {
  using K = Fault::Kind;
  // Under the other faults an upload is read and recorded but creates no file.
  bool store = !f || f->kind == K::slow || f->kind == K::closeAfterRequest;
  if (!ContinueIfAsked(fd, r)) {
    Record(r);
    return;
  }
  BodyStream body(in, r);
  RestAnswer a = AnswerREST(body, r, store);
  // Recorded after AnswerREST, which fills r.body while it reads the stream.
  Record(r);
  if (!body.ended()) return;  // cut off or malformed: there is no one to answer
  if (!f) {
    SendREST(fd, a);
  } else if (f->kind == K::slow) {
    // No answer goes out when Sleep returns false.
    if (Sleep(f->delay)) SendREST(fd, a);
  } else {
    SendFault(fd, *f, r);
  }
}

TestApp::RestAnswer TestApp::AnswerREST(BodyStream& body, Request& r, bool store) {
  // Early answers go through here, so the request body is read to its end before the reply is
  // sent.
  auto answer = [&](Response response) {
    Drain(body, r);
    return RestAnswer{std::move(response), nullptr};
  };
  if (r.Header("Authorization") != "Bearer " + o_.key) return answer(RestError(401, "unauthorized", "invalid API key"));

  std::vector<std::string_view> seg = Segments(r.path);  // "v2", "spaces", space, ...
  if (seg.size() < 4 || seg[1] != "spaces") return answer(RestError(404, "not_found", "no such route"));
  std::optional<std::string> space = Unescape(seg[2]);
  // An upload path has no id, which gives an empty string. nullopt is left to mean a broken
  // escape.
  std::optional<std::string> id = seg.size() > 4 ? Unescape(seg[4]) : std::string();
  if (!space || !id || space->empty()) return answer(RestError(400, "bad_request", "a malformed path segment"));

  bool lookup = seg.size() == 5 && seg[3] == "objects" && !id->empty();
  bool content = seg.size() == 6 && seg[3] == "files" && seg[5] == "content" && !id->empty();
  bool upload = seg.size() == 4 && seg[3] == "files";
  if (!lookup && !content && !upload) return answer(RestError(404, "not_found", "no such route"));
  // An upload needs POST and the two reads need GET. A GET on the upload route makes true !=
  // false, hence 405, and the message names the method that would do.
  if (upload != (r.method == "POST") || (!upload && r.method != "GET")) {
    return answer(RestError(405, "method_not_allowed", upload ? "POST" : "GET"));
  }
  if (upload) return TakeUpload(body, r, *space, store);

  FileEntry entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = files_.find({*space, *id});
    if (it != files_.end()) entry = it->second;
  }
  // The entry keeps its null file when the lookup found nothing.
  if (!entry.file) return answer(RestError(404, "not_found", "no object " + *id + " in space " + *space));
  const StoredFile& f = *entry.file;
  if (lookup) {
    std::string props;
    if (!f.name.empty()) props += "\"name\":" + Quote(f.name);
    // The comma is written only when a name came before it.
    if (!f.fileExt.empty()) props += std::string(props.empty() ? "" : ",") + "\"file_ext\":" + Quote(f.fileExt);
    return answer(JSONReply(200, "{\"object\":\"object\",\"id\":" + Quote(*id) + ",\"properties\":{" + props + "}}"));
  }
  if (!entry.contentKept) return answer(RestError(410, "content_not_kept", "the content of this upload was not kept"));
  // The response body stays empty because SendREST takes the content and its length from out.file.
  RestAnswer out = answer(Response{200, {{"Content-Type", f.contentType}}, ""});
  if (f.disposition) out.response.headers.emplace_back("Content-Disposition", *f.disposition);
  out.file = entry.file;
  return out;
}

TestApp::RestAnswer TestApp::TakeUpload(BodyStream& body, Request& r, const std::string& space, bool store) {
  auto refuse = [&](std::string message, std::string path, std::string issue) {
    Drain(body, r);
    return RestAnswer{RestError(400, "invalid_request", message, {{std::move(path), std::move(issue)}}), nullptr};
  };
  std::optional<std::string> key = r.Header("Idempotency-Key");
  if (!key || key->empty()) return refuse("the upload was refused", "Idempotency-Key", "the header is required");
  std::optional<std::string> boundary = FormBoundary(r.Header("Content-Type").value_or(""));
  if (!boundary) {
    return refuse("the upload was refused", "Content-Type", "multipart/form-data with a boundary is required");
  }

  UploadSink sink;
  sink.upload.space = space;
  sink.upload.idempotencyKey = *key;
  sink.upload.dryRun = QueryHas(r.target, "dry_run=true");
  MultipartReader form(*boundary, &sink);
  // The loop goes on after the form has failed, so that the body is still recorded and read to its
  // end.
  for (std::string_view piece = body.Next(); !piece.empty(); piece = body.Next()) {
    Keep(r, piece);
    form.Feed(piece);
  }
  // Finish is asked only when the body itself arrived whole, and it fails if the closing delimiter
  // is absent.
  bool wellFormed = body.ended() && form.Finish();
  sink.Done(form.complete());
  Upload& u = sink.upload;

  RestAnswer out;
  if (!wellFormed) {
    out.response = RestError(400, "invalid_multipart", "the upload body is not well-formed multipart/form-data",
                             {{"body", form.error()}});
  } else if (!sink.sawFile) {
    out.response = RestError(400, "invalid_request", "the upload was refused",
                             {{"file", "a part named \"file\" with a filename is required"}});
  } else if (u.dryRun) {
    out.response =
        JSONReply(200, "{\"dry_run\":true,\"name\":" + Quote(u.filename) + ",\"size\":" + std::to_string(u.size) + "}");
  }

  // Held from the search for the key to the storing of its receipt. Otherwise two uploads with the
  // same key could both find none and create two files.
  std::lock_guard<std::mutex> lock(mu_);
  if (wellFormed && sink.sawFile && !u.dryRun) {
    auto first = receipts_.find(*key);
    if (first != receipts_.end()) {
      // A repeated key gets the first receipt again, whatever content came this time, and no
      // second file is made. This holds even when store is false.
      out.response = JSONReply(201, first->second);
    } else if (store) {
      u.fileID = "file-" + std::to_string(++lastFileID_);
      std::string receipt = "{\"object\":\"file\",\"id\":" + Quote(u.fileID) + ",\"name\":" + Quote(u.filename) +
                            ",\"size\":" + std::to_string(u.size) + "}";
      receipts_[*key] = receipt;
      out.response = JSONReply(201, receipt);

      StoredFile f;
      size_t dot = u.filename.rfind('.');
      // The extension is what follows the last dot, with text needed on both sides: "a.tar.gz"
      // gives "a.tar" and "gz", while ".profile" and "notes." stay whole with no extension.
      bool hasExt = dot != std::string::npos && dot > 0 && dot + 1 < u.filename.size();
      f.name = hasExt ? u.filename.substr(0, dot) : u.filename;
      f.fileExt = hasExt ? u.filename.substr(dot + 1) : "";
      if (!u.partContentType.empty()) f.contentType = u.partContentType;
      bool kept = u.size <= kKeptUpload;
      if (kept) {
        f.bytes = u.bytes;
      } else if (sink.isPattern) {
        // Content too large to keep but equal to the pattern needs only its size, since SendREST
        // can generate the bytes again.
        f.generatedSize = u.size;
      }
      // With false here the object can still be looked up, but a request for its content gets 410.
      files_[{space, u.fileID}] = FileEntry{std::make_shared<const StoredFile>(std::move(f)), kept || sink.isPattern};
    }
  }
  // Dry runs, repeats and malformed bodies are listed too, provided a file part was seen. This
  // moves from sink.upload, which u refers to, so it has to be the last use of u.
  if (sink.sawFile) uploads_.push_back(std::move(u));
  return out;
}

bool TestApp::SendREST(int fd, const RestAnswer& a) {
  if (!a.file) return Send(fd, a.response);
  const StoredFile& f = *a.file;
  // A generatedSize of 0 means that the content is in bytes.
  uint64_t size = f.generatedSize > 0 ? f.generatedSize : f.bytes.size();
  if (!WriteAll(fd, Head(a.response.status, a.response.headers, static_cast<long long>(size)))) return false;
  if (f.generatedSize == 0) return WriteAll(fd, f.bytes);
  std::unique_ptr<char[]> block(new char[kSendBlock]);
  for (uint64_t at = 0; at < size;) {
    // Sends at most 1 MiB at a time, so memory use does not grow with the file: 17 MiB and 5 bytes
    // go out as seventeen full blocks and one of 5 bytes.
    size_t n = static_cast<size_t>(std::min<uint64_t>(kSendBlock, size - at));
    // The pattern depends on the position in the file, so each block is filled from its absolute
    // offset.
    FillPattern(at, block.get(), n);
    if (!WriteAll(fd, std::string_view(block.get(), n))) return false;
    at += n;
  }
  return true;
}

}  // namespace qm::testapp
