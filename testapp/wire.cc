/*
 * Speaks HTTP/1.1 over a raw socket: a buffering reader hands out lines and runs of bytes, the
 * request head is parsed from its lines, and the body is then decoded from the same reader. Head
 * and body must share one Reader, in that order, because bytes received beyond the head wait in
 * its buffer. Replies are built as strings and written out in full. Failures come back as false or
 * an empty view.
 */
#include "testapp/wire.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/json_text.h"

#ifndef MSG_NOSIGNAL  // macOS: SO_NOSIGPIPE on each socket instead
#define MSG_NOSIGNAL 0
#endif

namespace qm::testapp {
namespace {

constexpr size_t kReadBuffer = 256 * 1024;
constexpr size_t kMaxLine = 1 << 20;

const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 410: return "Gone";
    case 500: return "Internal Server Error";
    // An unlisted code still gets a well-formed status line: 503 goes out as "HTTP/1.1 503
    // Status".
    default: return "Status";
  }
}

// A chunk-size line: hex digits, optionally followed by extensions.
bool ChunkSize(const std::string& line, uint64_t& out) {
  size_t digits = 0;
  out = 0;
  for (char c : line) {
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
            : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                        : -1;
    // The first character that is no hex digit ends the number: "1a;x=1" gives 1 * 16 + 10 = 26.
    if (v < 0) break;
    // Fifteen digits are 60 bits, so `out` can't overflow. Leading zeros count towards the limit
    // too.
    if (++digits > 15) return false;
    out = out * 16 + static_cast<uint64_t>(v);
  }
  return digits > 0;
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The result is a view into the caller's characters, so it lives no longer than they do.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

Reader::Reader(int fd) : fd_(fd), buf_(new char[kReadBuffer]), cap_(kReadBuffer) {}

bool Reader::Fill() {
  // Everything was consumed, so restart at the front. This is where bytes behind an earlier view
  // from Some get overwritten.
  if (pos_ == end_) pos_ = end_ = 0;
  if (end_ == cap_) {
    if (pos_ > 0) {
      std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    } else {  // one line fills the buffer: make room for the rest of it
      // Line stops asking for more once over kMaxLine bytes are pending, so doubling from 256 KiB
      // ends at 2 MiB.
      std::unique_ptr<char[]> bigger(new char[cap_ * 2]);
      std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      cap_ *= 2;
    }
  }
  for (;;) {
    ssize_t n = recv(fd_, buf_.get() + end_, cap_ - end_, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed its side; callers see that and an error alike.
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
    return true;
  }
}

bool Reader::Line(std::string& out) {
  size_t scanned = 0;  // bytes after pos_ known not to start a line end
  for (;;) {
    std::string_view have(buf_.get() + pos_, end_ - pos_);
    size_t eol = have.find("\r\n", scanned);
    if (eol != std::string_view::npos) {
      out.assign(have.substr(0, eol));
      pos_ += eol + 2;
      return true;
    }
    if (have.size() > kMaxLine) return false;
    // The offset is relative to pos_, so it stays right when Fill moves the bytes. With "abc\r"
    // buffered the next search starts at 3 and finds the pair once "\n" arrives.
    scanned = have.empty() ? 0 : have.size() - 1;  // a CR may end the buffer
    if (!Fill()) return false;
  }
}

std::string_view Reader::Some(size_t max) {
  if (pos_ == end_ && !Fill()) return {};
  size_t n = std::min(max, end_ - pos_);
  std::string_view out(buf_.get() + pos_, n);
  pos_ += n;
  return out;
}

bool ReadHead(Reader& in, Request& r) {
  std::string line;
  if (!in.Line(line)) return false;
  // The target lies between the first and the last space, so it may contain spaces itself. A line
  // with fewer than two spaces is refused; what follows the last one is not examined.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  r.method = line.substr(0, sp1);
  r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  r.path = r.target.substr(0, r.target.find('?'));
  for (;;) {
    if (!in.Line(line)) return false;
    if (line.empty()) return true;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    // Repeated headers are each kept, in the order they arrived.
    r.headers.emplace_back(line.substr(0, colon), std::string(Trim(std::string_view(line).substr(colon + 1))));
  }
}

BodyStream::BodyStream(Reader& in, const Request& r) : in_(in) {
  std::optional<std::string> te = r.Header("Transfer-Encoding");
  std::optional<std::string> cl = r.Header("Content-Length");
  // Transfer-Encoding takes precedence, and Content-Length is then ignored. With neither header
  // left_ stays 0 and the body has ended before the first Next.
  if (te) {
    chunked_ = EqualFold(*te, "chunked");
    failed_ = !chunked_;  // no other coding is understood
  } else if (cl) {
    char* end = nullptr;
    errno = 0;
    left_ = std::strtoull(cl->c_str(), &end, 10);
    // strtoull alone would accept a leading blank or sign and wrap "-1" to a huge length, hence
    // the digit check. The end pointer catches "12abc", and errno catches a value too large.
    failed_ = cl->empty() || *end != '\0' || errno != 0 || !std::isdigit(static_cast<unsigned char>((*cl)[0]));
  }
  ended_ = !failed_ && !chunked_ && left_ == 0;
}

std::string_view BodyStream::Next() {
  if (ended_ || failed_) return {};
  // Between chunks. For "5\r\nhello\r\n0\r\n\r\n" the first call reads size 5 and returns "hello";
  // the second takes the line end after it, reads size 0 and the empty line, and sets ended_.
  if (chunked_ && left_ == 0) {
    std::string line;
    if (chunkOpen_ && (!in_.Line(line) || !line.empty())) {
      failed_ = true;
      return {};
    }
    chunkOpen_ = false;
    if (!in_.Line(line) || !ChunkSize(line, left_)) {
      failed_ = true;
      return {};
    }
    if (left_ == 0) {  // the last chunk: skip the trailer section
      while (in_.Line(line)) {
        if (line.empty()) {
          ended_ = true;
          return {};
        }
      }
      failed_ = true;
      return {};
    }
    chunkOpen_ = true;
  }
  // The clamp matters where size_t is narrower than 64 bits. A piece may be shorter than the
  // chunk, and left_ carries the rest over to the next call.
  std::string_view piece = in_.Some(static_cast<size_t>(std::min<uint64_t>(left_, SIZE_MAX)));
  if (piece.empty()) {
    failed_ = true;
    return {};
  }
  left_ -= piece.size();
  // A chunked body is not over here: only the zero-size chunk and its trailer end it.
  if (!chunked_ && left_ == 0) ended_ = true;
  return piece;
}

// Call this before reading the body, as the client may be holding it back. False means only that
// the write failed; nothing asked for counts as success.
bool ContinueIfAsked(int fd, const Request& r) {
  std::optional<std::string> expect = r.Header("Expect");
  if (!expect || !EqualFold(*expect, "100-continue")) return true;
  return WriteAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    // send may take only part of the data, so the loop goes on with the remainder, and an
    // interrupted call is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Head(int status, const Headers& headers, long long length) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [n, v] : headers) h += n + ": " + v + "\r\n";
  // A length of 0 is still written, which tells an empty body from an unstated one.
  if (length >= 0) h += "Content-Length: " + std::to_string(length) + "\r\n";
  h += "Connection: close\r\n\r\n";
  return h;
}

bool Send(int fd, const Response& r) {
  return WriteAll(fd, Head(r.status, r.headers, static_cast<long long>(r.body.size())) + r.body);
}

std::string Quote(std::string_view s) {
  std::string out;
  json::AppendString(out, s, false);
  return out;
}

Response JSONReply(int status, std::string body) {
  return Response{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

Response RestError(int status, std::string_view code, std::string_view message,
                   const std::vector<std::pair<std::string, std::string>>& issues) {
  // The object stays open here because issues may follow; the closing brace is added in the
  // return.
  std::string body = "{\"object\":\"error\",\"status\":" + std::to_string(status) + ",\"code\":" + Quote(code) +
                     ",\"message\":" + Quote(message);
  if (!issues.empty()) {
    body += ",\"issues\":[";
    for (size_t i = 0; i < issues.size(); ++i) {
      body +=
          (i ? ",{\"path\":" : "{\"path\":") + Quote(issues[i].first) + ",\"message\":" + Quote(issues[i].second) + "}";
    }
    body += "]";
  }
  return JSONReply(status, body + "}");
}

}  // namespace qm::testapp
