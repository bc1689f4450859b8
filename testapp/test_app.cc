/*
 * Runs the sockets and threads of the test server, answers MCP calls and plays out queued faults.
 * Start opens a listener and an accept thread, which gives each connection its own thread; that
 * thread reads the head, then normally the body, and records and answers the request or sends a
 * fault. Requests under /v2/ that no route claims go to ServeREST instead. Routes, faults,
 * sessions and records are shared under mu_, which is released before a handler runs or a thread
 * is joined. Stop ends the accept thread first and the connection threads after it.
 */
#include "testapp/test_app.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/json_text.h"
#include "base/stream.h"
#include "testapp/wire.h"

namespace qm::testapp {
namespace {

// The body of a request that is not streamed, whole.
bool ReadBody(Reader& in, Request& r) {
  // An empty piece ends the loop both at the real end of the body and at a cut-off, so ended() has
  // to tell them apart. A cut-off body gives false, and Serve then neither records nor answers the
  // request. A body that is not a JSON object still gives true.
  BodyStream body(in, r);
  for (std::string_view piece = body.Next(); !piece.empty(); piece = body.Next()) r.body.append(piece);
  if (!body.ended()) return false;
  json::ValidObject(r.body, [&r](std::string_view name, std::string_view value) {
    std::optional<std::string> n = json::DecodeString(name);
    if (n && *n == "id") r.rpcID = std::string(value);
    if (n && *n == "method") r.rpcMethod = json::DecodeString(value).value_or("");
  });
  return true;
}

// Both arguments are pasted in as raw JSON, so they must be valid already. Keeping the id raw
// preserves its type: 7 comes back as 7 and "7" as "7".
std::string RPCResult(std::string_view id, std::string_view result) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id) + ",\"result\":" + std::string(result) + "}";
}

std::string RPCError(std::string_view id, int code, std::string_view message) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::string(id.empty() ? "null" : id) + ",\"error\":{\"code\":" +
         std::to_string(code) + ",\"message\":" + Quote(message) + "}}";
}

std::string TextResult(std::string_view text, bool isError) {
  return "{\"content\":[{\"type\":\"text\",\"text\":" + Quote(text) + "}],\"isError\":" +
         (isError ? "true" : "false") + "}";
}

// The raw value of member `name` of a JSON object, or nothing.
std::optional<std::string> Member(std::string_view object, std::string_view name) {
  std::optional<std::string> out;
  if (!json::Valid(object)) return out;
  json::WalkObject(object, [&](std::string_view n, std::string_view v) {
    // Names are decoded before the comparison, so one written with escapes matches too. A later
    // match overwrites an earlier one.
    if (json::DecodeString(n) == name) out = std::string(v);
  });
  return out;
}

// A missing member and a value that does not decode as a string both give an empty string, so
// callers cannot tell these from a member that is "".
std::string TextMember(std::string_view object, std::string_view name) {
  std::optional<std::string> raw = Member(object, name);
  return raw ? json::DecodeString(*raw).value_or("") : "";
}

std::string NewSessionID() {
  // Connection threads share the one generator, and drawing from it changes its state, hence the
  // lock. Two 64-bit draws give 32 hex digits, and the 33rd byte of the buffer holds the
  // terminator.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  char hex[33];
  snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(rng()),
           static_cast<unsigned long long>(rng()));
  return hex;
}

}  // namespace

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return std::nullopt;
}

// The other makers that need a status start from this one and then change the kind, so their
// status and content type pass through here.
Fault Fault::Reply(int status, std::string body, std::string contentType) {
  Fault f;
  f.kind = Kind::reply;
  f.status = status;
  f.body = std::move(body);
  f.contentType = std::move(contentType);
  return f;
}
Fault Fault::Stall(int status, std::string firstPart) {
  Fault f = Reply(status, std::move(firstPart));
  f.kind = Kind::stall;
  return f;
}
Fault Fault::Endless(int status) {
  Fault f = Reply(status, "");
  f.kind = Kind::endless;
  return f;
}
Fault Fault::CloseMidReply(int status) {
  Fault f = Reply(status, "");
  f.kind = Kind::closeMidReply;
  return f;
}
Fault Fault::CloseAfterRequest() {
  Fault f;
  f.kind = Kind::closeAfterRequest;
  return f;
}
Fault Fault::Slow(Duration delay) {
  Fault f;
  f.kind = Kind::slow;
  f.delay = delay;
  return f;
}
Fault Fault::EventStream() {
  Fault f;
  f.kind = Kind::eventStream;
  return f;
}
Fault Fault::Redirect(std::string location, int status) {
  // The target travels in `body`, and SendFault moves it to the Location header. The empty content
  // type keeps a Content-Type header out of the reply.
  Fault f = Reply(status, std::move(location), "");
  f.kind = Kind::redirect;
  return f;
}
Fault Fault::KeyInReply(bool escaped) {
  Fault f;
  f.kind = escaped ? Kind::escapedKeyInReply : Kind::keyInReply;
  return f;
}
Fault Fault::Big(size_t size, int status, std::string contentType) {
  Fault f = Reply(status, "", std::move(contentType));
  f.kind = Kind::big;
  f.size = size;
  return f;
}
Fault Fault::WrongID() {
  Fault f;
  f.kind = Kind::wrongID;
  return f;
}
Fault Fault::StopReading() {
  Fault f;
  f.kind = Kind::stopReading;
  return f;
}

TestApp::TestApp() : TestApp(Options()) {}

TestApp::TestApp(Options o) : o_(std::move(o)) {
  // Route puts new entries at the front, so this first one stays behind every route added later,
  // and a test can take over /mcp/ paths.
  Route("", "/mcp/", [this](const Request& r) { return ServeMCP(r); });
}

TestApp::~TestApp() { Stop(); }

Error TestApp::Start() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return SystemError("socket", errno);
  int one = 1;
  // Lets Restart bind the same port again while closed connections of the last run still linger in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(o_.port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    int e = errno;
    close(fd);
    return SystemError("listen", e);
  }
  socklen_t len = sizeof a;
  // With port 0 the kernel picks the port, so the real number has to be read back. lastPort_ keeps
  // it after Stop has set port_ to 0, and Restart relies on that.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  lastPort_ = port_;
  int wake[2];
  if (pipe(wake) != 0) {
    close(fd);
    return SystemError("pipe", errno);
  }
  std::lock_guard<std::mutex> lock(mu_);
  listenFd_ = fd;
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  stopping_ = false;
  // The loop gets both descriptors as arguments, so it never reads the members that Stop resets.
  acceptThread_ = std::thread([this, fd, r = wake[0]] { AcceptLoop(fd, r); });
  return {};
}

void TestApp::Stop() {
  std::thread accept;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A negative descriptor means not started or already stopped, which makes a second Stop, or
    // the one in the destructor, do nothing.
    if (listenFd_ < 0) return;
    stopping_ = true;
    // Shutting the sockets down wakes threads blocked in recv, send or poll. The descriptors stay
    // open until Sweep has joined their threads, so no thread can end up using a number that was
    // given out again.
    for (auto& c : conns_) shutdown(c->fd, SHUT_RDWR);
    // The thread is moved out and joined after the lock is released, because the accept loop takes
    // mu_ itself and would otherwise deadlock with the join.
    accept = std::move(acceptThread_);
  }
  stopCv_.notify_all();
  char b = 0;
  (void)!write(wakeWrite_, &b, 1);
  accept.join();
  // Runs only after the accept thread has ended, so no connection can be added to the list behind
  // it.
  Sweep(true);
  std::lock_guard<std::mutex> lock(mu_);
  close(listenFd_);
  close(wakeRead_);
  close(wakeWrite_);
  listenFd_ = wakeRead_ = wakeWrite_ = -1;
  port_ = 0;
}

Error TestApp::Restart(bool samePort) {
  int last = lastPort_;
  Stop();
  ForgetSessions();
  int configured = o_.port;
  o_.port = samePort ? last : 0;
  Error err = Start();
  // With port 0 the kernel may hand out the old port again, so the listener is reopened until the
  // number differs. o_.port is only borrowed for the choice and gets its configured value back
  // below, also on an error.
  while (!err && !samePort && port_ == last) {
    Stop();
    err = Start();
  }
  o_.port = configured;
  return err;
}

void TestApp::AcceptLoop(int listenFd, int wakeFd) {
  for (;;) {
    // The array is built anew on each pass, so after an interrupted poll both revents are still 0
    // and the loop simply polls again.
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = accept(listenFd, nullptr, nullptr);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
    // Where this option exists, writing to a connection the client has closed gives an error
    // instead of a SIGPIPE, which would end the process.
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    ++connections_;
    // Finished connections are collected here, when a new one arrives, so their threads and
    // descriptors do not pile up during a long run.
    Sweep(false);
    std::lock_guard<std::mutex> lock(mu_);
    // Stop sets stopping_ and shuts down the listed connections under the same lock. A connection
    // accepted just after that would be missed by it, so it is closed here and never listed.
    if (stopping_) {
      close(fd);
      return;
    }
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    Conn* raw = c.get();
    conns_.push_back(std::move(c));
    // The thread is stored while mu_ is held, so Sweep cannot take the entry out before its thread
    // member is set, even if the request finishes at once.
    raw->thread = std::thread([this, raw] { Serve(raw); });
  }
}

void TestApp::Sweep(bool all) {
  // Entries are moved out under the lock but joined without it, since a connection thread may
  // still need mu_ to record its request or take a fault. The descriptor is closed only after the
  // join.
  std::list<std::unique_ptr<Conn>> finished;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (all || (*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : finished) {
    if (c->thread.joinable()) c->thread.join();
    close(c->fd);
  }
}

bool TestApp::Sleep(Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate also covers a stop that came before the wait began, so a late sleeper returns
  // false at once.
  return !stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

void TestApp::Route(std::string method, std::string pathPrefix, Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  routes_.insert(routes_.begin(), Route_{std::move(method), std::move(pathPrefix), std::move(h)});
}

void TestApp::Misbehave(Fault f) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back(std::move(f));
}

void TestApp::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

size_t TestApp::FaultsLeft() const {
  std::lock_guard<std::mutex> lock(mu_);
  return faults_.size();
}

void TestApp::ForgetSessions() {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.clear();
}

std::vector<std::string> TestApp::Sessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, v] : sessions_) ids.push_back(id);
  return ids;
}

std::vector<Request> TestApp::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void TestApp::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

// Faults are taken at three points: after the head of a request that is
// read whole (only `stopReading`, which must act before the body), after the
// head of a REST request (every kind that can answer one), and after the
// body of a request read whole (every kind but `stopReading`).
std::optional<Fault> TestApp::TakeFault(const Request& r, Stage stage) {
  using K = Fault::Kind;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    bool rpcOnly = it->kind == K::eventStream || it->kind == K::keyInReply || it->kind == K::escapedKeyInReply ||
                   it->kind == K::wrongID;
    // At this stage the body is unread and r.rpcMethod is empty, so a fault limited to a JSON-RPC
    // method cannot match here.
    if (stage == Stage::head && it->kind != K::stopReading) continue;
    if (stage == Stage::restHead && rpcOnly) continue;
    if (stage == Stage::body && it->kind == K::stopReading) continue;
    if (!it->rpcMethod.empty() && it->rpcMethod != r.rpcMethod) continue;
    if (!it->httpMethod.empty() && it->httpMethod != r.method) continue;
    if (r.path.compare(0, it->pathPrefix.size(), it->pathPrefix) != 0) continue;
    // Copied before the erase, which destroys the queued entry. The oldest matching fault wins;
    // with times 2 it serves two requests and is then removed, while times 0 skips the countdown
    // and stays.
    Fault f = *it;
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// Uses the same matching rule as Answer. Serve asks this first, so that a /v2/ request with a
// route of its own is read whole and answered by the handler rather than by the file API.
bool TestApp::HasRoute(const Request& r) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Route_& route : routes_) {
    bool methodMatches = route.method.empty() || route.method == r.method;
    if (methodMatches && r.path.compare(0, route.prefix.size(), route.prefix) == 0) return true;
  }
  return false;
}

void TestApp::Record(const Request& r) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back(r);
}

Response TestApp::Answer(const Request& r) {
  // The handler runs on a copy of the routes with mu_ free. ServeMCP locks mu_ itself, and the
  // mutex is not recursive, so calling it under the lock would deadlock.
  std::vector<Route_> routes;
  {
    std::lock_guard<std::mutex> lock(mu_);
    routes = routes_;
  }
  for (const Route_& route : routes) {
    if (!route.method.empty() && route.method != r.method) continue;
    if (r.path.compare(0, route.prefix.size(), route.prefix) != 0) continue;
    return route.handler(r);
  }
  return RestError(404, "not_found", "no such route");
}

Response TestApp::ServeMCP(const Request& r) {
  // The rest of the path must be a tier name exactly: "/mcp/full" gives "full", while
  // "/mcp/full/x" gives "full/x" and a 404. The path has to begin with the prefix, which the route
  // match ensures.
  std::string tier = r.path.substr(std::string_view("/mcp/").size());
  if (!o_.tiers.count(tier)) return RestError(404, "not_found", "no such route");
  if (r.method != "POST" && r.method != "DELETE") return RestError(405, "method_not_allowed", "POST or DELETE");
  if (r.Header("Authorization") != "Bearer " + o_.key) return RestError(401, "unauthorized", "invalid API key");
  bool needSession = tier != "full" || o_.sessionsOnFull;
  std::optional<std::string> sid = r.Header("Mcp-Session-Id");

  if (r.method == "DELETE") {
    if (!sid) return RestError(400, "bad_request", "Mcp-Session-Id header is required");
    std::lock_guard<std::mutex> lock(mu_);
    if (sessions_.erase(*sid) == 0) return RestError(404, "not_found", "no such session");
    return Response{200, {}, ""};
  }

  // Valid JSON is not enough: the first character that is not blank must open an object, so an
  // array of calls is answered as a parse error too. The npos test has to come before the
  // indexing.
  if (!json::Valid(r.body) || r.body.find_first_not_of(" \t\r\n") == std::string::npos ||
      r.body[r.body.find_first_not_of(" \t\r\n")] != '{') {
    return JSONReply(400, RPCError("null", -32700, "Parse error"));
  }
  std::string params = Member(r.body, "params").value_or("{}");
  // An id sent as null counts as present, because rpcID holds the raw text "null".
  bool isRequest = !r.rpcID.empty() && !r.rpcMethod.empty();

  // Handled before the session check, since a client has no session id yet when it initializes.
  // Without an id in the message no session is made, and the checks below apply.
  if (r.rpcMethod == "initialize" && isRequest) {
    std::string id;
    if (needSession) {
      id = NewSessionID();
      std::lock_guard<std::mutex> lock(mu_);
      sessions_[id] = TextMember(params, "protocolVersion");
    }
    Response out = JSONReply(200, RPCResult(r.rpcID, "{\"protocolVersion\":" + Quote(o_.protocolVersion) +
                                                         ",\"capabilities\":{\"tools\":{}},\"serverInfo\":{"
                                                         "\"name\":\"quorbit-test-app\",\"version\":\"1.0.0\"}}"));
    if (!id.empty()) out.headers.emplace_back("Mcp-Session-Id", id);
    return out;
  }

  // An id that was sent is checked on every tier, also where none is required, so a client with a
  // forgotten session gets the 404 after ForgetSessions or Restart.
  if (sid) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!sessions_.count(*sid)) return JSONReply(404, RPCError(r.rpcID, -32001, "Session not found"));
  } else if (needSession) {
    return JSONReply(400, RPCError(r.rpcID, -32600, "Bad Request: Mcp-Session-Id header is required"));
  }
  if (!isRequest) return Response{202, {}, ""};  // a notification or a client response

  if (r.rpcMethod == "ping") return JSONReply(200, RPCResult(r.rpcID, "{}"));
  if (r.rpcMethod == "tools/list") {
    return JSONReply(200, RPCResult(r.rpcID,
                                    "{\"tools\":[{\"name\":\"echo\",\"description\":\"Returns its text.\","
                                    "\"inputSchema\":{\"type\":\"object\",\"properties\":{\"text\":{\"type\":"
                                    "\"string\"}},\"required\":[\"text\"]}}]}"));
  }
  if (r.rpcMethod == "tools/call") {
    std::string name = TextMember(params, "name");
    if (name != "echo") return JSONReply(200, RPCError(r.rpcID, -32602, "Unknown tool: " + name));
    std::string text = TextMember(Member(params, "arguments").value_or("{}"), "text");
    return JSONReply(200, RPCResult(r.rpcID, TextResult(text, false)));
  }
  return JSONReply(200, RPCError(r.rpcID, -32601, "Method not found"));
}

void TestApp::Serve(Conn* c) {
  int fd = c->fd;
  Reader in(fd);
  Request r;
  if (ReadHead(in, r)) {
    bool rest = r.path.starts_with("/v2/") && !HasRoute(r);
    // A REST request takes its fault before the body and hands it to ServeREST. For the others
    // only stopReading can match now; the remaining kinds wait until the body has shown the
    // JSON-RPC method.
    std::optional<Fault> f = TakeFault(r, rest ? Stage::restHead : Stage::head);
    if (f && f->kind == Fault::Kind::stopReading) {
      Record(r);
      HoldUnread(fd);
    } else if (rest) {
      ServeREST(fd, in, r, f);
    } else if (ContinueIfAsked(fd, r) && ReadBody(in, r)) {
      Record(r);
      f = TakeFault(r, Stage::body);
      if (f) {
        SendFault(fd, *f, r);
      } else {
        Send(fd, Answer(r));
      }
    }
  }
  // The descriptor is closed only by a later Sweep, so the shutdown is what lets the client see
  // the end of the connection now. Setting done comes last, as Sweep may collect the connection
  // from then on.
  shutdown(fd, SHUT_RDWR);
  c->done = true;
}

void TestApp::HoldUnread(int fd) {
  // Linux reports the client's close with POLLRDHUP even while unread bytes
  // wait; elsewhere only the shutdown that Stop makes ends the wait.
#ifdef POLLRDHUP
  pollfd p{fd, POLLRDHUP, 0};
#else
  pollfd p{fd, 0, 0};
#endif
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

void TestApp::SendFault(int fd, const Fault& f, const Request& r) {
  std::string id = r.rpcID.empty() ? "null" : r.rpcID;
  using K = Fault::Kind;
  switch (f.kind) {
    case K::reply:
    case K::redirect: {
      Response out{f.status, f.headers, f.kind == K::reply ? f.body : ""};
      if (f.kind == K::redirect) out.headers.emplace_back("Location", f.body);
      if (!f.contentType.empty()) out.headers.emplace_back("Content-Type", f.contentType);
      Send(fd, out);
      break;
    }
    case K::stall: {
      Headers h = f.headers;
      h.emplace_back("Content-Type", f.contentType);
      // Announces 1 MiB more than it sends: a first part of 10 bytes goes out under a length of
      // 1048586, and the client waits for the rest.
      if (WriteAll(fd, Head(f.status, h, static_cast<long long>(f.body.size()) + (1 << 20)) + f.body)) {
        char b[4096];
        while (recv(fd, b, sizeof b, 0) > 0) {  // until the client gives up or the app stops
        }
      }
      break;
    }
    case K::endless: {
      Headers h = f.headers;
      h.emplace_back("Content-Type", f.contentType);
      h.emplace_back("Transfer-Encoding", "chunked");
      // The size line is hexadecimal, so 1000 announces the 4096 bytes that follow. The
      // terminating zero-size chunk is never sent; a failed write or a stop of the app ends the
      // loop.
      std::string chunk = "1000\r\n" + std::string(0x1000, 'x') + "\r\n";
      if (WriteAll(fd, Head(f.status, h, -1))) {
        while (WriteAll(fd, chunk) && Sleep(std::chrono::milliseconds(5))) {
        }
      }
      break;
    }
    case K::closeMidReply: {
      Headers h = f.headers;
      h.emplace_back("Content-Type", f.contentType);
      // Only 100 of the 1000 announced bytes are sent, and the shutdown at the end of Serve then
      // cuts the reply off.
      WriteAll(fd, Head(f.status, h, 1000) + std::string(100, ' '));
      break;
    }
    case K::slow:
      if (Sleep(f.delay)) Send(fd, Answer(r));
      break;
    case K::eventStream: {
      Response out = Answer(r);
      out.headers = {{"Content-Type", "text/event-stream"}};
      out.body = "event: message\ndata: " + out.body + "\n\n";
      Send(fd, out);
      break;
    }
    case K::keyInReply:
    case K::escapedKeyInReply: {
      std::string text = Quote("your key is " + o_.key);
      if (f.kind == K::escapedKeyInReply) {
        text = "\"your key is ";
        char esc[8];
        for (unsigned char ch : o_.key) {
          snprintf(esc, sizeof esc, "\\u%04x", ch);
          text += esc;
        }
        text += "\"";
      }
      Send(fd, JSONReply(200, RPCResult(id, "{\"content\":[{\"type\":\"text\",\"text\":" + text + "}]}")));
      break;
    }
    case K::big: {
      std::string head =
          "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"";
      std::string tail = "\"}]}}";
      // f.size counts the wrapping as well. With id 1 the head takes 68 bytes and the tail 5, so
      // size 100 leaves 27 of filler. A size below 73 drops both and sends filler alone, which
      // also keeps the unsigned subtraction below from wrapping around.
      if (f.size < head.size() + tail.size()) head.clear(), tail.clear();
      Headers h = f.headers;
      h.emplace_back("Content-Type", f.contentType);
      bool ok = WriteAll(fd, Head(f.status, h, static_cast<long long>(f.size)) + head);
      std::string filler(256 * 1024, 'x');
      for (size_t left = f.size - head.size() - tail.size(); ok && left > 0;) {
        size_t n = std::min(left, filler.size());
        ok = WriteAll(fd, std::string_view(filler).substr(0, n));
        left -= n;
      }
      if (ok) WriteAll(fd, tail);
      break;
    }
    case K::wrongID: {
      Request other = r;
      // The inner quotes belong to the value, since rpcID is raw JSON. Only the copy's rpcID
      // changes; its body still carries the id the client sent.
      other.rpcID = "\"someone-else\"";
      Send(fd, Answer(other));
      break;
    }
    case K::closeAfterRequest:
    case K::stopReading:
      break;  // nothing is written
  }
}

namespace {

// Port 0 lets the kernel choose, and the choice is reported through `port`. On failure it returns
// -1, closes what it opened and leaves `port` untouched, so UnusedPort then returns 0.
int Listener(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int UnusedPort() {
  int port = 0;
  int fd = Listener(1, &port);
  if (fd >= 0) close(fd);
  return port;
}

BlockedListener::BlockedListener() {
  fd_ = Listener(0, &port_);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port_));
  // Connect until an attempt no longer completes: from then on the queue is
  // full and the kernel drops new connection requests.
  for (int i = 0; i < 16; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return;
    // Non-blocking, so connect returns at once and poll decides: a result within 200 ms means the
    // attempt completed or failed, a timeout that it hangs.
    fcntl(s, F_SETFL, O_NONBLOCK);
    // Kept before the outcome is known, so the hanging socket is closed by the destructor too. The
    // completed ones must stay open to go on filling the queue.
    fillers_.push_back(s);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{s, POLLOUT, 0};
    if (poll(&p, 1, 200) == 0) return;
  }
}

BlockedListener::~BlockedListener() {
  for (int s : fillers_) close(s);
  if (fd_ >= 0) close(fd_);
}

}  // namespace qm::testapp
