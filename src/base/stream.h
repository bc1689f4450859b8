// Byte streams: the process's standard streams and the fakes tests use.
//
// A ByteReader or ByteWriter may block: it is used where blocking is the
// job (on the pool, base/pool.h), or where it cannot block (a write that
// fits what the descriptor reports free). An AsyncReader is read by tasks.
#pragma once

#include <cstddef>
#include <memory>

#include "base/error.h"
#include "base/loop.h"
#include "base/wait.h"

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
  // Writes all n bytes or fails; may block.
  virtual Error Write(const char* buf, size_t n) = 0;
  // True when a write of n bytes would return at once instead of waiting
  // for the reader to make room; false when that cannot be told.
  virtual bool WritableNow(size_t n) { return false; }
};

// A stream read by tasks: a read waits as a task waits, never blocking the
// loop's thread.
class AsyncReader {
 public:
  virtual ~AsyncReader() = default;
  // Up to n bytes (at least 1 on success), errEOF at the end, or the
  // failure.
  virtual Task<Result<size_t>> Read(char* buf, size_t n) = 0;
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

// Waits until poll reports `events` on `fd` (or a failure or hang-up), or
// until `stop` fires; returns what poll reported, 0 when stopped. A
// descriptor poll cannot watch gives POLLNVAL.
Task<short> WaitReady(int fd, short events, const Signal* stop = nullptr);

// A descriptor the parent handed over (standard input), read by tasks: the
// loop waits until it is readable and then reads what is there. A
// descriptor the loop cannot watch (a terminal on some systems) is read on
// the pool instead. Its flags are the parent's too and are never changed.
class FdInput : public AsyncReader {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  Task<Result<size_t>> Read(char* buf, size_t n) override;

 private:
  int fd_;
  bool unwatchable_ = false;
};

// The error of a failed system call, with errno's text.
Error SystemError(const char* what, int errnum);

}  // namespace qm
