// HTTP/1.1 on a plain socket for the test app: reading a request head,
// reading a body whole or as a stream of pieces, and writing replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testapp/test_app.h"

namespace qm::testapp {

bool EqualFold(std::string_view a, std::string_view b);
std::string_view Trim(std::string_view s);

// Buffered reading from a socket that stays owned by the caller.
class Reader {
 public:
  explicit Reader(int fd);

  // One line without its line end; false at the end of the stream, on a
  // failure, or when the line is longer than 1 MiB.
  bool Line(std::string& out);
  // Up to `max` bytes, reading from the socket only when nothing is
  // buffered. Empty at the end of the stream or on a failure. The view is
  // valid until the next call.
  std::string_view Some(size_t max);

 private:
  bool Fill();

  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t pos_ = 0, end_ = 0;
};

// The request line and headers; fills method, target, path and headers.
bool ReadHead(Reader& in, Request& r);

// The body of one request as its headers frame it (chunked, Content-Length
// or none), decoded, in pieces as they arrive.
class BodyStream {
 public:
  BodyStream(Reader& in, const Request& r);

  // The next piece (valid until the next call); empty at the end of the
  // body or on a failure, which `ended` tells apart.
  std::string_view Next();
  // The body ended as framed (not cut off, not malformed).
  bool ended() const { return ended_; }

 private:
  Reader& in_;
  bool chunked_ = false;
  bool ended_ = false, failed_ = false;
  bool chunkOpen_ = false;  // inside a chunk, its CR LF still to come
  uint64_t left_ = 0;       // bytes left of the body or of the current chunk
};

// Sends "100 Continue" when the client asked for it before sending a body.
bool ContinueIfAsked(int fd, const Request& r);

bool WriteAll(int fd, std::string_view data);
// The status line and headers; `length` < 0 leaves Content-Length out.
std::string Head(int status, const Headers& headers, long long length);
bool Send(int fd, const Response& r);

// `s` as a JSON string.
std::string Quote(std::string_view s);
Response JSONReply(int status, std::string body);
// A REST error object; `issues` are (path, message) pairs, left out when
// there are none.
Response RestError(int status, std::string_view code, std::string_view message,
                   const std::vector<std::pair<std::string, std::string>>& issues = {});

}  // namespace qm::testapp
