// The HTTP/1.1 client for talking to the app on 127.0.0.1, on libcurl.
//
// It can reach nothing but 127.0.0.1 over IPv4: any other host fails before
// a connection is attempted. Every exchange makes a connection of its own
// and closes it afterwards; no proxy is used whatever the environment says;
// redirects are handed back as the reply; nothing is compressed. There is
// no client-wide time limit: each exchange ends with the context it was
// sent under, at once, also while connecting or while the body streams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "base/timer.h"

namespace qm::app {

// "refusing a non-loopback address": the target host was not 127.0.0.1.
extern const Error errNonLoopback;
// Reading a response body after Close.
extern const Error errBodyClosed;

// A failure to make the connection. Its presence in an error chain proves
// that no connection was made, so the peer cannot have seen the request.
// Its text is the text of the failure it wraps.
class DialError : public ErrorNode {
 public:
  explicit DialError(Error err) : err_(std::move(err)) {}
  std::string Text() const override { return err_.Text(); }
  const Error* Cause() const override { return &err_; }
  const Error& err() const { return err_; }

 private:
  Error err_;
};

// `cause` wrapped in a dialError.
Error DialFailure(Error cause);
// Whether `err` shows that no connection was made.
inline bool NeverConnected(const Error& err) { return err.Find<DialError>() != nullptr; }

// Supplies a streamed request body: fills `buf` with up to `n` bytes and
// returns how many, 0 at the end of the body, or an error that ends the
// exchange. Called on the thread that drives the exchange.
using BodySource = std::function<Result<size_t>(char* buf, size_t n)>;

struct HTTPRequest {
  std::string method;  // "GET", "POST", "DELETE", ...
  std::string url;     // "http://127.0.0.1:<port><path and query>"
  // Sent as given, in order; the client adds only Host, Content-Length or
  // Transfer-Encoding, and "Connection: close".
  std::vector<std::pair<std::string, std::string>> headers;
  // The body: none, these bytes, or a stream (`source`) of `sourceSize`
  // bytes, sent chunked when the size is unknown (-1).
  std::optional<std::string> body;
  BodySource source;
  int64_t sourceSize = -1;
};

// Why the client would refuse to send `req` as it stands (a method, header
// or URL it cannot carry), or none. Send makes the same check before
// anything goes out.
Error RequestProblem(const HTTPRequest& req);

struct Transfer;  // one exchange's libcurl state (http_client.cc)

// A reply whose status line and headers arrived. The body is read in pieces
// as it arrives; Close (or destruction) ends the exchange and its connection.
// Read and ReadTo are for one thread at a time; Close may come from any
// thread and ends a Read that is blocked.
class HTTPResponse : public ByteReader {
 public:
  explicit HTTPResponse(std::unique_ptr<Transfer> t);
  ~HTTPResponse() override;
  HTTPResponse(const HTTPResponse&) = delete;
  HTTPResponse& operator=(const HTTPResponse&) = delete;

  int status() const { return status_; }
  // Header lines of the reply in order, names as the peer wrote them.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The first value of the header `name` (any case), or nothing.
  std::optional<std::string> Header(std::string_view name) const;

  // Up to n bytes of the body; errEOF at its end. A failure of the
  // connection, the end of the exchange's context (its error as is) or
  // Close end the body with an error.
  Result<size_t> Read(char* buf, size_t n) override;
  // Hands each further piece of the body to `sink` as it arrives. Returns
  // none at the end of the body, or the first failure (a read failure as
  // Read reports it, or the sink's own error, which ends the exchange).
  Error ReadTo(const std::function<Error(std::string_view piece)>& sink);
  void Close();

 private:
  std::unique_ptr<Transfer> t_;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
};

struct HTTPClientOptions {
  Duration connectTimeout = std::chrono::seconds(5);
  // The libcurl version whose options the exchanges use; 0 means the loaded
  // library's. Tests set an older one to run the paths that a system
  // library older than our headers takes (macOS 12 ships 7.77).
  unsigned libcurlVersion = 0;
};

// Initializes libcurl once. libcurl before 7.84 requires that no other
// thread runs while it initializes: the program calls this before it starts
// any; HTTPClient calls it too, for code that makes one on its own.
void InitHTTP();

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions o = {});

  // Sends `req` and returns once the status line and headers of the final
  // reply have arrived, whatever the status (a 3xx is not followed). The
  // exchange lives until `ctx` ends or the response is closed. A failure
  // before any connection was made (non-loopback host, refused, connect
  // time limit, `ctx` ending while connecting) is wrapped in a dialError.
  Result<std::shared_ptr<HTTPResponse>> Send(const Context& ctx, HTTPRequest req) const;

 private:
  HTTPClientOptions o_;
};

// The relay's client: 5 s to connect, nothing else configured.
std::shared_ptr<HTTPClient> newHTTPClient();

}  // namespace qm::app
