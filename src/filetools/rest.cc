// Requests to the app's REST file API and the texts for the ways they fail.
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "app/upstream.h"
#include "base/format.h"
#include "base/json_text.h"
#include "base/timer.h"
#include "base/utf8.h"
#include "filetools/tools.h"

namespace qm::filetools {
namespace {

// "content-type" and "CONTENT-TYPE" both become "Content-Type".
std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Ends the reading of a body once more than its limit has arrived.
const Error errOverLimit = Sentinel("body over its limit");

}  // namespace

Task<Result<std::shared_ptr<app::HTTPResponse>>> LocalTools::request(Context ctx, std::string method,
                                                                     std::string path,
                                                                     std::shared_ptr<app::BodyStream> body,
                                                                     int64_t bodySize, app::Snapshot snap,
                                                                     std::map<std::string, std::string> headers) {
  if (Error moved = co_await conn_->gateAt(ctx, snap)) co_return moved;
  app::HTTPRequest req;
  req.method = method;
  req.url = Format("http://%s:%d%s", "127.0.0.1", snap.port, path);
  req.headers.emplace_back("Authorization", "Bearer " + snap.key);
  std::map<std::string, std::string> canonical;
  for (auto& [name, value] : headers) canonical[CanonicalHeader(name)] = value;
  for (auto& [name, value] : canonical) req.headers.emplace_back(name, value);
  if (body) {
    req.source = body;
    req.sourceSize = bodySize;
  }
  Result<std::shared_ptr<app::HTTPResponse>> sent = co_await client_->Send(ctx, std::move(req));
  if (sent.ok()) co_return sent;
  // The exchange is gone, and the body's waker with it: the body may still
  // be read ahead (during the refresh below, say) and must not call it.
  if (body) body->setWaker(nullptr);
  if (app::NeverConnected(sent.error()) && !ctx.Done()) {
    if (sent.error().Is(app::errForeignListener)) {
      out_.log().printf("port %d: its listener belongs to another user; nothing was sent", snap.port);
    }
    (void)co_await conn_->refresh(ctx);
    co_return errRefused;
  }
  co_return sent.error();
}

Task<Error> LocalTools::refusedStatus(Context ctx, app::Snapshot snap, std::shared_ptr<app::HTTPResponse> r) {
  int status = r->status();
  if (status >= 300 && status <= 399) {
    co_return ToolFailure::New(Format("Quorbit answered HTTP %d with a redirect, which is not followed", status));
  }
  if (status == 401) {
    co_return ToolFailure::New(
        "Quorbit no longer accepts this key: reconnect in Quorbit and give the app the new key");
  }
  std::optional<std::string> body = co_await readBounded(ctx, r, 65536, errorWait_);
  co_return ToolFailure::New(restFailure(body ? *body : std::string(), status, snap.key), /*whole=*/true);
}

Task<std::optional<std::string>> LocalTools::readBounded(Context ctx, std::shared_ptr<app::HTTPResponse> source,
                                                         size_t limit, Duration wait) {
  Context bound = wait > Duration::zero() ? ctx.WithTimeout(wait) : ctx.WithCancel();
  std::string data;
  std::function<Error(std::string_view)> keep = [&data, limit](std::string_view piece) {
    if (piece.size() > limit - data.size()) return errOverLimit;
    data.append(piece);
    return Error();
  };
  Error err = co_await source->ReadTo(keep, bound);
  bound.Cancel();
  if (err) {
    // Given up on: the exchange is ended here, so nothing reads on.
    source->Close();
    co_return std::nullopt;
  }
  co_return data;
}

namespace {

// A member that is absent or JSON null.
bool Absent(const std::optional<std::string_view>& v) { return !v || *v == "null"; }

// A string member; false when present with another type.
bool OptionalString(const std::optional<std::string_view>& v, std::optional<std::string>* out) {
  if (Absent(v)) return true;
  *out = json::DecodeString(*v);
  return out->has_value();
}

// An integer written without fraction or exponent that fits 64 bits.
bool Integer(std::string_view raw, int64_t* out) {
  if (raw.empty()) return false;
  for (size_t i = raw[0] == '-' ? 1 : 0; i < raw.size(); ++i) {
    if (raw[i] < '0' || raw[i] > '9') return false;
  }
  std::string text(raw);
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  *out = v;
  return true;
}

std::optional<std::string_view> Member(const std::vector<std::pair<std::string, std::string_view>>& m,
                                       std::string_view name) {
  std::optional<std::string_view> last;
  for (auto& [n, v] : m) {
    if (n == name) last = v;
  }
  return last;
}

}  // namespace

std::string restFailure(std::string_view body, int status, std::string_view key) {
  std::string fallback = Format("Quorbit answered HTTP %d", status);
  auto m = json::Members(body);
  if (!m) return fallback;
  std::optional<std::string> object, code, message;
  if (!OptionalString(Member(*m, "object"), &object) || !OptionalString(Member(*m, "code"), &code) ||
      !OptionalString(Member(*m, "message"), &message)) {
    return fallback;
  }
  std::optional<int64_t> got_status;
  if (auto raw = Member(*m, "status"); !Absent(raw)) {
    int64_t v;
    if (!Integer(*raw, &v)) return fallback;
    got_status = v;
  }
  struct Issue {
    std::optional<std::string> path, message;
  };
  std::vector<Issue> issues;
  if (auto raw = Member(*m, "issues"); !Absent(raw)) {
    auto elements = json::Elements(*raw);
    if (!elements) return fallback;
    for (std::string_view e : *elements) {
      Issue i;
      if (e != "null") {
        auto im = json::Members(e);
        if (!im || !OptionalString(Member(*im, "path"), &i.path) ||
            !OptionalString(Member(*im, "message"), &i.message)) {
          return fallback;
        }
      }
      issues.push_back(std::move(i));
    }
  }
  if (!code || !message) return fallback;
  if (!got_status || *got_status != status) return fallback;
  if (object && *object != "error") return fallback;

  std::string out = Format("{\"status\":%d,\"code\":", status);
  json::AppendString(out, app::redact(*code, key), /*escape_html=*/false);
  out += ",\"message\":";
  json::AppendString(out, app::redact(*message, key), /*escape_html=*/false);
  size_t taken = 0;
  for (const Issue& i : issues) {
    if (taken == 20) break;
    if (!i.message) continue;
    out += taken == 0 ? ",\"issues\":[{" : ",{";
    ++taken;
    if (i.path) {
      std::string path = utf8::Truncate(app::redact(*i.path, key), 100);
      if (!path.empty()) {
        out += "\"path\":";
        json::AppendString(out, path, /*escape_html=*/false);
        out += ",";
      }
    }
    out += "\"message\":";
    json::AppendString(out, utf8::Truncate(app::redact(*i.message, key), 200), /*escape_html=*/false);
    out += "}";
  }
  if (taken > 0) out += "]";
  out += "}";
  // A key may hold any visible character, so what is written here (an
  // escape, the redaction mark beside received text, the members' own
  // punctuation) can spell it although no received text holds it.
  if (!key.empty() && out.find(key) != std::string::npos) return fallback;
  return out;
}

}  // namespace qm::filetools
