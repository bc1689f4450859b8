#include "app/http_client.h"

#include <arpa/inet.h>
// The older forms of a few options are used on purpose, where the loaded
// library predates their replacements.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base/platform/peer.h"
#include "base/platform/socket.h"
#include "base/stream.h"

namespace qm::app {

const Error errNonLoopback = Sentinel("refusing a non-loopback address");
const Error errBodyClosed = Sentinel("read on a closed response body");
const Error errForeignListener = Sentinel("the listener on the port belongs to another user");
const Error errNotYet = Sentinel("no body bytes at hand yet");

Error DialFailure(Error cause) { return Error(std::make_shared<DialError>(std::move(cause))); }

namespace {

// Options newer than libcurl 7.77 (macOS 12's system library), set only
// when the library that runs has them: on macOS it is the system's, which
// can be older than the headers the program was built with. An option the
// library does not know would fail (and was once silently ignored).
constexpr unsigned kProtocolsStrSince = 0x075500;  // 7.85.0: CURLOPT_PROTOCOLS_STR

unsigned LoadedVersion() {
  static const unsigned version = curl_version_info(CURLVERSION_NOW)->version_num;
  return version;
}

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
// before anything resolves or normalises it. Gives the port.
Result<int> CheckTarget(std::string_view url) {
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
  if (colon == std::string_view::npos) return 80;
  if (port.empty() || port.size() > 5) return Error::New("invalid port in URL");
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Error::New("invalid port in URL");
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return Error::New("invalid port in URL");
  return n;
}

Result<int> CheckRequest(const HTTPRequest& req) {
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

// The poll events for what libcurl asks to watch.
short PollEvents(int what) {
  short events = 0;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
  return events;
}

}  // namespace

// The loop's libcurl multi handle: every exchange of the loop runs in it.
// libcurl says which sockets to watch for what, and when to call it back
// on its own; the loop does both. The sockets are ours: we connect them,
// and libcurl closes them through us.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  explicit Multi(Loop& loop) : loop_(loop), timers_(loop.timers()) {
    m_ = curl_multi_init();
    curl_multi_setopt(m_, CURLMOPT_SOCKETFUNCTION, &Multi::OnSocket);
    curl_multi_setopt(m_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(m_, CURLMOPT_TIMERFUNCTION, &Multi::OnTimer);
    curl_multi_setopt(m_, CURLMOPT_TIMERDATA, this);
  }
  ~Multi() {
    for (CURL* e : idle_) curl_easy_cleanup(e);
    curl_multi_cleanup(m_);
    StopTimer();
    for (auto& [fd, id] : socks_) {
      if (Loop::Current() == &loop_) loop_.Unwatch(id);
      ::close(fd);
    }
  }

  Loop& loop() { return loop_; }
  CURLM* handle() { return m_; }

  // Takes `fd` into the loop's watch, polled for nothing yet; it is ours
  // until Close.
  void Adopt(int fd) {
    std::weak_ptr<Multi> weak = weak_from_this();
    socks_[fd] = loop_.Watch(fd, 0, [weak, fd](short revents) {
      if (auto m = weak.lock()) m->Ready(fd, revents);
    });
  }
  void Close(int fd) {
    auto it = socks_.find(fd);
    if (it != socks_.end()) {
      loop_.Unwatch(it->second);
      socks_.erase(it);
    }
    ::close(fd);
  }

  void Add(CURL* e, Transfer* t) { transfers_[e] = t; }
  void Remove(CURL* e) { transfers_.erase(e); }

  // Easy handles of plain POSTs that ended well, for the next plain POST:
  // it sets only what differs and keeps libcurl's receive buffer.
  CURL* TakeIdle() {
    if (idle_.empty()) return nullptr;
    CURL* e = idle_.back();
    idle_.pop_back();
    return e;
  }
  bool GiveIdle(CURL* e) {
    if (idle_.size() >= kKeptHandles) return false;
    idle_.push_back(e);
    return true;
  }

  // Lets libcurl act on `fd` (or on its timer), then hands finished
  // exchanges their outcome.
  void Act(curl_socket_t fd, int events);

 private:
  static constexpr size_t kKeptHandles = 8;

  void Ready(int fd, short revents) {
    int events = 0;
    if (revents & (POLLIN | POLLHUP)) events |= CURL_CSELECT_IN;
    if (revents & POLLOUT) events |= CURL_CSELECT_OUT;
    if (revents & (POLLERR | POLLNVAL)) events |= CURL_CSELECT_ERR;
    Act(fd, events);
  }

  void StopTimer() {
    if (timer_ == 0) return;
    if (auto book = timers_.lock()) book->Cancel(timer_);
    timer_ = 0;
  }

  static int OnSocket(CURL*, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<Multi*>(userp);
    auto it = self->socks_.find(fd);
    if (it != self->socks_.end()) self->loop_.SetEvents(it->second, what == CURL_POLL_REMOVE ? 0 : PollEvents(what));
    return 0;
  }

  static int OnTimer(CURLM*, long ms, void* userp) {
    auto* self = static_cast<Multi*>(userp);
    self->StopTimer();
    if (ms < 0) return 0;
    std::weak_ptr<Multi> weak = self->weak_from_this();
    // libcurl may not be called back from inside this callback: even a
    // timer due now runs on a turn of the loop of its own.
    auto fire = [weak] {
      if (auto m = weak.lock()) {
        m->timer_ = 0;
        m->Act(CURL_SOCKET_TIMEOUT, 0);
      }
    };
    if (auto book = self->timers_.lock()) self->timer_ = book->Add(Clock::now() + std::chrono::milliseconds(ms), fire);
    return 0;
  }

  Loop& loop_;
  std::weak_ptr<TimerBook> timers_;
  TimerBook::Id timer_ = 0;
  CURLM* m_ = nullptr;
  std::unordered_map<int, Loop::WatchId> socks_;
  std::unordered_map<CURL*, Transfer*> transfers_;
  std::vector<CURL*> idle_;
};

// One exchange's libcurl state, on the loop.
struct Transfer : Waitable {
  Transfer(std::shared_ptr<Multi> m, const Context& c, HTTPRequest r)
      : multi(std::move(m)), ctx(c), req(std::move(r)) {}

  std::shared_ptr<Multi> multi;
  Context ctx;
  HTTPRequest req;
  CURL* easy = nullptr;
  bool added = false;       // in the multi handle
  int fd = -1;              // our connected socket until libcurl takes it
  bool plainPost = false;   // a POST of a body in memory: its handle is kept
  curl_slist* headerList = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Error sourceErr;
  std::unique_ptr<OnFire> onEnd;  // removes the exchange when ctx ends

  bool finished = false;
  CURLcode result = CURLE_OK;
  bool closed = false;
  Error ended;  // the context's error once it removed the exchange

  int status = 0;
  bool headersDone = false;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string pending;  // body bytes received and not yet handed out
  size_t pendingOff = 0;
  // The body is paused while `pending` holds more than kPendingCap bytes
  // that nobody reads: a fast peer cannot fill our memory.
  static constexpr size_t kPendingCap = 1 << 20;
  bool paused = false;
  bool sourcePaused = false;
  // What the body stream's waker reaches the exchange through: the stream
  // may outlive the exchange and call its waker after it is gone.
  std::shared_ptr<Transfer*> self = std::make_shared<Transfer*>(this);
  // While ReadTo runs, bytes go straight to its sink instead of `pending`.
  const std::function<Error(std::string_view)>* sink = nullptr;
  Error sinkErr;

  ~Transfer() {
    onEnd.reset();
    Detach();
    if (fd >= 0) multi->Close(fd);  // connected, never handed to libcurl
    if (easy) {
      if (plainPost && finished && result == CURLE_OK && !paused) {
        // Nothing may point into this exchange once it is gone.
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<char*>(nullptr));
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(nullptr));
        if (multi->GiveIdle(easy)) easy = nullptr;
      }
      if (easy) curl_easy_cleanup(easy);
    }
    if (headerList) curl_slist_free_all(headerList);
  }

  // Takes the exchange out of the multi handle: its connection closes.
  void Detach() {
    if (!added) return;
    added = false;
    curl_multi_remove_handle(multi->handle(), easy);
    multi->Remove(easy);
  }

  void Changed() { WakeWaiters(); }

  size_t Pending() const { return pending.size() - pendingOff; }

  // The failure that ended the transfer. A connection was made by then,
  // so it is never a dial failure.
  Error Failure() const {
    if (sinkErr) return sinkErr;
    if (sourceErr) return sourceErr;
    return Error::New(errbuf[0] ? std::string(TrimOWS(errbuf)) : std::string(curl_easy_strerror(result)));
  }

  // Why reading on cannot bring more, or none while it can.
  Error Stopped() const {
    if (closed) return errBodyClosed;
    if (ended) return ended;
    if (finished && result != CURLE_OK) return Failure();
    return Error();
  }

  // Waits until `ready` holds or the exchange stopped (its error; none when
  // it finished well), or `stop` ended (its error).
  template <class Ready>
  Task<Error> Await(Ready ready, const Context& stop) {
    for (;;) {
      if (ready()) co_return Error();
      if (Error e = Stopped()) co_return e;
      if (finished) co_return Error();
      if (stop.Done()) co_return stop.Err();
      WaitCase changed{this, [&] { return ready() || finished || closed || ended; }};
      co_await Select(changed, On(stop.done()));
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
      if (t->status >= 200) {
        t->headersDone = true;
        t->Changed();
      }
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
    if (t->Pending() >= kPendingCap) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // delivered again once unpaused
    }
    t->pending.append(data, len);
    t->Changed();
    return len;
  }

  // Lets a paused body flow again; libcurl may hand over data right away.
  void Resume() {
    if (!paused || !added) return;
    paused = false;
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }

  static size_t OnRead(char* buf, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    Result<size_t> got = t->req.source->Take(buf, size * n);
    if (!got.ok()) {
      if (got.error().Is(errNotYet)) {
        t->sourcePaused = true;
        return CURL_READFUNC_PAUSE;
      }
      t->sourceErr = got.error();
      return CURL_READFUNC_ABORT;
    }
    return *got;
  }

  // The body stream has more after it paused the upload.
  void SourceReady() {
    if (!sourcePaused || !added) return;
    sourcePaused = false;
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }

  // libcurl asks for its one connection: it gets the socket we connected,
  // and only for the address we connected it to.
  static curl_socket_t OnOpenSocket(void* p, curlsocktype purpose, curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(p);
    if (!t || purpose != CURLSOCKTYPE_IPCXN || a->family != AF_INET || t->fd < 0) return CURL_SOCKET_BAD;
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a->addr);
    if (in->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) return CURL_SOCKET_BAD;
    int fd = t->fd;
    t->fd = -1;  // libcurl's now; it closes it through OnCloseSocket
    return fd;
  }

  static int OnSockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

  static int OnCloseSocket(void* p, curl_socket_t fd) {
    static_cast<Multi*>(p)->Close(fd);
    return 0;
  }

  Error Setup(const HTTPClientOptions& o) {
    const unsigned version = o.libcurlVersion ? o.libcurlVersion : LoadedVersion();
    plainPost = req.body && req.method == "POST";
    bool reused = false;
    if (plainPost) {
      easy = multi->TakeIdle();
      reused = easy != nullptr;
    }
    if (!reused) easy = curl_easy_init();
    if (!easy) return Error::New("cannot set up an HTTP exchange");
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
      set(CURLOPT_SOCKOPTFUNCTION, &Transfer::OnSockOpt);
      set(CURLOPT_CLOSESOCKETFUNCTION, &Transfer::OnCloseSocket);
      set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(multi.get()));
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
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_PRIVATE, static_cast<void*>(this));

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
    if (req.source) {
      std::weak_ptr<Transfer*> me = self;
      req.source->setWaker([me] {
        if (std::shared_ptr<Transfer*> t = me.lock()) (*t)->SourceReady();
      });
    }
    return {};
  }

  // Hands the exchange to libcurl; from here the request may go out.
  Error Start() {
    if (curl_multi_add_handle(multi->handle(), easy) != CURLM_OK) return Error::New("cannot set up an HTTP exchange");
    added = true;
    multi->Add(easy, this);
    // The exchange ends the moment its context does, whoever waits on it.
    onEnd = std::make_unique<OnFire>(ctx.done(), [this] {
      if (finished || closed) return;
      ended = ctx.Err();
      Detach();
      Changed();
    });
    return {};
  }

  void Finish(CURLcode code) {
    finished = true;
    result = code;
    Changed();
  }
};

void Multi::Act(curl_socket_t fd, int events) {
  auto keep = shared_from_this();
  int running = 0;
  curl_multi_socket_action(m_, fd, events, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = transfers_.find(msg->easy_handle);
    if (it != transfers_.end()) it->second->Finish(msg->data.result);
  }
}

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

Task<Result<size_t>> HTTPResponse::Read(char* buf, size_t n) {
  Transfer& t = *t_;
  if (t.closed) co_return errBodyClosed;
  if (t.Pending() == 0 && n > 0) {
    t.Resume();
    auto arrived = [&t] { return t.Pending() > 0; };
    Error err = co_await t.Await(arrived, Context::Background());
    if (t.Pending() == 0) {
      if (err) co_return err;
      co_return errEOF;
    }
  }
  size_t c = std::min(n, t.Pending());
  std::memcpy(buf, t.pending.data() + t.pendingOff, c);
  t.pendingOff += c;
  if (t.Pending() == 0) t.Resume();
  co_return c;
}

Task<Error> HTTPResponse::ReadTo(std::function<Error(std::string_view piece)> sink, Context stop) {
  Transfer& t = *t_;
  if (t.closed) co_return errBodyClosed;
  if (t.Pending() > 0) {
    std::string_view piece(t.pending.data() + t.pendingOff, t.Pending());
    t.pendingOff = t.pending.size();
    if (Error err = sink(piece)) co_return err;
  }
  t.sink = &sink;
  t.Resume();
  auto never = [] { return false; };
  Error err = co_await t.Await(never, stop);
  t.sink = nullptr;
  co_return err;
}

void HTTPResponse::Close() {
  Transfer& t = *t_;
  if (t.closed) return;
  t.closed = true;
  t.Detach();
  t.Changed();
}

Error RequestProblem(const HTTPRequest& req) {
  Result<int> port = CheckRequest(req);
  return port.ok() ? Error() : port.error();
}

Error CheckPeerIsOwnUser(int fd) {
  static const uid_t self = ::geteuid();
  // A listener whose owner cannot be told is taken for another user's: on
  // macOS that is how one shows (its process is not ours to look into).
  Result<uid_t> owner = platform::LoopbackPeerUid(fd);
  if (!owner.ok()) return Error::Wrap(errForeignListener.Text() + " (" + owner.error().Text() + ")", errForeignListener);
  if (*owner != self) return errForeignListener;
  return Error();
}

void InitHTTP() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HTTPClient::HTTPClient(HTTPClientOptions o) : o_(std::move(o)) { InitHTTP(); }

HTTPClient::~HTTPClient() = default;

namespace {

// Connects a socket of ours to 127.0.0.1:`port` on the loop and checks who
// listens there. Every failure is a dial failure: nothing was sent.
Task<Result<int>> Connect(Multi& multi, Context ctx, int port, const HTTPClientOptions& o) {
  Result<int> made = platform::LoopbackSocket();
  if (!made.ok()) co_return DialFailure(made.error());
  int fd = *made;
  multi.Adopt(fd);
  struct CloseUnlessKept {
    Multi& multi;
    int fd;
    bool kept = false;
    ~CloseUnlessKept() {
      if (!kept) multi.Close(fd);
    }
  } guard{multi, fd};

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) co_return DialFailure(SystemError("connect", errno));
    // Writable once the connect has ended, one way or the other.
    Timer limit(o.connectTimeout);
    Signal stop;
    OnFire onEnd(ctx.done(), [&stop] { stop.Fire(); });
    OnFire onLimit(limit.signal(), [&stop] { stop.Fire(); });
    short revents = co_await WaitReady(fd, POLLOUT, &stop);
    if (revents == 0) {
      if (ctx.Done()) co_return DialFailure(ctx.Err());
      co_return DialFailure(Error::New("connection timed out"));
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) co_return DialFailure(SystemError("connect", soerr));
  }
  PeerCheck check = o.checkPeer ? o.checkPeer : PeerCheck(&CheckPeerIsOwnUser);
  if (Error err = check(fd)) co_return DialFailure(err);
  guard.kept = true;
  co_return fd;
}

}  // namespace

Task<Result<std::shared_ptr<HTTPResponse>>> HTTPClient::Send(Context ctx, HTTPRequest req) const {
  Result<int> port = CheckRequest(req);
  if (!port.ok()) co_return port.error();
  if (ctx.Done()) co_return DialFailure(ctx.Err());
  if (!multi_) {
    multi_ = std::make_shared<Multi>(Loop::Here());
  }
  std::shared_ptr<Multi> multi = multi_;
  auto t = std::make_unique<Transfer>(multi, ctx, std::move(req));
  if (Error err = t->Setup(o_)) co_return DialFailure(err);
  Result<int> fd = co_await Connect(*multi, ctx, *port, o_);
  if (!fd.ok()) co_return fd.error();
  t->fd = *fd;
  if (Error err = t->Start()) co_return DialFailure(err);
  Transfer& tr = *t;
  auto headers = [&tr] { return tr.headersDone; };
  if (Error err = co_await tr.Await(headers, Context::Background())) co_return err;
  if (!tr.headersDone) co_return Error::New("the reply ended before its headers");
  co_return std::make_shared<HTTPResponse>(std::move(t));
}

std::shared_ptr<HTTPClient> newHTTPClient() { return std::make_shared<HTTPClient>(); }

}  // namespace qm::app
