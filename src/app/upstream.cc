#include "app/upstream.h"

#include <cstring>
#include <optional>

#include "app/http_client.h"
#include "base/buffer.h"
#include "base/format.h"
#include "base/json_text.h"
#include "base/utf8.h"

namespace qm::app {

const Error errReplyTooLarge = Sentinel("reply too large");
const Error errErrorBodyStalled = Sentinel("error body stalled");

namespace {

// Ends the reading of an error body once enough has been read.
const Error errEnough = Sentinel("enough read");

// The tier becomes a path segment, so only characters that need no escaping.
bool PlainSegment(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (unsigned char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

bool IsRFCTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

void SkipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

std::string_view TakeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsRFCTokenChar(static_cast<unsigned char>(s[n]))) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A quoted string with backslash escapes; false when unterminated.
bool TakeQuoted(std::string_view& s) {
  if (s.empty() || s.front() != '"') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// The media type of a Content-Type value, in lower case, when the whole
// value parses (type/subtype, then parameters with token or quoted values,
// no name twice).
std::optional<std::string> MediaType(std::string_view v) {
  SkipSpace(v);
  std::string_view type = TakeToken(v);
  if (type.empty() || v.empty() || v.front() != '/') return std::nullopt;
  v.remove_prefix(1);
  std::string_view sub = TakeToken(v);
  if (sub.empty()) return std::nullopt;
  std::string media = Lower(type) + "/" + Lower(sub);
  std::vector<std::string> names;
  for (;;) {
    SkipSpace(v);
    if (v.empty()) return media;
    if (v.front() != ';') return std::nullopt;
    v.remove_prefix(1);
    SkipSpace(v);
    if (v.empty()) return media;  // a trailing semicolon
    std::string_view name = TakeToken(v);
    if (name.empty()) return std::nullopt;
    SkipSpace(v);
    if (v.empty() || v.front() != '=') return std::nullopt;
    v.remove_prefix(1);
    SkipSpace(v);
    if (!v.empty() && v.front() == '"') {
      if (!TakeQuoted(v)) return std::nullopt;
    } else if (TakeToken(v).empty()) {
      return std::nullopt;
    }
    std::string lname = Lower(name);
    for (const std::string& seen : names) {
      if (seen == lname) return std::nullopt;
    }
    names.push_back(lname);
  }
}

bool Present(std::string_view raw) { return !raw.empty() && json::TrimJSONSpace(raw) != "null"; }

// A JSON integer that fits 64 bits (no fraction, no exponent).
std::optional<int64_t> Integer(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  bool neg = raw.front() == '-';
  std::string_view digits = neg ? raw.substr(1) : raw;
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!neg && v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  if (neg && v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Decodes a JSON value meant for a text member: null leaves `into` as it
// was, a string sets it, anything else is a type mismatch (false).
bool TextMember(std::string_view raw, std::string& into) {
  if (raw == "null") return true;
  std::optional<std::string> s = json::DecodeString(raw);
  if (!s) return false;
  into = std::move(*s);
  return true;
}

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

}  // namespace

bool headerSafe(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

bool headerCarries(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool isJSONType(std::optional<std::string_view> contentType) {
  if (!contentType) return false;
  std::optional<std::string> media = MediaType(*contentType);
  return media && *media == "application/json";
}

Upstream::Upstream(std::shared_ptr<HTTPClient> client, Duration timeout, Duration errBodyFor)
    : client_(std::move(client)), timeout_(timeout), errBodyFor_(errBodyFor) {}

Task<Exchange> Upstream::Do(Context ctx, std::string method, std::string sessionID, std::string version,
                            Snapshot snap, const std::string* body, ReplyCheck* check) const {
  Context ex = ctx.WithTimeout(timeout_);
  struct Release {
    const Context& c;
    ~Release() { c.Cancel(); }
  } release{ex};

  Exchange out;  // unsent
  if (snap.port < 1 || snap.port > 65535 || !PlainSegment(snap.tier)) co_return out;
  HTTPRequest req;
  req.method = method;
  req.url = Format("http://%s:%d/mcp/%s", "127.0.0.1", snap.port, snap.tier);
  req.headers.emplace_back("Authorization", "Bearer " + snap.key);
  req.headers.emplace_back("Accept", "application/json, text/event-stream");
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  if (!sessionID.empty()) req.headers.emplace_back("Mcp-Session-Id", sessionID);
  if (!version.empty()) req.headers.emplace_back("MCP-Protocol-Version", version);
  if (body) req.body = *body;
  // A request the client refuses to build never leaves: not sent, whatever
  // the context says.
  if (RequestProblem(req)) co_return out;

  Result<std::shared_ptr<HTTPResponse>> sent = co_await client_->Send(ex, std::move(req));
  if (!sent.ok()) {
    bool never = NeverConnected(sent.error());
    out.stage = never && !ex.Done() ? Stage::unsent : Stage::unanswered;
    out.connected = !never;
    out.err = sent.error();
    co_return out;
  }
  std::shared_ptr<HTTPResponse> resp = std::move(*sent);
  out.stage = Stage::answered;
  out.status = resp->status();
  out.sessionID = resp->Header("Mcp-Session-Id").value_or("");
  std::optional<std::string> type = resp->Header("Content-Type");
  out.isJSON = isJSONType(type ? std::optional<std::string_view>(*type) : std::nullopt);

  if (out.status == 200) {
    std::string data;
    if (std::optional<std::string> length = resp->Header("Content-Length")) {
      // Room for an honest length up front spares the copies of growing.
      // It is address space only: a page is backed when a byte lands in
      // it, so a length announced and never sent costs no memory.
      std::optional<int64_t> n = Integer(*length);
      // A few bytes more let the reply become the output line in place,
      // which adds a line end.
      if (n && *n > 0 && static_cast<uint64_t>(*n) <= kReplyCap) {
        ReserveLarge(data, static_cast<size_t>(*n) + 16);
      }
    }
    std::function<Error(std::string_view)> keep = [&data, check](std::string_view piece) {
      if (piece.size() > kReplyCap - data.size()) return errReplyTooLarge;
      ReserveMore(data, piece.size());
      data.append(piece);
      if (check) check->Add(data);
      return Error();
    };
    Error err = co_await resp->ReadTo(keep);
    if (err) {
      out.err = err;
    } else {
      out.body = std::move(data);
    }
    co_return out;
  }

  // Of any other answer at most kErrorBodyCap bytes are read, and only for
  // errBodyFor_.
  Context stall = ex.WithTimeout(errBodyFor_);
  std::string data;
  std::function<Error(std::string_view)> keep = [&data](std::string_view piece) {
    size_t room = kErrorBodyCap - data.size();
    data.append(piece.substr(0, room));
    return data.size() >= kErrorBodyCap ? errEnough : Error();
  };
  Error err = co_await resp->ReadTo(keep, stall);
  resp->Close();
  if (err.Is(errEnough)) err = Error();
  if (err && ex.Done()) {
    out.err = ex.Err();
  } else if (err && stall.Done() && (err.Is(errDeadlineExceeded) || err.Is(errCanceled))) {
    out.err = errErrorBodyStalled;
  } else {
    out.body = std::move(data);
    out.err = err;
  }
  co_return out;
}

namespace {

// A JSON-RPC reply from the top-level members of a body known to be a valid
// object, handed over in document order.
class RPCReader {
 public:
  void Member(std::string_view rawName, std::string_view value) {
    std::optional<std::string> name = json::DecodeString(rawName);
    if (!name) {
      typeOK_ = false;
    } else if (*name == "jsonrpc") {
      typeOK_ &= TextMember(value, r_.JSONRPC);
    } else if (*name == "id") {
      r_.ID = value;
    } else if (*name == "result") {
      r_.Result = value;
    } else if (*name == "error") {
      r_.Error = value;
    }
  }

  std::optional<RPCBody> Done();

 private:
  RPCBody r_;
  bool typeOK_ = true;
};

std::optional<RPCBody> RPCReader::Done() {
  RPCBody& r = r_;
  if (!typeOK_ || r.JSONRPC != "2.0") return std::nullopt;
  bool hasResult = Present(r.Result), hasError = Present(r.Error);
  if (hasResult == hasError) return std::nullopt;
  if (hasResult) {
    r.Error = {};
    return std::move(r);
  }
  std::optional<int64_t> code;
  std::optional<std::string> message;
  bool ok = true;
  bool object = json::ValidObject(r.Error, [&](std::string_view rawName, std::string_view value) {
    std::optional<std::string> name = json::DecodeString(rawName);
    if (!name) {
      ok = false;
    } else if (*name == "code") {
      if (value == "null") return;
      code = Integer(value);
      ok &= code.has_value();
    } else if (*name == "message") {
      if (value == "null") return;
      message = json::DecodeString(value);
      ok &= message.has_value();
    }
  });
  if (!object || !ok || !code || !message) return std::nullopt;
  r.code = *code;
  r.message = std::move(*message);
  return std::move(r);
}

}  // namespace

std::optional<RPCBody> parseRPC(std::string_view body) {
  RPCReader reader;
  bool valid = json::ValidObject(body, [&](std::string_view rawName, std::string_view value) {
    reader.Member(rawName, value);
  });
  if (!valid) return std::nullopt;
  return reader.Done();
}

std::optional<RPCBody> parseRPC(std::string_view body, const std::vector<json::MemberAt>& members) {
  RPCReader reader;
  for (const json::MemberAt& m : members) {
    reader.Member(body.substr(m.nameAt, m.nameEnd - m.nameAt), body.substr(m.valueAt, m.valueEnd - m.valueAt));
  }
  return reader.Done();
}

std::optional<std::string> restMessage(std::string_view body) {
  std::string object, message;
  bool typeOK = true;
  bool valid = json::ValidObject(body, [&](std::string_view rawName, std::string_view value) {
    std::optional<std::string> name = json::DecodeString(rawName);
    if (!name) {
      typeOK = false;
    } else if (*name == "object") {
      typeOK &= TextMember(value, object);
    } else if (*name == "message") {
      typeOK &= TextMember(value, message);
    }
  });
  if (!valid || !typeOK || object != "error" || message.empty()) return std::nullopt;
  return message;
}

namespace {

// Each occurrence of `key` in `text` replaced by `mark`, in one pass from
// the left.
std::string replaced(std::string_view text, std::string_view key, std::string_view mark) {
  std::string out;
  for (size_t i = 0;;) {
    size_t hit = text.find(key, i);
    out.append(text.substr(i, hit == std::string_view::npos ? std::string_view::npos : hit - i));
    if (hit == std::string_view::npos) return out;
    out += mark;
    i = hit + key.size();
  }
}

// `text` without `key`, replaced until none is left: the mark and what
// stands next to it can spell the key again (key "ed]x" in "ed]ed]xx"). A
// key the mark holds itself, or one that keeps coming back, is replaced by
// "…" instead, which a key of ASCII characters cannot reach into, and any
// other key is dropped, which ends as the text only gets shorter.
std::string withoutKey(std::string_view text, std::string_view key) {
  constexpr std::string_view kMark = "[redacted]";
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  constexpr int kMarkRounds = 8;
  std::string out(text);
  if (key.empty()) return out;
  int round = kMark.find(key) == std::string_view::npos ? 0 : kMarkRounds;
  for (; out.find(key) != std::string::npos; ++round) {
    std::string_view mark = round < kMarkRounds ? kMark : round == kMarkRounds ? kEllipsis : std::string_view();
    out = replaced(out, key, mark);
  }
  return out;
}

}  // namespace

std::string redact(std::string_view text, std::string_view key) {
  // Control characters become blanks, white space goes at the ends and the
  // text is cut after a character: none of that can make a key of visible
  // ASCII characters appear, so the text stays free of it.
  std::string keyed = withoutKey(text, key);
  std::string clean;
  clean.reserve(keyed.size());
  for (size_t i = 0; i < keyed.size();) {
    char32_t r;
    i += utf8::Decode(keyed, i, &r);
    utf8::Append(clean, IsControl(r) ? U' ' : r);
  }
  std::string_view trimmed = utf8::TrimSpace(clean);
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < trimmed.size();) {
    char32_t r;
    size_t n = utf8::Decode(trimmed, i, &r);
    if (runes == 400) {
      out += "\xE2\x80\xA6";  // …
      break;
    }
    out.append(trimmed.substr(i, n));
    ++runes;
    i += n;
  }
  return out;
}

}  // namespace qm::app
