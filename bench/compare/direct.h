// The baseline client: the same requests the relay makes, sent straight to
// the app with libcurl, a new connection for each as the relay does.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::bench {

struct AppAddress {
  int port = 0;
  std::string key;
  std::string tier = "small";
};

// Where a reply body goes: kept in `body`, or only counted into `counted`.
struct Sink {
  std::string* body = nullptr;
  size_t* counted = nullptr;
};

// One POST to the app's MCP endpoint with the headers the relay sends (the
// session headers when `session` is not empty). Returns the HTTP status, 0
// when the exchange failed; the session id the app handed out, if any,
// goes to `sessionOut`.
long PostMCP(const AppAddress& app, const std::string& session, std::string_view payload, Sink sink,
             std::string* sessionOut = nullptr);

// Prepares `easy` for the POST that PostMCP makes, without a sink. Returns
// the header list, which must outlive the transfer (curl_slist_free_all).
// `payload` is not copied.
curl_slist* PrepareMCPPost(CURL* easy, const AppAddress& app, const std::string& session, std::string_view payload);

// GET of a REST path (e.g. "/v2/spaces/s/files/f/content") into file
// descriptor `fd`. Returns the HTTP status, 0 when the exchange or a write
// failed; the bytes written go to `written`.
long GetToFile(const AppAddress& app, const std::string& path, int fd, uint64_t* written);

// A multipart upload of the file at `file` to space `space`, the way the
// REST API takes one. Returns the HTTP status, 0 when the exchange failed.
long UploadFile(const AppAddress& app, const std::string& space, const std::string& file, const std::string& name,
                const std::string& idempotencyKey);

// The libcurl stdio client used as the baseline for a process start: reads
// lines from standard input, posts each to the app (address in
// QM_BENCH_PORT, key in QUORBIT_API_KEY) and writes each reply body as a
// line. Returns the exit status.
int DirectStdioMain();

}  // namespace qm::bench
