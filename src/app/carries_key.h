// Whether a body carries the connection's key, raw or written with JSON
// escapes inside any string.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_search.h"
#include "base/json_stream.h"

namespace qm::app {

struct KeyScan {
  bool found = false;
  bool readable = true;  // false when the body is not a sequence of JSON values
};

// An empty key is never found. A key split across two strings is not found.
// The first hit counts: a key in a string that was read whole before the
// body stopped being JSON (or UTF-8) is found, and the body counts as read;
// strings from the first error on are not read.
KeyScan carriesKey(std::string_view body, std::string_view key);

// carriesKey for a body already checked to be one valid JSON value: the
// same verdict, without reading the JSON grammar again (strings are found
// by their quotes alone).
KeyScan carriesKeyInValidJSON(std::string_view body, std::string_view key);

// The JSON check and the key screen of a reply body, run as its pieces
// arrive, so that once the last one is in only that piece is left to read.
class ReplyCheck {
 public:
  explicit ReplyCheck(std::string_view key);
  ReplyCheck(const ReplyCheck&) = delete;
  ReplyCheck& operator=(const ReplyCheck&) = delete;

  // `body` is all that has arrived so far: the bytes of earlier calls
  // unchanged, though they may have moved in memory.
  void Add(std::string_view body);

  struct Verdict {
    KeyScan scan;         // carriesKey's verdict on the whole body
    bool object = false;  // the body is one valid JSON object, whose
    std::vector<json::MemberAt> members;  // top-level members these are
  };
  // After the last piece, with the whole body.
  Verdict Finish(std::string_view body);

 private:
  void Screen(std::string_view body);
  void Escaped(size_t at, size_t end, bool closed);

  const std::string key_;
  const ByteSearch search_;
  size_t searched_ = 0;  // the raw bytes before this were searched
  bool rawFound_ = false;
  bool decodedFound_ = false;
  json::StreamCheck json_;
  json::EscapedString onEscaped_;
  std::string_view body_;  // during a call
  // The string with escapes being decoded: its token's offset, how far its
  // decoded text was searched, and the tail of that text.
  size_t stringAt_ = std::string::npos;
  size_t decodedTo_ = 0;
  std::string piece_, window_;
};

}  // namespace qm::app
