// The HTTP exchange with the app's MCP endpoint on 127.0.0.1, and the
// readers of what the app answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/carries_key.h"
#include "app/snapshot.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_stream.h"

namespace qm::app {

class HTTPClient;  // loopback-only HTTP/1.1 client (http_client.h)

// Limits on reply bodies.
constexpr size_t kReplyCap = 134217728;   // a 200 body (128 MiB)
constexpr size_t kErrorBodyCap = 65536;   // what is read of any other body

extern const Error errReplyTooLarge;     // "reply too large"
extern const Error errErrorBodyStalled;  // "error body stalled"

// How far an exchange got:
//   unsent      the request could not be built, or no connection was made
//               (and the exchange's context had not ended): the app has not
//               seen the message, sending again is safe;
//   unanswered  anything else went wrong before a reply came: the app may
//               or may not have acted;
//   answered    a status line and headers arrived.
enum class Stage { unsent, unanswered, answered };

// The outcome of one exchange. Only `stage` is set unless answered.
struct Exchange {
  Stage stage = Stage::unsent;
  int status = 0;
  std::string sessionID;
  bool isJSON = false;
  std::string body;
  Error err;
  // Unanswered only: a connection was made, so the app may have seen the
  // request. False when the caller's context ended before one was.
  bool connected = false;
};

class Upstream {
 public:
  // `timeout` bounds each exchange (the relay uses 120 s); `errBodyFor` is
  // how long the body of a non-200 reply may take (5 s).
  Upstream(std::shared_ptr<HTTPClient> client, Duration timeout, Duration errBodyFor);
  // One exchange with /mcp/<tier> on the snapshot's port: `method` is "POST"
  // or "DELETE"; an empty session id or version sends no such header; `body`
  // null sends no body (and no Content-Type). Ends early when `ctx` ends.
  // `check`, when set, reads the body of a 200 reply as it arrives.
  // The caller keeps `body` and `check` until the task ends.
  Task<Exchange> Do(Context ctx, std::string method, std::string sessionID, std::string version, Snapshot snap,
                    const std::string* body, ReplyCheck* check = nullptr) const;

 private:
  std::shared_ptr<HTTPClient> client_;
  Duration timeout_;
  Duration errBodyFor_;
};

// A JSON-RPC reply read from the app. The raw members point into the body
// it was read from, which must outlive them: replies can be large, and
// copying them costs more than checking them.
struct RPCBody {
  std::string JSONRPC;
  std::string_view ID;      // raw JSON
  std::string_view Result;  // raw JSON
  std::string_view Error;   // raw JSON; cleared when the reply is a result
  int64_t code = 0;
  std::string message;
};

// The body as a JSON-RPC reply: "jsonrpc" is "2.0" and exactly one of
// "result" and "error" (a code and a message) is present. Nothing otherwise.
std::optional<RPCBody> parseRPC(std::string_view body);
// parseRPC for a body already found to be a valid object with these
// top-level members.
std::optional<RPCBody> parseRPC(std::string_view body, const std::vector<json::MemberAt>& members);
// The message of the app's REST error object ("object" is "error", a
// non-empty "message"), or nothing.
std::optional<std::string> restMessage(std::string_view body);
// An app-provided text made fit to pass on: the key becomes "[redacted]"
// until none is left (or "…" where the mark itself holds the key), control
// characters spaces, white space at the ends goes, and more than 400
// characters are cut to 400 and "…". For a key of visible ASCII characters
// the text holds no key and is its own redaction.
std::string redact(std::string_view text, std::string_view key);

// Whether `value` can travel as a header value as it stands: visible ASCII
// only (no blank, control or non-ASCII character), the rule the key is held
// to as well.
bool headerSafe(std::string_view value);

// Whether `value` can be carried by a header value: anything but a control
// byte other than the tab (CR, LF and NUL among them) and DEL. Blanks and
// tabs inside it, and bytes from 0x80, travel as they are.
bool headerCarries(std::string_view value);

// Whether a Content-Type value is the media type application/json
// (parameters allowed, any case); false when missing or malformed.
bool isJSONType(std::optional<std::string_view> contentType);

}  // namespace qm::app
