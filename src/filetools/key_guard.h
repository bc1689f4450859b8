// A byte source that screens a transfer for the connection's key: bytes pass
// through unchanged, but a read that would complete the key, written
// literally or with JSON string escapes anywhere in the stream, fails.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/byte_search.h"
#include "base/error.h"
#include "base/stream.h"

namespace qm::filetools {

// Ends a screened stream that carries the key.
extern const Error errKeyInFile;  // "the file contains the connection's key"

// Wraps one transfer's source; used by one reader at a time.
//
// Every read screens what came from src in two forms: the raw bytes, and the
// stream decoded by JSON's string escapes ("\n", "\/", "\u0041", ...; an
// unknown or cut-off escape stands for itself). Both keep a tail of
// len(key) - 1 bytes across reads, so an occurrence is caught in the read
// that completes it however the stream is cut: that read passes on nothing
// and returns errKeyInFile; earlier reads, which may hold the key's first
// part, were passed on already. An escape still unfinished when the stream
// ends is never decoded; its raw bytes were screened.
//
// The key is expected to be non-empty; an empty key occurs everywhere, so
// every read that brings bytes fails.
class KeyGuard : public ByteReader {
 public:
  // `src` must outlive the guard.
  KeyGuard(ByteReader& src, std::string key);
  // A guard fed through Screen only.
  explicit KeyGuard(std::string key);
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;

  // Src's bytes unchanged, or its error unchanged (errEOF at the end), or
  // errKeyInFile. Once the key was found every later read returns
  // errKeyInFile without reading src.
  Result<size_t> Read(char* buf, size_t n) override;

  // Screens the next `n` bytes of the stream: errKeyInFile when they
  // complete the key (and every later call), else none.
  Error Screen(const char* chunk, size_t n);

  // Whether the key was found; safe to call from any thread.
  bool hit() const { return hit_.load(std::memory_order_acquire); }

 private:
  bool contains(const char* p, size_t n) const;
  // Whether the key occurs in tail + chunk, knowing that the chunk alone
  // was searched already.
  bool straddles(const std::string& tail, const char* chunk, size_t n);
  // Writes the chunk in decoded form to out and returns the end of what it
  // wrote, at most pendingLen_ + n bytes. An escape still unfinished at the
  // chunk's end is carried over in pending_.
  char* unescape(char* out, const char* chunk, size_t n);
  // Feeds one byte to the escape in pending_.
  char* step(char c, char* out);
  // tail becomes the last len(key) - 1 bytes of tail + the given bytes.
  void keepTail(std::string& tail, const char* p, size_t n) const;
  Error found();

  ByteReader* src_;
  const std::string key_;
  const ByteSearch search_;
  std::atomic<bool> hit_{false};
  std::string raw_;         // last bytes as received
  std::string plain_;       // last bytes of the decoded stream
  char pending_[6];         // an escape begun: "\", or "\u" and up to 3 digits
  size_t pendingLen_ = 0;
  std::vector<char> scratch_;  // plain_ + decoded chunk; only ever grows
  std::string window_;         // a tail + the chunk's head; memory reused
};

}  // namespace qm::filetools
