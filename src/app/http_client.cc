#include "app/http_client.h"

#include <arpa/inet.h>
// The older forms of a few options are used on purpose, where the loaded
// library predates their replacements.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/hand_over.h"
#include "base/queue.h"

namespace qm::app {

const Error errNonLoopback = Sentinel("refusing a non-loopback address");
const Error errBodyClosed = Sentinel("read on a closed response body");

Error DialFailure(Error cause) { return Error(std::make_shared<DialError>(std::move(cause))); }

namespace {

// Options newer than libcurl 7.77 (macOS 12's system library), set only
// when the library that runs has them: on macOS it is the system's, which
// can be older than the headers the program was built with. An option the
// library does not know would fail (and was once silently ignored).
constexpr unsigned kProtocolsStrSince = 0x075500;  // 7.85.0: CURLOPT_PROTOCOLS_STR
constexpr unsigned kPrereqSince = 0x075000;        // 7.80.0: CURLOPT_PREREQFUNCTION

unsigned LoadedVersion() {
  static const unsigned version = curl_version_info(CURLVERSION_NOW)->version_num;
  return version;
}

// Wakes an exchange's poll the moment its context ends, from whichever
// thread ends it, so a cancelled exchange stops at once instead of at its
// next poll time-out.
class ContextWaker : public Waiter {
 public:
  explicit ContextWaker(CURLM* multi) : multi_(multi) {}
  void Wake() override { curl_multi_wakeup(multi_); }

 private:
  CURLM* multi_;
};

// Multi handles of finished exchanges, kept for the next ones: making one
// costs a wake-up pipe and a few system calls. Connections are never kept,
// so a handle carries nothing from one exchange to the next but, at most, a
// stale wake-up, which only makes one poll return early.
class MultiPool {
 public:
  static CURLM* Take() {
    {
      std::lock_guard<std::mutex> lock(mu());
      if (!idle().empty()) {
        CURLM* m = idle().back();
        idle().pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  static void Give(CURLM* m) {
    {
      std::lock_guard<std::mutex> lock(mu());
      if (idle().size() < kKept) {
        idle().push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

 private:
  static constexpr size_t kKept = 8;
  // Never destroyed: exchanges may still end while the process exits.
  static std::mutex& mu() {
    static auto* m = new std::mutex();
    return *m;
  }
  static std::vector<CURLM*>& idle() {
    static auto* v = new std::vector<CURLM*>();
    return *v;
  }
};

// Easy handles whose last exchange was a plain POST of a body in memory
// that ended well, kept with the multi handle they ran on: the next plain
// POST sets only what differs between exchanges (the URL, the headers, the
// body, where the callbacks write) and keeps libcurl's receive buffer
// instead of allocating a new one. Any other kind of exchange starts from a
// new easy handle, so no option of one kind can linger into another.
class PostPool {
 public:
  struct Pair {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
  };
  static std::optional<Pair> Take() {
    std::lock_guard<std::mutex> lock(mu());
    if (idle().empty()) return std::nullopt;
    Pair p = idle().back();
    idle().pop_back();
    return p;
  }
  // False when the pool is full: the caller cleans the pair up.
  static bool Give(Pair p) {
    std::lock_guard<std::mutex> lock(mu());
    if (idle().size() >= kKept) return false;
    idle().push_back(p);
    return true;
  }

 private:
  static constexpr size_t kKept = 8;
  // Never destroyed, as MultiPool's.
  static std::mutex& mu() {
    static auto* m = new std::mutex();
    return *m;
  }
  static std::vector<Pair>& idle() {
    static auto* v = new std::vector<Pair>();
    return *v;
  }
};

// The bytes a token (a method, a header's name) may hold: visible ASCII
// except the separators.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7F; ++c) t[c] = true;
  for (unsigned char c : std::string_view("\"(),/:;<=>?@[\\]{}")) t[c] = false;
  return t;
}();

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!kTokenChars[c]) return false;
  }
  return true;
}

// A line break or NUL would end a header early and let the rest of its
// value pose as headers of its own.
bool IsSafeValue(std::string_view value) {
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// The host of `url` must be exactly 127.0.0.1: checked on the text itself,
// before anything resolves or normalises it.
Error CheckTarget(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.substr(0, kScheme.size()) != kScheme) return Error::New("only http:// URLs are supported");
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7F) return Error::New("invalid character in URL");
  }
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  std::string_view userinfo = at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && authority.find(']') == std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host != "127.0.0.1") return DialFailure(errNonLoopback);
  if (!userinfo.empty()) return Error::New("user information in URLs is not supported");
  if (colon != std::string_view::npos) {
    if (port.empty() || port.size() > 5) return Error::New("invalid port in URL");
    int n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return Error::New("invalid port in URL");
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return Error::New("invalid port in URL");
  }
  return {};
}

Error CheckRequest(const HTTPRequest& req) {
  if (!IsToken(req.method)) return Error::New("invalid HTTP method");
  for (const auto& [name, value] : req.headers) {
    if (!IsToken(name)) return Error::New("invalid header name");
    if (!IsSafeValue(value)) return Error::New("invalid value for header " + name);
  }
  if (req.body && req.source) return Error::New("a request has one body");
  return CheckTarget(req.url);
}

bool HasHeader(const HTTPRequest& req, std::string_view name) {
  for (const auto& h : req.headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// One exchange's libcurl state. Driven by one thread at a time (the sender,
// then the reader of the body); `closed` and the multi handle's wake-up are
// the only things touched from other threads.
struct Transfer {
  Context ctx;
  HTTPRequest req;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headerList = nullptr;
  std::unique_ptr<ContextWaker> waker;  // attached to ctx.done() while set
  char errbuf[CURL_ERROR_SIZE] = {};
  Error sourceErr;

  // A plain POST of a body in memory, on a libcurl that reports the
  // connection through the pre-request callback: the kind of exchange whose
  // handles are kept for the next one.
  bool plainPost = false;
  bool connected = false;  // a connection was made (the request may go out)
  bool prereq = false;     // `connected` is kept by the pre-request callback
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::atomic<bool> closed{false};

  int status = 0;
  bool headersDone = false;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string pending;  // body bytes received and not yet handed out
  size_t pendingOff = 0;
  // While Read waits, bytes go straight into its buffer (once `pending` is
  // empty, so the order holds); only the rest is kept in `pending`.
  char* direct = nullptr;
  size_t directRoom = 0;
  size_t directFilled = 0;
  // The body is paused while `pending` holds more than kPendingCap bytes
  // that nobody reads: a fast peer cannot fill our memory.
  static constexpr size_t kPendingCap = 1 << 20;
  bool paused = false;
  // While ReadTo runs, bytes go straight to its sink instead of `pending`.
  const std::function<Error(std::string_view)>* sink = nullptr;
  Error sinkErr;

  Transfer(const Context& c, HTTPRequest r) : ctx(c), req(std::move(r)) {}

  ~Transfer() {
    // Detach waits out a wake-up in progress, so the multi handle is
    // untouched by the context from here on.
    if (waker) ctx.done().Detach(waker.get());
    bool added = multi && easy && curl_multi_remove_handle(multi, easy) == CURLM_OK;
    if (added && plainPost && finished && result == CURLE_OK && !paused) {
      // Nothing may point into this exchange once it is gone.
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
      if (PostPool::Give({easy, multi})) {
        easy = nullptr;
        multi = nullptr;
      }
    }
    if (easy) curl_easy_cleanup(easy);
    if (multi) {
      if (added) {
        MultiPool::Give(multi);
      } else {
        curl_multi_cleanup(multi);
      }
    }
    if (headerList) curl_slist_free_all(headerList);
  }

  size_t Pending() const { return pending.size() - pendingOff; }

  // The failure that ended the transfer, marked as a dial failure when no
  // connection was made.
  Error Failure() const {
    Error err;
    if (sinkErr) {
      err = sinkErr;
    } else if (sourceErr) {
      err = sourceErr;
    } else {
      err = Error::New(errbuf[0] ? std::string(TrimOWS(errbuf)) : std::string(curl_easy_strerror(result)));
    }
    return Connected() ? err : DialFailure(err);
  }

  Error Ended() const {
    Error err = ctx.Err();
    return Connected() ? err : DialFailure(err);
  }

  // Without the pre-request callback, the time to connect tells: libcurl
  // records it only once the connection is made, counted from the start of
  // the exchange, so it is never zero then.
  bool Connected() const {
    if (connected || prereq) return connected;
    curl_off_t micros = 0;
    return easy && curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &micros) == CURLE_OK && micros > 0;
  }

  // Runs the transfer until `ready` holds, it finishes (none when it
  // finished well), or it fails, is closed or its context ends (the error).
  template <class Ready>
  Error Drive(Ready ready) {
    for (;;) {
      if (ready()) return {};
      if (finished) return result == CURLE_OK ? Error() : Failure();
      if (closed.load(std::memory_order_acquire)) return errBodyClosed;
      if (ctx.Done()) return Ended();
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
      int left = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
        if (m->msg == CURLMSG_DONE) {
          finished = true;
          result = m->data.result;
        }
      }
      if (ready() || finished) continue;
      // The time-out only bounds the wait when nothing happens: an ended
      // context or Close wakes the poll at once.
      int wait_ms = 1000;
      if (std::optional<TimePoint> due = HandOver::DueAt()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()).count();
        wait_ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, wait_ms));
      }
      mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) return Error::New(curl_multi_strerror(mc));
      HandOver::RunIfDue();
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    if (t->headersDone) return len;  // trailers
    std::string_view line(data, len);
    if (line.substr(0, 5) == "HTTP/") {
      // A new status line: interim 1xx replies start over.
      t->headers.clear();
      size_t sp = line.find(' ');
      t->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return len;
    }
    if (line == "\r\n" || line == "\n") {
      if (t->status >= 200) t->headersDone = true;
      return len;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !t->headers.empty()) {
      std::string& value = t->headers.back().second;
      value += ' ';
      value += TrimOWS(line);
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimOWS(line.substr(colon + 1))));
    return len;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    if (t->sink) {
      if (Error err = (*t->sink)(std::string_view(data, len))) {
        t->sinkErr = err;
        return 0;  // ends the transfer
      }
      return len;
    }
    if (t->pendingOff == t->pending.size()) {
      t->pending.clear();
      t->pendingOff = 0;
    }
    size_t used = 0;
    if (t->direct && t->Pending() == 0) {
      used = std::min(len, t->directRoom - t->directFilled);
      std::memcpy(t->direct + t->directFilled, data, used);
      t->directFilled += used;
    }
    if (used == 0 && t->Pending() >= kPendingCap) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // delivered again once unpaused
    }
    t->pending.append(data + used, len - used);
    return len;
  }

  // Lets a paused body flow again; curl may hand over data right away.
  void Resume() {
    if (!paused) return;
    paused = false;
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }

  static size_t OnRead(char* buf, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    Result<size_t> got = t->req.source(buf, size * n);
    if (!got.ok()) {
      t->sourceErr = got.error();
      return CURL_READFUNC_ABORT;
    }
    return *got;
  }

#if LIBCURL_VERSION_NUM >= 0x075000
  static int OnConnected(void* p, char*, char*, int, int) {
    static_cast<Transfer*>(p)->connected = true;
    return CURL_PREREQFUNC_OK;
  }
#endif

  // Only an IPv4 socket to 127.0.0.1 is ever opened, whatever asked for it.
  static curl_socket_t OnOpenSocket(void*, curlsocktype purpose, curl_sockaddr* a) {
    if (purpose != CURLSOCKTYPE_IPCXN || a->family != AF_INET) return CURL_SOCKET_BAD;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    if (in->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return CURL_SOCKET_BAD;
    return socket(a->family, a->socktype, a->protocol);
  }

  Error Setup(const HTTPClientOptions& o) {
    const unsigned version = o.libcurlVersion ? o.libcurlVersion : LoadedVersion();
#if LIBCURL_VERSION_NUM >= 0x075000
    plainPost = req.body && req.method == "POST" && version >= kPrereqSince;
#endif
    bool reused = false;
    if (plainPost) {
      if (std::optional<PostPool::Pair> kept = PostPool::Take()) {
        easy = kept->easy;
        multi = kept->multi;
        reused = true;
      }
    }
    if (!reused) {
      easy = curl_easy_init();
      multi = MultiPool::Take();
    }
    if (!easy || !multi) return Error::New("cannot set up an HTTP exchange");
    CURLcode setFailed = CURLE_OK;
    auto set = [this, &setFailed](CURLoption opt, auto value) {
      CURLcode c = curl_easy_setopt(easy, opt, value);
      if (setFailed == CURLE_OK) setFailed = c;
    };
    set(CURLOPT_URL, req.url.c_str());
    // What never changes between exchanges is set once per easy handle.
    if (!reused) {
#if LIBCURL_VERSION_NUM >= 0x075500
      if (version >= kProtocolsStrSince) {
        set(CURLOPT_PROTOCOLS_STR, "http");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http");
      } else
#endif
      {
        set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP));
        set(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP));
      }
      set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
      set(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
      set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
      set(CURLOPT_NOSIGNAL, 1L);
      set(CURLOPT_PROXY, "");  // "" switches proxies off, environment included
      set(CURLOPT_NOPROXY, "*");
      set(CURLOPT_FOLLOWLOCATION, 0L);
      set(CURLOPT_FORBID_REUSE, 1L);
      set(CURLOPT_FRESH_CONNECT, 1L);
      set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
      set(CURLOPT_BUFFERSIZE, 64L * 1024);  // below malloc's mmap threshold: small exchanges stay cheap
      set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
      set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
    }
    // The client's own limit, and where this exchange's callbacks write.
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         o.connectTimeout)
                                                         .count()));
    set(CURLOPT_ERRORBUFFER, errbuf);
#if LIBCURL_VERSION_NUM >= 0x075000
    if (version >= kPrereqSince) {
      prereq = true;
      if (!reused) set(CURLOPT_PREREQFUNCTION, &Transfer::OnConnected);
      set(CURLOPT_PREREQDATA, this);
    }
#endif
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEDATA, this);

    bool hasBody = req.body || req.source;
    if (req.body) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDS, req.body->data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    } else if (req.source) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_READFUNCTION, &Transfer::OnRead);
      set(CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024);  // streamed bodies are the big ones
      set(CURLOPT_READDATA, this);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.sourceSize));
    } else if (req.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else {
      set(CURLOPT_HTTPGET, 1L);
    }
    if (req.method != (hasBody ? "POST" : "GET") && req.method != "HEAD") {
      set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    // Only the headers asked for: curl's own defaults are taken out.
    auto add = [this](const std::string& line) {
      curl_slist* l = curl_slist_append(headerList, line.c_str());
      if (l) headerList = l;
      return l != nullptr;
    };
    bool ok = true;
    for (const auto& [name, value] : req.headers) {
      ok &= add(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!HasHeader(req, "Accept")) ok &= add("Accept:");
    if (!HasHeader(req, "Content-Type")) ok &= add("Content-Type:");
    if (!HasHeader(req, "Expect")) ok &= add("Expect:");
    if (!HasHeader(req, "Connection")) ok &= add("Connection: close");
    if (!ok) return Error::New("cannot set up an HTTP exchange");
    set(CURLOPT_HTTPHEADER, headerList);
    if (setFailed != CURLE_OK) {
      return Error::New(std::string("cannot set up an HTTP exchange: ") + curl_easy_strerror(setFailed));
    }

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      curl_easy_cleanup(easy);  // never added: the multi handle is clean
      easy = nullptr;
      return Error::New("cannot set up an HTTP exchange");
    }
    waker = std::make_unique<ContextWaker>(multi);
    ctx.done().Attach(waker.get());
    return {};
  }
};

HTTPResponse::HTTPResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {
  status_ = t_->status;
  headers_ = t_->headers;
}

HTTPResponse::~HTTPResponse() = default;

std::optional<std::string> HTTPResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (EqualFold(n, name)) return v;
  }
  return std::nullopt;
}

Result<size_t> HTTPResponse::Read(char* buf, size_t n) {
  Transfer& t = *t_;
  if (t.closed.load(std::memory_order_acquire)) return errBodyClosed;
  if (t.Pending() == 0 && n > 0) {
    t.direct = buf;
    t.directRoom = n;
    t.directFilled = 0;
    t.Resume();
    Error err = t.Drive([&t] { return t.directFilled > 0 || t.Pending() > 0; });
    t.direct = nullptr;
    size_t filled = t.directFilled;
    if (filled > 0) return filled;
    if (err) return err;
  }
  if (t.Pending() == 0) return errEOF;
  size_t c = std::min(n, t.Pending());
  std::memcpy(buf, t.pending.data() + t.pendingOff, c);
  t.pendingOff += c;
  if (t.Pending() == 0) t.Resume();
  return c;
}

Error HTTPResponse::ReadTo(const std::function<Error(std::string_view piece)>& sink) {
  Transfer& t = *t_;
  if (t.closed.load(std::memory_order_acquire)) return errBodyClosed;
  if (t.Pending() > 0) {
    std::string_view piece(t.pending.data() + t.pendingOff, t.Pending());
    t.pendingOff = t.pending.size();
    if (Error err = sink(piece)) return err;
  }
  t.sink = &sink;
  t.Resume();
  Error err = t.Drive([] { return false; });
  t.sink = nullptr;
  return err;
}

void HTTPResponse::Close() {
  if (!t_->closed.exchange(true, std::memory_order_acq_rel)) curl_multi_wakeup(t_->multi);
}

Error RequestProblem(const HTTPRequest& req) { return CheckRequest(req); }

void InitHTTP() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HTTPClient::HTTPClient(HTTPClientOptions o) : o_(o) { InitHTTP(); }

Result<std::shared_ptr<HTTPResponse>> HTTPClient::Send(const Context& ctx, HTTPRequest req) const {
  if (Error err = CheckRequest(req)) return err;
  if (ctx.Done()) return DialFailure(ctx.Err());
  auto t = std::make_unique<Transfer>(ctx, std::move(req));
  if (Error err = t->Setup(o_)) return DialFailure(err);
  Transfer& tr = *t;
  if (Error err = tr.Drive([&tr] { return tr.headersDone; })) return err;
  if (!tr.headersDone) return Error::New("the reply ended before its headers");
  return std::make_shared<HTTPResponse>(std::move(t));
}

std::shared_ptr<HTTPClient> newHTTPClient() { return std::make_shared<HTTPClient>(); }

}  // namespace qm::app
