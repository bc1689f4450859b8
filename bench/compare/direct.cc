#include "compare/direct.h"
#include "session_header.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace qm::bench {
namespace {

// Sent as a header once a session exists. It has to match the protocolVersion that the initialize
// line in main.cc asks for.
constexpr const char* kProtocolVersion = "2025-06-18";

// libcurl hands over the body in pieces, so this appends. Returning fewer bytes than were received
// would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Drops the data and keeps the total, so a 100 MiB reply is timed without the cost of storing it.
size_t Count(char*, size_t size, size_t n, void* out) {
  *static_cast<size_t*>(out) += size * n;
  return size * n;
}

struct FileSink {
  int fd;
  uint64_t written = 0;
};

size_t WriteFile(char* data, size_t size, size_t n, void* out) {
  auto* f = static_cast<FileSink*>(out);
  size_t total = size * n;
  // write may take less than it was given: if it takes 600 of 1000 bytes, the next turn starts at
  // offset 600 with 400 left.
  for (size_t at = 0; at < total;) {
    ssize_t w = ::write(f->fd, data + at, total - at);
    if (w <= 0) return 0;  // stops the transfer
    at += static_cast<size_t>(w);
  }
  // Counted once the whole piece is on file, so a piece that failed halfway is not included.
  f->written += total;
  return total;
}

// Sets what every exchange with the app shares: a fresh connection, no
// proxy, the key. Returns the header list, which must outlive the transfer.
curl_slist* PrepareExchange(CURL* easy, const AppAddress& app, const std::string& path,
                            std::vector<std::string> headers) {
  headers.push_back("Authorization: Bearer " + app.key);
  // A header name with nothing after the colon removes that header. Without this, libcurl may
  // announce a large body with Expect: 100-continue and wait for the answer, which would distort
  // the timing.
  headers.push_back("Expect:");
  headers.push_back("Connection: close");
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  std::string url = "http://127.0.0.1:" + std::to_string(app.port) + path;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());  // copied by libcurl
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  // An empty proxy string overrides the proxy environment variables, which libcurl would otherwise
  // follow.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 300L);
  return list;
}

// An easy handle for one exchange on a fresh connection to the app.
class Exchange {
 public:
  Exchange() : easy_(curl_easy_init()) {}
  Exchange(const AppAddress& app, const std::string& path, std::vector<std::string> headers) : Exchange() {
    if (easy_) headers_ = PrepareExchange(easy_, app, path, std::move(headers));
  }
  ~Exchange() {
    curl_slist_free_all(headers_);
    if (easy_) curl_easy_cleanup(easy_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  CURL* easy() const { return easy_; }
  // Takes over the header list the handle was prepared with.
  void Own(curl_slist* headers) { headers_ = headers; }

  // Returns 0 both for a missing handle and for a failed transfer. An HTTP error such as 404 is a
  // completed transfer and comes back as 404.
  long Perform() {
    if (!easy_) return 0;
    long status = 0;
    if (curl_easy_perform(easy_) == CURLE_OK) curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

 private:
  CURL* easy_;
  curl_slist* headers_ = nullptr;
};

}  // namespace

curl_slist* PrepareMCPPost(CURL* easy, const AppAddress& app, const std::string& session, std::string_view payload) {
  std::vector<std::string> headers = {"Accept: application/json, text/event-stream", "Content-Type: application/json"};
  if (!session.empty()) {
    headers.push_back("Mcp-Session-Id: " + session);
    headers.push_back(std::string("MCP-Protocol-Version: ") + kProtocolVersion);
  }
  curl_slist* list = PrepareExchange(easy, app, "/mcp/" + app.tier, std::move(headers));
  // libcurl keeps only the pointer, so the payload must stay alive until the transfer ends. The
  // size is set explicitly because a string_view need not end in a zero byte.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  return list;
}

long PostMCP(const AppAddress& app, const std::string& session, std::string_view payload, Sink sink,
             std::string* sessionOut) {
  Exchange x;
  CURL* easy = x.easy();
  if (!easy) return 0;
  // Own does not free an earlier list, so it is used on an Exchange built without headers.
  x.Own(PrepareMCPPost(easy, app, session, payload));
  // When sink.body is null, sink.counted must point to a counter, because Count writes through it.
  if (sink.body) {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, sink.body);
  } else {
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Count);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, sink.counted);
  }
  if (sessionOut) {
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, CollectSessionId);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, sessionOut);
  }
  return x.Perform();
}

long GetToFile(const AppAddress& app, const std::string& path, int fd, uint64_t* written) {
  Exchange x(app, path, {});
  if (!x.easy()) return 0;
  FileSink sink{fd};
  curl_easy_setopt(x.easy(), CURLOPT_WRITEFUNCTION, WriteFile);
  curl_easy_setopt(x.easy(), CURLOPT_WRITEDATA, &sink);
  long status = x.Perform();
  *written = sink.written;
  return status;
}

long UploadFile(const AppAddress& app, const std::string& space, const std::string& file, const std::string& name,
                const std::string& idempotencyKey) {
  Exchange x(app, "/v2/spaces/" + space + "/files", {"Idempotency-Key: " + idempotencyKey});
  if (!x.easy()) return 0;
  curl_mime* form = curl_mime_init(x.easy());
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "file");
  curl_mime_filedata(part, file.c_str());
  // Comes after curl_mime_filedata, which sets the file name to the local one; this replaces it
  // with the name the caller wants.
  curl_mime_filename(part, name.c_str());
  curl_mime_type(part, "application/octet-stream");
  curl_easy_setopt(x.easy(), CURLOPT_MIMEPOST, form);
  // The reply is collected and dropped. With no write callback libcurl would print it to standard
  // output.
  std::string body;
  curl_easy_setopt(x.easy(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(x.easy(), CURLOPT_WRITEDATA, &body);
  long status = x.Perform();
  curl_mime_free(form);
  return status;
}

int DirectStdioMain() {
  const char* port = std::getenv("QM_BENCH_PORT");
  const char* key = std::getenv("QUORBIT_API_KEY");
  if (!port || !key) return 2;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  AppAddress app{std::atoi(port), key, "small"};
  std::string session, line, body;
  while (std::getline(std::cin, line)) {
    body.clear();
    std::string handed;
    // The session id is asked for only until one has arrived; later lines send it back in their
    // headers.
    long status = PostMCP(app, session, line, {&body}, session.empty() ? &handed : nullptr);
    if (!handed.empty()) session = handed;
    // A notification is answered without a body, so it produces no output line. The flush matters
    // because the parent waits for the line.
    if (status == 200 && !body.empty()) std::cout << body << '\n' << std::flush;
  }
  return 0;
}

}  // namespace qm::bench
