// The streamed request body of upload_local_file.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "app/http_client.h"
#include "base/error.h"
#include "base/stream.h"
#include "base/wait.h"
#include "filetools/key_guard.h"

namespace qm::filetools {

class ProgressReport;

// The file ended before, or went on past, the size it had when it was
// opened: it changed while it was being uploaded.
extern const Error errFileChanged;

// A random (version 4) UUID from the system's cryptographic source.
Result<std::string> uuid4();

// One multipart/form-data body with a single part "file": the head, exactly
// the file's size in bytes, and the closing boundary, all of it screened
// for the key as the exchange takes it. The file is read ahead on the pool
// while the exchange sends. A file that turns out shorter or longer than
// its size fails the body before its last byte: the app never receives a
// complete body of a file that changed. Lives on the loop.
class MultipartBody : public app::BodyStream, public std::enable_shared_from_this<MultipartBody> {
 public:
  // `size` is the file's size when it was opened. With `progress`, the
  // file's bytes are counted as the exchange takes them, never more than
  // `size`.
  static Result<std::shared_ptr<MultipartBody>> New(std::unique_ptr<ByteReader> file, int64_t size,
                                                    std::string_view name, std::string key,
                                                    std::shared_ptr<ProgressReport> progress = nullptr);
  ~MultipartBody() override;

  // Starts reading the file ahead, on the loop of the calling task.
  void Start();
  // Stops reading ahead; a read under way finishes on its own, and the
  // waker is not called again.
  void Stop();

  Result<size_t> Take(char* buf, size_t n) override;

  // The whole body's length: head, file and closing boundary.
  int64_t length() const { return static_cast<int64_t>(head_.size() + tail_.size()) + size_; }
  const KeyGuard& guard() const { return guard_; }
  const std::string& contentType() const { return contentType_; }
  // Whether the exchange took the whole body, closing boundary included.
  bool sent() const { return part_ == 3; }

 private:
  MultipartBody(std::shared_ptr<ByteReader> file, int64_t size, std::string head, std::string tail, std::string key,
                std::string type, std::shared_ptr<ProgressReport> progress);
  static Task<void> readAhead(std::shared_ptr<MultipartBody> self);
  // Hands the exchange `piece`, screened: how much of it went into buf.
  Result<size_t> give(std::string_view piece, char* buf, size_t n);

  std::shared_ptr<ByteReader> file_;
  const int64_t size_;
  const std::string head_;
  const std::string tail_;
  const std::string contentType_;
  std::shared_ptr<ProgressReport> progress_;
  KeyGuard guard_;

  int part_ = 0;        // 0 head, 1 file, 2 tail, 3 done
  size_t at_ = 0;       // into head_, the front chunk or tail_
  std::deque<std::string> chunks_;  // read ahead, not yet taken
  size_t ahead_ = 0;    // bytes in chunks_
  bool fileDone_ = false;  // every byte of the file was read and its end seen
  Error failed_;        // the read ahead's failure, or the screen's
  Signal stop_;
  // Fired (and made anew) when the exchange took bytes: room to read on.
  std::shared_ptr<Signal> room_ = std::make_shared<Signal>();
};

// The file name as it stands in the part's header: quotation marks, CR and
// LF percent-escaped, nothing else changed.
std::string escapeFileName(std::string_view name);

}  // namespace qm::filetools
