// A stand-in for the desktop app: an HTTP/1.1 server on 127.0.0.1 that
// serves the MCP endpoint (POST and DELETE on /mcp/<tier>) with real
// sessions and a bearer key, records every request it receives, and can be
// told to misbehave. Plain sockets, one thread per connection, one request
// per connection ("Connection: close" on every reply).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timer.h"

namespace qm::testapp {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the app received it.
struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // the target without its query
  Headers headers;     // names as sent, in order
  std::string body;
  std::string rpcMethod;  // the JSON-RPC "method" of the body, if any
  std::string rpcID;      // the raw JSON-RPC "id" of the body, if any

  // The first value of header `name` (any case), or nothing.
  std::optional<std::string> Header(std::string_view name) const;
};

// A reply a route makes.
struct Response {
  int status = 200;
  Headers headers;  // Content-Length and Connection are added when sent
  std::string body;
};

// One way of misbehaving, applied to the requests it matches instead of
// (or around) the normal answer.
struct Fault {
  enum class Kind {
    reply,              // `status`, `contentType`, `body` and `headers`, as given
    stall,              // headers and `body` as a first part of a longer body, then nothing
    endless,            // a chunked body that never ends
    closeMidReply,      // headers announce more than is sent, then the connection closes
    closeAfterRequest,  // the request is read, then the connection closes
    slow,               // `delay`, then the normal answer
    eventStream,        // the normal answer as one "text/event-stream" event
    redirect,           // `status` with "Location: `body`"
    keyInReply,         // a result whose text carries the key as is
    escapedKeyInReply,  // the same with every character of the key \u-escaped
    big,                // a JSON-RPC result of exactly `size` bytes (`status`, `contentType`)
    wrongID,            // the normal answer, but for another request id
  };
  Kind kind = Kind::reply;
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  Headers headers;
  size_t size = 0;
  Duration delay{};
  std::string rpcMethod;  // only requests of this JSON-RPC method; empty: any
  std::string httpMethod;  // only requests of this HTTP method; empty: any
  int times = 1;          // for this many matching requests; 0: until cleared

  static Fault Reply(int status, std::string body, std::string contentType = "application/json");
  static Fault Stall(int status = 200, std::string firstPart = "");
  static Fault Endless(int status = 200);
  static Fault CloseMidReply(int status = 200);
  static Fault CloseAfterRequest();
  static Fault Slow(Duration delay);
  static Fault EventStream();
  static Fault Redirect(std::string location, int status = 302);
  static Fault KeyInReply(bool escaped);
  static Fault Big(size_t size, int status = 200, std::string contentType = "application/json");
  static Fault WrongID();

  Fault For(std::string method) && {
    rpcMethod = std::move(method);
    return std::move(*this);
  }
  Fault ForHTTP(std::string method) && {
    httpMethod = std::move(method);
    return std::move(*this);
  }
  Fault Times(int n) && {
    times = n;
    return std::move(*this);
  }
};

class TestApp {
 public:
  struct Options {
    std::string key = "test-key-0123456789";
    int port = 0;  // 0: any free port
    std::string protocolVersion = "2025-06-18";  // answered to initialize
    std::set<std::string> tiers = {"small", "large", "full"};
    bool sessionsOnFull = true;  // issue session ids on the "full" tier too
  };

  TestApp();
  explicit TestApp(Options o);
  ~TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  // Listens on 127.0.0.1 and the configured port (0: a free one).
  Error Start();
  // Closes the listener and every open connection; waits for their threads.
  void Stop();
  // Like an app restart: stops, forgets every session, and listens again on
  // a port other than the last one (or on the same one).
  Error Restart(bool samePort = false);
  int port() const { return port_.load(); }
  const std::string& key() const { return o_.key; }

  // Adds a route; routes added later are tried first. A route matches the
  // HTTP method and a path that starts with `pathPrefix`.
  using Handler = std::function<Response(const Request&)>;
  void Route(std::string method, std::string pathPrefix, Handler h);

  void Misbehave(Fault f);
  void ClearFaults();
  void ForgetSessions();
  std::vector<std::string> Sessions() const;

  std::vector<Request> Requests() const;
  void ClearRequests();
  // Connections accepted since the start.
  int Connections() const { return connections_.load(); }

  // The normal MCP answer to `r` (what /mcp/<tier> serves).
  Response ServeMCP(const Request& r);

 private:
  struct Conn {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  struct Route_ {
    std::string method, prefix;
    Handler handler;
  };

  void AcceptLoop(int listenFd, int wakeFd);
  void Serve(Conn* c);
  Response Answer(const Request& r);
  std::optional<Fault> TakeFault(const Request& r);
  // Waits `d` unless the app stops first; false when it stopped.
  bool Sleep(Duration d);
  void Sweep(bool all);

  Options o_;
  std::atomic<int> port_{0};
  std::atomic<int> connections_{0};
  int lastPort_ = 0;

  mutable std::mutex mu_;  // everything below
  std::condition_variable stopCv_;
  bool stopping_ = false;
  int listenFd_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;  // wakes the accept loop to stop
  std::thread acceptThread_;
  std::list<std::unique_ptr<Conn>> conns_;
  std::vector<Route_> routes_;
  std::vector<Fault> faults_;
  std::map<std::string, std::string> sessions_;  // id -> protocol version asked
  std::vector<Request> requests_;
};

// A port on 127.0.0.1 where nothing listens: one the kernel handed out and
// that was let go again.
int UnusedPort();

// A listener on 127.0.0.1 that never accepts and whose queue is full, so a
// new connection attempt to it hangs until the dialer gives up.
class BlockedListener {
 public:
  BlockedListener();
  ~BlockedListener();
  BlockedListener(const BlockedListener&) = delete;
  BlockedListener& operator=(const BlockedListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace qm::testapp
