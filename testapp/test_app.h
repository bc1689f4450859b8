// A stand-in for the desktop app: an HTTP/1.1 server on 127.0.0.1 that
// serves the MCP endpoint (POST and DELETE on /mcp/<tier>) with real
// sessions and a bearer key, and the REST file API under /v2/ (object
// lookup, file content, multipart upload) over a file store in memory. It
// records every request it receives and can be told to misbehave. Plain
// sockets, one thread per connection, one request per connection
// ("Connection: close" on every reply).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

class Reader;      // wire.h
class BodyStream;  // wire.h

// One request as the app received it.
struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // the target without its query
  Headers headers;     // names as sent, in order
  // The body; of a REST request (path under /v2/) only its first 64 KiB,
  // since file bodies stream through the app and are never held whole.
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

// A file of the store. With `generatedSize` > 0 the content is the first
// `generatedSize` bytes of the generated content of pattern.h, made as it
// is sent and never held in memory, and `bytes` is ignored.
struct StoredFile {
  std::string name;     // "properties.name" of the object; left out when empty
  std::string fileExt;  // "properties.file_ext"; left out when empty
  std::string contentType = "application/octet-stream";
  std::optional<std::string> disposition;  // the Content-Disposition value, if any
  std::string bytes;
  uint64_t generatedSize = 0;
};

// One upload as the app received it: a POST to /v2/spaces/<space>/files
// whose multipart body began a "file" part with a filename, whatever came
// after (a cut-off or malformed body is recorded too, see `complete`).
struct Upload {
  std::string space;            // as decoded from the path
  std::string filename;         // as it appears in the part header, undecoded
  std::string partContentType;  // the part's Content-Type, empty when absent
  uint64_t size = 0;            // content bytes received
  uint64_t hash = 0;            // ContentHash (pattern.h) of those bytes
  std::string bytes;            // the content when at most 16 MiB, else empty
  std::string idempotencyKey;
  bool dryRun = false;
  bool complete = false;  // the closing boundary was seen
  std::string fileID;     // the object it became; empty when nothing was stored
};

// One way of misbehaving, applied to the requests it matches instead of
// (or around) the normal answer.
//
// On REST requests (under /v2/) the body is read to its end before any
// answer; `reply`, `redirect`, `stall`, `endless`, `closeMidReply` and `big`
// replace the answer and store nothing; `slow` and `closeAfterRequest` only
// delay or drop it, so an upload is stored as usual (before the delay). The JSON-RPC kinds
// (`eventStream`, `keyInReply`, `escapedKeyInReply`, `wrongID`) never match
// a REST request.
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
    stopReading,        // the head is read, the body is not, and nothing is answered:
                        // the connection is held until the app stops (on Linux also
                        // until the client's close arrives); never matches a JSON-RPC
                        // method, as the body stays unread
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
  std::string pathPrefix;  // only requests whose path starts with this; empty: any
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
  static Fault StopReading();

  Fault For(std::string method) && {
    rpcMethod = std::move(method);
    return std::move(*this);
  }
  Fault ForHTTP(std::string method) && {
    httpMethod = std::move(method);
    return std::move(*this);
  }
  Fault ForPath(std::string prefix) && {
    pathPrefix = std::move(prefix);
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

  // Adds a route; routes added later are tried first, and any route comes
  // before the built-in REST file API. A route matches the HTTP method and
  // a path that starts with `pathPrefix`.
  using Handler = std::function<Response(const Request&)>;
  void Route(std::string method, std::string pathPrefix, Handler h);

  // Adds (or replaces) object `id` of `space` in the file store. The store
  // outlives Restart.
  void AddFile(std::string space, std::string id, StoredFile f);
  // Every upload received, in order.
  std::vector<Upload> Uploads() const;

  void Misbehave(Fault f);
  void ClearFaults();
  // Faults still waiting for a matching request (a fault of `times` 0, for
  // every request, stays).
  size_t FaultsLeft() const;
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

  // A file of the store as the app keeps it.
  struct FileEntry {
    std::shared_ptr<const StoredFile> file;
    bool contentKept = true;  // false: a large upload whose bytes were not kept
  };
  // What a REST request is answered, its body already read; with `file`
  // set the reply body is that file's content.
  struct RestAnswer {
    Response response;
    std::shared_ptr<const StoredFile> file;
  };
  enum class Stage { head, restHead, body };

  void AcceptLoop(int listenFd, int wakeFd);
  void Serve(Conn* c);
  void Record(const Request& r);
  bool HasRoute(const Request& r);
  Response Answer(const Request& r);
  std::optional<Fault> TakeFault(const Request& r, Stage stage);
  // Answers with fault `f` instead of the normal answer (`slow`: after
  // `f.delay`); nothing is written for `closeAfterRequest`.
  void SendFault(int fd, const Fault& f, const Request& r);
  // Holds a connection without reading from it until the app stops.
  void HoldUnread(int fd);

  // The REST file API (files.cc).
  void ServeREST(int fd, Reader& in, Request& r, const std::optional<Fault>& f);
  RestAnswer AnswerREST(BodyStream& body, Request& r, bool store);
  RestAnswer TakeUpload(BodyStream& body, Request& r, const std::string& space, bool store);
  bool SendREST(int fd, const RestAnswer& a);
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
  std::map<std::pair<std::string, std::string>, FileEntry> files_;  // (space, id) ->
  std::vector<Upload> uploads_;
  std::map<std::string, std::string> receipts_;  // idempotency key -> first receipt
  int lastFileID_ = 0;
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
