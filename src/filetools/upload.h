// The streamed request body of upload_local_file.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"
#include "filetools/key_guard.h"

namespace qm::filetools {

// A random (version 4) UUID from the system's cryptographic source.
Result<std::string> uuid4();

// One multipart/form-data body with a single part "file": the head, the
// file's bytes and the closing boundary, read one after the other, all of it
// screened for the key.
class MultipartBody : public ByteReader {
 public:
  // Takes the file: the body may still be read by the HTTP client's task
  // after the caller has given up on the exchange.
  static Result<std::unique_ptr<MultipartBody>> New(std::unique_ptr<ByteReader> file, std::string_view name,
                                                    std::string key);

  Result<size_t> Read(char* buf, size_t n) override;
  const KeyGuard& guard() const { return *guard_; }
  const std::string& contentType() const { return contentType_; }
  // Whether a read reached the end: the whole body, closing boundary
  // included, was taken.
  bool sent() const { return sent_.load(); }

 private:
  class Stream : public ByteReader {
   public:
    Stream(std::string head, std::unique_ptr<ByteReader> file, std::string tail)
        : head_(std::move(head)), file_(std::move(file)), tail_(std::move(tail)) {}
    Result<size_t> Read(char* buf, size_t n) override;

   private:
    std::string head_;
    std::unique_ptr<ByteReader> file_;
    std::string tail_;
    size_t at_ = 0;  // into head_, then into tail_
    int part_ = 0;   // 0 head, 1 file, 2 tail, 3 done
  };

  MultipartBody() = default;
  std::unique_ptr<Stream> stream_;
  std::unique_ptr<KeyGuard> guard_;
  std::string contentType_;
  std::atomic<bool> sent_{false};
};

// The file name as it stands in the part's header: quotation marks, CR and
// LF percent-escaped, nothing else changed.
std::string escapeFileName(std::string_view name);

}  // namespace qm::filetools
