// Byte streams: the process's standard streams and the fakes tests use.
#pragma once

#include <cstddef>
#include <memory>

#include "base/error.h"

namespace qm {

// The end of a stream; Read reports it as an error value.
extern const Error errEOF;  // "EOF"

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to n bytes (at least 1 on success). Blocks until some arrive,
  // the stream ends (errEOF) or it fails.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all n bytes or fails.
  virtual Error Write(const char* buf, size_t n) = 0;
  // True when a write of n bytes would return at once instead of waiting
  // for the reader to make room; false when that cannot be told.
  virtual bool WritableNow(size_t n) { return false; }
};

// Streams over a file descriptor that stays owned by the caller.
class FdReader : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
};

class FdWriter : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Error Write(const char* buf, size_t n) override;
  bool WritableNow(size_t n) override;

 private:
  int fd_;
};

// The error of a failed system call, with errno's text.
Error SystemError(const char* what, int errnum);

}  // namespace qm
