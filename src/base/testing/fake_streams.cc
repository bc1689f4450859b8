/*
 * Lets a test thread and the code under test share byte buffers under a mutex, in FeedReader and
 * RecordingWriter. A reading task is woken through fed_, a test thread in WaitUntilDrained through
 * cv_. RecordingWriter carries an offer from WritableNow to the next Write, which then skips the
 * hold that other writes wait out. ChunkReader takes no lock and steps through its list.
 */
#include "base/testing/fake_streams.h"

#include <chrono>
#include <algorithm>
#include <cstring>
#include <utility>

namespace qm::testing {

void FeedReader::Feed(const std::string& bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ += bytes;
    cv_.notify_all();
  }
  fed_.All();
}

void FeedReader::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  fed_.All();
}

Task<Result<size_t>> FeedReader::Read(char* buf, size_t n) {
  // Select may run take more than once; this flag adds the read to waiting_ a single time and has
  // it subtracted only if it was added.
  bool counted = false;
  auto take = [&]() -> bool {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_.empty() && !closed_) {
      if (!counted) {
        counted = true;
        ++waiting_;
        cv_.notify_all();
      }
      return false;
    }
    return true;
  };
  WaitCase ready{&fed_, take};
  co_await Select(ready);
  std::lock_guard<std::mutex> lock(mu_);
  if (counted) --waiting_;
  // Bytes fed ahead of Close still come out first, as the end is reported only once pending_ is
  // empty.
  if (pending_.empty()) co_return errEOF;
  size_t k = std::min(n, pending_.size());
  std::memcpy(buf, pending_.data(), k);
  pending_.erase(0, k);
  co_return k;
}

bool FeedReader::WaitUntilDrained(double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return pending_.empty() && waiting_ > 0; });
}

ChunkReader::ChunkReader(std::vector<std::string> chunks, Error end)
    : chunks_(std::move(chunks)), end_(std::move(end)) {}

Result<size_t> ChunkReader::Read(char* buf, size_t n) {
  // A loop, so that empty chunks are passed over instead of giving a read of 0 bytes: chunks "ab",
  // "", "c" read with n = 1 give a, b, c, then end_.
  while (next_ < chunks_.size() && at_ == chunks_[next_].size()) {
    ++next_;
    at_ = 0;
  }
  if (next_ == chunks_.size()) return end_;
  size_t k = std::min(n, chunks_[next_].size() - at_);
  std::memcpy(buf, chunks_[next_].data() + at_, k);
  at_ += k;
  return k;
}

Error RecordingWriter::Write(const char* buf, size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  // A write that WritableNow offered to this thread goes in at once, as a
  // pipe with room takes it. Any other may wait, which a loop's thread must
  // never do: a relay that writes so from its loop fails the test at once
  // instead of hanging in it.
  bool offered = offered_to_ == std::this_thread::get_id();
  // An offer covers one write: the next Write clears it, whichever thread calls.
  offered_to_ = std::thread::id();
  if (!offered) {
    lock.unlock();
    AssertMayBlock("a write the stream did not offer to take at once");
    lock.lock();
    ++holding_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_ || fail_; });
    --holding_;
  }
  // Checked after the wait, so a held write ended by Fail records nothing.
  if (fail_) return Error::New("write: broken pipe");
  text_.append(buf, n);
  sizes_.push_back(n);
  cv_.notify_all();
  return Error();
}

std::string RecordingWriter::Text() {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

std::vector<size_t> RecordingWriter::WriteSizes() {
  std::lock_guard<std::mutex> lock(mu_);
  return sizes_;
}

std::vector<std::string> RecordingWriter::Lines() {
  std::string text = Text();
  std::vector<std::string> lines;
  size_t at = 0;
  // Text after the last newline is left out: "a\nb" gives just "a".
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    lines.push_back(text.substr(at, nl - at));
  }
  return lines;
}

bool RecordingWriter::WaitForLines(size_t count, double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  // Runs with mu_ already held by the wait, so it counts in text_ directly; Lines() would lock mu_
  // again.
  auto enough = [&] {
    size_t lines = 0;
    for (char c : text_) lines += c == '\n';
    return lines >= count;
  };
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), enough);
}

void RecordingWriter::Fail() {
  std::lock_guard<std::mutex> lock(mu_);
  fail_ = true;
  cv_.notify_all();
}

bool RecordingWriter::WritableNow(size_t) {
  std::lock_guard<std::mutex> lock(mu_);
  bool now = write_now_ && !hold_;
  // A refusal also withdraws an earlier offer.
  offered_to_ = now ? std::this_thread::get_id() : std::thread::id();
  return now;
}

void RecordingWriter::AllowWriteNow(bool allow) {
  std::lock_guard<std::mutex> lock(mu_);
  write_now_ = allow;
}

void RecordingWriter::Hold() {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = true;
}

void RecordingWriter::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = false;
  cv_.notify_all();
}

bool RecordingWriter::Holding() {
  std::lock_guard<std::mutex> lock(mu_);
  return holding_ > 0;
}

}  // namespace qm::testing
