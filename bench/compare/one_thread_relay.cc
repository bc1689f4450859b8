/*
 * Relays newline-delimited messages from standard input to an app over HTTP and writes the replies
 * to standard output, all on one thread. Each input line becomes a heap-allocated Post driven by a
 * shared curl multi handle, so several requests can be in flight and replies come out in
 * completion order, not input order. The first session id returned by a finished reply is passed
 * to the requests prepared after it.
 */
#include "compare/one_thread_relay.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "compare/direct.h"
#include "session_header.h"

namespace qm::bench {
namespace {

// One request on its way to the app.
struct Post {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string request;
  std::string reply;
  std::string session;  // handed out by the app in this reply, if any

  // The easy handle goes first because it may still refer to the header list.
  ~Post() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // Any other count would make libcurl abort the transfer.
  return size * n;
}

bool WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// A reply sent as an event stream carries the message on its data line.
std::string_view Message(std::string_view body) {
  // For example, "event: message\ndata: {}\r\n" yields "{}", while a body starting with "{" comes
  // back whole. The result is a view into body, so body must outlive it.
  if (body.rfind("event:", 0) != 0 && body.rfind("data:", 0) != 0) return body;
  size_t at = body.find("data:");
  std::string_view data = body.substr(at + 5);
  if (!data.empty() && data.front() == ' ') data.remove_prefix(1);
  size_t end = data.find('\n');
  if (end != std::string_view::npos) data = data.substr(0, end);
  if (!data.empty() && data.back() == '\r') data.remove_suffix(1);
  return data;
}

}  // namespace

int OneThreadRelayMain() {
  const char* port = std::getenv("QM_BENCH_PORT");
  const char* key = std::getenv("QUORBIT_API_KEY");
  if (!port || !key) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const AppAddress app{std::atoi(port), key, "small"};
  CURLM* multi = curl_multi_init();
  int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  // The loop reads after every poll, even one that timed out, so a blocking read here would stall
  // the transfers.
  if (flags < 0 || ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) != 0) return 2;

  std::string session, input;
  bool input_ended = false;
  int running = 0;
  for (;;) {
    for (size_t nl; (nl = input.find('\n')) != std::string::npos;) {
      auto post = std::make_unique<Post>();
      post->request = input.substr(0, nl);
      input.erase(0, nl + 1);
      post->easy = curl_easy_init();
      if (!post->easy) return 1;
      CURL* e = post->easy;
      post->headers = PrepareMCPPost(e, app, session, post->request);
      curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Collect);
      curl_easy_setopt(e, CURLOPT_WRITEDATA, &post->reply);
      curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, CollectSessionId);
      curl_easy_setopt(e, CURLOPT_HEADERDATA, &post->session);
      curl_easy_setopt(e, CURLOPT_PRIVATE, post.get());
      if (curl_multi_add_handle(multi, e) != CURLM_OK) return 1;
      // From here the pointer stored in CURLOPT_PRIVATE is the owner, until the completion loop
      // takes it back.
      post.release();
    }

    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* p = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &p);
      std::unique_ptr<Post> post(reinterpret_cast<Post*>(p));
      // Detach the handle before Post's destructor cleans it up at the end of this iteration.
      curl_multi_remove_handle(multi, post->easy);
      if (session.empty() && !post->session.empty()) session = post->session;
      std::string_view message = Message(post->reply);
      if (!message.empty() && !(WriteAll(message) && WriteAll("\n"))) return 1;
    }
    // Lines from the last read were already started above, so zero running transfers means nothing
    // is pending.
    if (input_ended && running == 0) break;

    curl_waitfd in{STDIN_FILENO, CURL_WAIT_POLLIN, 0};
    // Once input has ended, stdin is left out, since end of file would keep it readable and make
    // the loop spin.
    curl_multi_poll(multi, input_ended ? nullptr : &in, input_ended ? 0 : 1, 1000, nullptr);
    // libcurl reports POLLIN only, not a hang-up: read whenever the poll
    // returns, which also finds the end of input.
    if (!input_ended) {
      char buf[65536];
      ssize_t r = ::read(STDIN_FILENO, buf, sizeof buf);
      if (r > 0) {
        input.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        input_ended = true;
      }
    }
  }
  curl_multi_cleanup(multi);
  return 0;
}

}  // namespace qm::bench
