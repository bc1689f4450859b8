// The HTTP/1.1 client for talking to the app on 127.0.0.1, on libcurl,
// driven by the event loop.
//
// It can reach nothing but 127.0.0.1 over IPv4: any other host fails before
// a connection is attempted. It makes each connection itself and checks,
// before libcurl sends a byte on it, that the listener at the other end
// belongs to the user the program runs as: the key goes to nobody else.
// Every exchange makes a connection of its own and closes it afterwards; no
// proxy is used whatever the environment says; redirects are handed back as
// the reply; nothing is compressed. There is no client-wide time limit:
// each exchange ends with the context it was sent under, at once, also
// while connecting or while the body streams.
//
// All exchanges share one libcurl multi handle, whose sockets and timer the
// loop watches. Everything here runs on the loop that sends.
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
#include "base/loop.h"
#include "base/timer.h"

namespace qm::app {

// "refusing a non-loopback address": the target host was not 127.0.0.1.
extern const Error errNonLoopback;
// Reading a response body after Close.
extern const Error errBodyClosed;
// The listener on the port belongs to another user: nothing was sent.
extern const Error errForeignListener;

// A failure to make the connection, or a connection on which nothing was
// sent. Its presence in an error chain proves that the peer cannot have
// seen the request. Its text is the text of the failure it wraps.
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
// Whether `err` shows that nothing reached the peer.
inline bool NeverConnected(const Error& err) { return err.Find<DialError>() != nullptr; }

// Returned by BodyStream::Take when nothing is at hand yet.
extern const Error errNotYet;

// A streamed request body, taken by the exchange on the loop.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to `n` bytes into `buf`: how many (at least 1), 0 at the end of the
  // body, errNotYet when nothing is at hand yet (the stream then calls the
  // waker once it has more), or an error that ends the exchange. Must not
  // wait.
  virtual Result<size_t> Take(char* buf, size_t n) = 0;
  // The function to call, on the loop, once Take has more to give after it
  // said errNotYet; replaced by each exchange that takes the stream.
  void setWaker(std::function<void()> w) { waker_ = std::move(w); }

 protected:
  void wake() {
    if (waker_) waker_();
  }

 private:
  std::function<void()> waker_;
};

struct HTTPRequest {
  std::string method;  // "GET", "POST", "DELETE", ...
  std::string url;     // "http://127.0.0.1:<port><path and query>"
  // Sent as given, in order; the client adds only Host, Content-Length or
  // Transfer-Encoding, and "Connection: close".
  std::vector<std::pair<std::string, std::string>> headers;
  // The body: none, these bytes, or a stream (`source`) of `sourceSize`
  // bytes, sent chunked when the size is unknown (-1).
  std::optional<std::string> body;
  std::shared_ptr<BodyStream> source;
  int64_t sourceSize = -1;
};

// Why the client would refuse to send `req` as it stands (a method, header
// or URL it cannot carry), or none. Send makes the same check before
// anything goes out.
Error RequestProblem(const HTTPRequest& req);

struct Transfer;  // one exchange's libcurl state (http_client.cc)

// A reply whose status line and headers arrived. The body is read in pieces
// as it arrives; Close (or destruction) ends the exchange and its connection.
class HTTPResponse {
 public:
  explicit HTTPResponse(std::unique_ptr<Transfer> t);
  ~HTTPResponse();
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
  Task<Result<size_t>> Read(char* buf, size_t n);
  // Hands each further piece of the body to `sink` as it arrives. Returns
  // none at the end of the body, or the first failure: a read failure as
  // Read reports it, the sink's own error (which ends the exchange), or the
  // error of `stop` when it ends first (the exchange goes on).
  Task<Error> ReadTo(std::function<Error(std::string_view piece)> sink, Context stop = Context::Background());
  void Close();

 private:
  std::unique_ptr<Transfer> t_;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// Why the listener at the other end of a connected socket may not be sent
// the key, or none when it belongs to the user this program runs as.
using PeerCheck = std::function<Error(int fd)>;

struct HTTPClientOptions {
  Duration connectTimeout = std::chrono::seconds(5);
  // The libcurl version whose options the exchanges use; 0 means the loaded
  // library's. Tests set an older one to run the paths that a system
  // library older than our headers takes (macOS 12 ships 7.77).
  unsigned libcurlVersion = 0;
  // Checks who listens before anything is sent; the user check when empty.
  PeerCheck checkPeer;
};

// The check that the listener at the other end of `fd` belongs to this
// process's user.
Error CheckPeerIsOwnUser(int fd);

// Initializes libcurl once. libcurl before 7.84 requires that no other
// thread runs while it initializes: the program calls this before it starts
// any; HTTPClient calls it too, for code that makes one on its own.
void InitHTTP();

class Multi;  // the loop's libcurl multi handle (http_client.cc)

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions o = {});
  ~HTTPClient();

  // Sends `req` and returns once the status line and headers of the final
  // reply have arrived, whatever the status (a 3xx is not followed). The
  // exchange lives until `ctx` ends or the response is closed. A failure
  // before anything could be sent (non-loopback host, refused, connect
  // time limit, a listener of another user, `ctx` ending while connecting)
  // is wrapped in a dialError.
  Task<Result<std::shared_ptr<HTTPResponse>>> Send(Context ctx, HTTPRequest req) const;

 private:
  HTTPClientOptions o_;
  mutable std::shared_ptr<Multi> multi_;
};

// The relay's client: 5 s to connect, nothing else configured.
std::shared_ptr<HTTPClient> newHTTPClient();

}  // namespace qm::app
