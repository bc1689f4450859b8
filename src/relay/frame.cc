/*
 * Turns the bytes a client sends into checked JSON-RPC messages and builds the reply lines that go
 * back. A line cut by readLine goes to parseEnvelope, which yields either a sorted Message or a
 * finished error Reply, so bad input is answered rather than thrown. The replies are put together
 * by encode, except where encodeResult can write the envelope into memory that already holds the
 * result. When encoding fails, the error builders fall back to one fixed line. The reader's buffer
 * offsets are the sole state kept between calls.
 */
#include "relay/frame.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/buffer.h"
#include "base/json_text.h"
#include "base/utf8.h"

namespace qm::relay {

const qm::Error errLineTooLong = Sentinel("line too long");

namespace {

// The order must match enum Member below: parseEnvelope stores a value under its index here and
// reads it back by the enumerator.
constexpr std::array<std::string_view, 6> kMemberNames = {"jsonrpc", "id",     "method",
                                                          "params",  "result", "error"};
enum Member { kJSONRPC, kID, kMethod, kParams, kResult, kError };

// Whether `name` equals the lower-case ASCII `target` under Unicode simple
// case folding. Besides ASCII letters only KELVIN SIGN (k) and LATIN SMALL
// LETTER LONG S (s) fold onto ASCII letters.
bool FoldEquals(std::string_view name, std::string_view target) {
  // Lengths can't be compared up front, as a folding character may take two or three bytes for one
  // ASCII letter; `i` therefore moves by what Decode consumed.
  size_t i = 0;
  for (char want : target) {
    if (i >= name.size()) return false;
    char32_t r;
    i += utf8::Decode(name, i, &r);
    if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    if (r == 0x212A) r = 'k';
    if (r == 0x17F) r = 's';
    if (r != static_cast<unsigned char>(want)) return false;
  }
  // Leftover bytes mean a longer name: "identity" passes the loop for "id" and is turned down
  // here.
  return i == name.size();
}

std::string Concat(std::string_view a, std::string_view b) {
  std::string s(a);
  s += b;
  return s;
}

constexpr std::string_view kInternalErrorLine =
    "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32603,\"message\":\"internal error\"}}\n";

Reply InternalError() { return Reply{std::string(kInternalErrorLine)}; }

}  // namespace

// `in` is not owned and must outlive the reader. Both offsets start equal, so the first readLine
// begins with a read.
LineReader::LineReader(AsyncReader* in, size_t buffer_size) : in_(in), buf_(buffer_size, '\0') {}

Task<qm::Error> LineReader::readLine(std::string* line, size_t limit) {
  line->clear();
  // Once set, the rest of the line is dropped piece by piece up to its newline, so the next call
  // starts on a fresh line.
  bool over = false;
  for (;;) {
    if (start_ == end_) {
      Result<size_t> got = co_await in_->Read(buf_.data(), buf_.size());
      if (!got.ok()) {
        // Input that ends on an overlong line reports the length first; the offsets are still
        // equal, so the next call reads again and meets the reader's own result.
        if (over || line->size() > limit) {
          line->clear();
          co_return errLineTooLong;
        }
        co_return got.error();
      }
      start_ = 0;
      end_ = *got;
    }
    const char* base = buf_.data();
    const void* nl = std::memchr(base + start_, '\n', end_ - start_);
    size_t piece_end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) + 1 : end_;
    size_t piece = piece_end - start_;
    if (!over) {
      // The piece may include the newline, hence the extra byte: with a limit of 100, 100 bytes
      // and a newline make 101 and are kept, while 102 are not.
      if (line->size() + piece > limit + 1) {
        line->clear();
        over = true;
      } else {
        line->append(base + start_, piece);
      }
    }
    // Bytes after the newline stay in buf_ for the next call, which takes them without reading.
    start_ = piece_end;
    if (nl) {
      if (over) co_return errLineTooLong;
      line->pop_back();
      if (line->size() > limit) {
        line->clear();
        co_return errLineTooLong;
      }
      co_return qm::Error();
    }
  }
}

// Checks run from syntax to meaning, and the first that fails decides the reply. The id is settled
// before the envelope rules are applied, so their errors can carry it.
Envelope parseEnvelope(std::string_view line) {
  std::string_view t = utf8::TrimSpace(line);
  if (!t.empty() && t[0] == '[') {
    return errorReply(kNullID, -32600, "JSON-RPC batching is not supported: send one message at a time");
  }
  if (!t.empty() && t[0] != '{') {
    if (!json::Valid(t)) return errorReply(kNullID, -32700, "parse JSON-RPC message: not valid JSON");
    return errorReply(kNullID, -32600, "a JSON-RPC message is an object");
  }

  // Views into `line`, copied into the Message before returning; an unset entry means the member
  // was absent, which differs from a null value.
  std::array<std::optional<std::string_view>, 6> value;
  std::string problem;
  bool broken = false;
  bool valid = json::ValidObject(t, [&](std::string_view name_token, std::string_view raw) {
    std::optional<std::string> name = json::DecodeString(name_token);
    if (!name) {
      // The callback returns nothing, so an undecodable name is noted here and becomes a parse
      // error after the scan.
      broken = true;
      return;
    }
    for (size_t m = 0; m < kMemberNames.size(); ++m) {
      std::string_view want = kMemberNames[m];
      if (*name == want) {
        // A problem is recorded, not returned, so the scan can still find an id further on. The
        // last problem and the last duplicate win: ids 5 then 6 are answered under 6.
        if (value[m]) problem = Concat(Concat("member ", want), " appears twice");
        value[m] = raw;
      } else if (FoldEquals(*name, want)) {
        problem = Concat("member names are lower case: ", want);
      }
    }
  });
  if (!valid || broken) return errorReply(kNullID, -32700, "parse JSON-RPC message: not valid JSON");

  auto trimmed = [&](Member m) { return utf8::TrimSpace(value[m].value_or("")); };
  std::string_view id_or_null = kNullID;
  if (value[kID] && validID(*value[kID])) id_or_null = trimmed(kID);

  if (!problem.empty()) return errorReply(id_or_null, -32600, problem);
  if (trimmed(kJSONRPC) != "\"2.0\"") return errorReply(id_or_null, -32600, "jsonrpc must be \"2.0\"");

  Message msg;
  // A null method counts as absent, which lets a response carry one; null params, by contrast, are
  // refused below.
  if (value[kMethod] && trimmed(kMethod) != "null") {
    std::string_view m = trimmed(kMethod);
    std::optional<std::string> decoded;
    if (!m.empty() && m[0] == '"') decoded = json::DecodeString(m);
    if (!decoded) return errorReply(id_or_null, -32600, "method is a string");
    msg.method = std::move(*decoded);
  }
  if (value[kParams]) {
    std::string_view p = trimmed(kParams);
    if (p.empty() || (p[0] != '{' && p[0] != '[')) {
      return errorReply(id_or_null, -32600, "params is an object or an array");
    }
    msg.params = std::string(*value[kParams]);
  }
  msg.raw = std::string(t);

  if (!msg.method.empty()) {
    // Presence decides, not value: an id of null is an error here, not a notification.
    if (value[kID]) {
      if (!validID(*value[kID])) return errorReply(kNullID, -32600, "id must be a string or a number");
      msg.kind = Kind::kindRequest;
      msg.id = std::string(trimmed(kID));
    } else {
      msg.kind = Kind::kindNotification;
    }
    return msg;
  }
  if (value[kResult] && value[kError]) {
    return errorReply(id_or_null, -32600, "a response carries result or error, not both");
  }
  if (!value[kResult] && !value[kError]) return errorReply(id_or_null, -32600, "a request names a method");
  msg.kind = Kind::kindResponse;
  return msg;
}

// The first byte rules out null, true, false, arrays and objects; json::Valid then refuses forms
// such as "-" or "01". Numbers are never converted, so their size doesn't matter.
bool validID(std::string_view raw) {
  std::string_view t = utf8::TrimSpace(raw);
  if (t.empty()) return false;
  char c = t[0];
  if (c != '"' && c != '-' && !(c >= '0' && c <= '9')) return false;
  return json::Valid(t);
}

// The prefixes keep the string "7" (s:7) apart from the number 7 (n:7). An empty result means no
// usable id, which no real key can equal, since even an empty string gives "s:".
std::string idKey(std::string_view raw) {
  std::string_view t = utf8::TrimSpace(raw);
  if (!t.empty() && t[0] == '"') {
    if (!json::Valid(t)) return std::string();
    std::optional<std::string> s = json::DecodeString(t);
    return s ? Concat("s:", *s) : std::string();
  }
  if (validID(t)) return Concat("n:", t);
  return std::string();
}

Result<Reply> encode(const WireReply& w) {
  std::string line;
  // The fixed text takes at most 22 + 10 + 9 + 2 = 43 bytes, and null for an empty id adds 4, so
  // 48 covers it.
  ReserveLarge(line, w.ID.size() + w.Result.size() + w.Error.size() + 48);
  line += "{\"jsonrpc\":\"2.0\",\"id\":";
  if (!json::AppendCompact(line, w.ID.empty() ? kNullID : w.ID)) {
    return qm::Error::New("encode reply: id is not valid JSON");
  }
  if (!w.Result.empty()) {
    line += ",\"result\":";
    if (!json::AppendCompact(line, w.Result)) return qm::Error::New("encode reply: result is not valid JSON");
  }
  if (!w.Error.empty()) {
    line += ",\"error\":";
    if (!json::AppendCompact(line, w.Error)) return qm::Error::New("encode reply: error is not valid JSON");
  }
  line += "}\n";
  return Reply{std::move(line)};
}

Result<Reply> encodeResult(std::string&& body, std::string_view id, std::string_view result, bool compact) {
  std::string head = "{\"jsonrpc\":\"2.0\",\"id\":";
  if (!json::AppendCompact(head, id.empty() ? kNullID : id)) {
    std::string().swap(body);
    return qm::Error::New("encode reply: id is not valid JSON");
  }
  head += ",\"result\":";
  auto begin = reinterpret_cast<uintptr_t>(body.data());
  auto from = reinterpret_cast<uintptr_t>(result.data());
  bool inside = !result.empty() && from >= begin && from - begin + result.size() <= body.size();
  // Without enough bytes before the result the head can't fit, so the line is built by copying.
  // `body` is emptied after encode, since `result` may point into it.
  if (!inside || from - begin < head.size()) {
    Result<Reply> r = encode(WireReply{id, result, ""});
    std::string().swap(body);
    return r;
  }
  // The head goes right before the result, which then stays where it is:
  // a compact result is neither moved nor copied.
  size_t at = from - begin;
  // Compacting happens in place and returns the new length, so the result's first byte stays at
  // `at`.
  size_t end = at + (compact ? result.size() : json::CompactTo(body.data() + at, result));
  std::memcpy(body.data() + at - head.size(), head.data(), head.size());
  // Cuts off whatever followed the result in the app's reply, its closing brace included, before
  // our own ending is added.
  body.resize(end);
  body += "}\n";
  Reply r;
  r.line = std::move(body);
  // An offset rather than a pointer, so it holds even if appending moved the string.
  r.skip = at - head.size();
  return r;
}

// The message is escaped, so quotes or line breaks in it can't break the line. An id that isn't
// JSON makes encode fail, and the fixed line with a null id goes out.
Reply errorReply(std::string_view id, int64_t code, std::string_view message) {
  std::string error = "{\"code\":" + std::to_string(code) + ",\"message\":";
  json::AppendString(error, message, /*escape_html=*/true);
  error += "}";
  Result<Reply> r = encode(WireReply{id, "", error});
  return r.ok() ? std::move(r).value() : InternalError();
}

// A tool's failure travels as a successful JSON-RPC result marked isError, not as an error member.
Reply toolErrorReply(std::string_view id, std::string_view text) {
  std::string result = "{\"content\":[{\"text\":";
  json::AppendString(result, text, /*escape_html=*/true);
  result += ",\"type\":\"text\"}],\"isError\":true}";
  Result<Reply> r = encode(WireReply{id, result, ""});
  return r.ok() ? std::move(r).value() : errorReply(kNullID, -32603, "internal error");
}

Reply mustResult(std::string_view id) {
  Result<Reply> r = encode(WireReply{id, "{}", ""});
  return r.ok() ? std::move(r).value() : errorReply(kNullID, -32603, "internal error");
}

}  // namespace qm::relay
