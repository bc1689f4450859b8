// In-memory streams for tests: an input the test feeds and closes, a source
// that yields fixed chunks, and an output that records what was written and
// can be made to fail or to hang.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/stream.h"
#include "base/wait.h"

namespace qm::testing {

// An input that the test feeds and closes from any thread, read by a task.
class FeedReader : public AsyncReader {
 public:
  void Feed(const std::string& bytes);
  // After what was fed, the reader reports the end of input.
  void Close();
  Task<Result<size_t>> Read(char* buf, size_t n) override;
  // Blocks until everything fed was read and a reader waits for more (so a
  // reader that handles what it read before reading again has handled it
  // all), or `seconds` passed. Not for a loop's thread.
  bool WaitUntilDrained(double seconds = 5);

 private:
  // Wakes a task waiting for bytes.
  struct Fed : Waitable {
    void All() const { WakeWaiters(); }
  };
  Fed fed_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  bool closed_ = false;
  int waiting_ = 0;  // readers waiting for want of bytes
};

// A ByteReader that never waits, read by tasks.
class AsyncOf : public AsyncReader {
 public:
  explicit AsyncOf(std::unique_ptr<ByteReader> r) : r_(std::move(r)) {}
  Task<Result<size_t>> Read(char* buf, size_t n) override { co_return r_->Read(buf, n); }

 private:
  std::unique_ptr<ByteReader> r_;
};

// Yields the given chunks, one per read (a smaller read takes the front of
// the chunk), then returns `end` on every later read.
class ChunkReader : public ByteReader {
 public:
  explicit ChunkReader(std::vector<std::string> chunks, Error end = errEOF);
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;  // chunk being read
  size_t at_ = 0;    // offset in it
  Error end_;
};

class RecordingWriter : public ByteWriter {
 public:
  // Records the bytes. A write WritableNow just offered to the calling
  // thread is taken at once, even if Hold came in between; any other waits
  // while writes are held, and must not be made on a loop's thread.
  Error Write(const char* buf, size_t n) override;
  // What AllowWriteNow set, and never while writes are held.
  bool WritableNow(size_t n) override;

  // Whether WritableNow may say yes (it does not by default).
  void AllowWriteNow(bool allow);
  std::string Text();
  std::vector<size_t> WriteSizes();
  // Complete lines written so far.
  std::vector<std::string> Lines();
  // Blocks until `count` complete lines were written or `seconds` passed.
  bool WaitForLines(size_t count, double seconds = 5);

  // Every later write fails.
  void Fail();
  // Every later write waits until Release (or fails when Fail is called).
  void Hold();
  void Release();
  // True while a write is waiting in Hold.
  bool Holding();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::vector<size_t> sizes_;
  bool fail_ = false;
  bool hold_ = false;
  bool write_now_ = false;
  std::thread::id offered_to_;  // the thread WritableNow last said yes to
  int holding_ = 0;
};

}  // namespace qm::testing
