// The HTTP exchange with the app's MCP endpoint on 127.0.0.1.
//
// Work in progress: the declarations below are the contract the request
// handler relies on; the implementation lives in upstream.cc.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/snapshot.h"
#include "base/context.h"
#include "base/error.h"

namespace qm::app {

class HTTPClient;  // loopback-only HTTP/1.1 client (http_client.h)

enum class Stage { unsent, unanswered, answered };

// The outcome of one exchange. Only `stage` is set unless answered.
struct exchange {
  Stage stage = Stage::unsent;
  int status = 0;
  std::string sessionID;
  bool isJSON = false;
  std::string body;
  Error err;
};

class upstream {
 public:
  upstream(std::shared_ptr<HTTPClient> client, Duration timeout, Duration errBodyFor);
  // One exchange: `method` is "POST" or "DELETE"; an empty session id or
  // version sends no such header; `body` null sends no body.
  exchange Do(const Context& ctx, std::string_view method, std::string_view sessionID, std::string_view version,
              const snapshot& snap, const std::string* body) const;

 private:
  std::shared_ptr<HTTPClient> client_;
  Duration timeout_;
  Duration errBodyFor_;
};

// A JSON-RPC reply read from the app.
struct rpcBody {
  std::string JSONRPC;
  std::string ID;      // raw JSON
  std::string Result;  // raw JSON
  std::string Error;   // raw JSON; cleared when the reply is a result
  int64_t code = 0;
  std::string message;
};

std::optional<rpcBody> parseRPC(std::string_view body);
std::optional<std::string> restMessage(std::string_view body);
std::string redact(std::string_view text, std::string_view key);

}  // namespace qm::app
