// Fuzz target for the envelope check, id keys and reply encoding (libFuzzer;
// built by fuzz/CMakeLists.txt, run by scripts/fuzz.sh):
//   build-fuzz/frame_fuzz fuzz/corpus/frame
// The whole input is one line for parseEnvelope: it gives exactly one
// outcome, and an accepted message is valid JSON that re-encodes.
//
// The input cut at its first two newlines is also an id, a result and an
// error for the reply writers (the last 8 bytes are an error code too); a
// result is also encoded in place inside a reply that holds it.
// Every reply line must be one JSON object ending in a newline that reads
// back, with an independent JSON reader, as exactly what went in: the id,
// result and error token for token, error messages and tool error texts as
// the given text (invalid UTF-8 as U+FFFD), written without raw "<", ">",
// "&", U+2028 or U+2029. A writer refuses its parts only when one of them is
// not valid JSON, and then the line is the fixed internal error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "base/utf8.h"
#include "json_oracle.h"
#include "relay/frame.h"

namespace {

using fuzzjson::Kind;
using fuzzjson::Value;

void Require(bool ok) {
  if (!ok) std::abort();
}

// The reply line as an object, after the checks every line must pass.
Value ReadLine(const std::string& line) {
  Require(!line.empty() && line.back() == '\n');
  std::string_view body(line.data(), line.size() - 1);
  Require(body.find('\n') == std::string_view::npos);
  Require(!body.empty() && body.front() == '{' && body.back() == '}');
  Require(qm::json::Valid(body));
  // Deeper than the parts, which were read at the default depth.
  std::optional<Value> v = fuzzjson::Parse(body, nullptr, 3002);
  Require(v && v->kind == Kind::kObject);
  Require(!v->names.empty() && v->names[0] == "jsonrpc" && v->items[0].raw == "\"2.0\"");
  Require(v->names.size() >= 2 && v->names[1] == "id");
  return std::move(*v);
}

bool IsString(const Value* v, std::string_view text) { return v && v->kind == Kind::kString && v->text == text; }

// A string written by the relay itself from arbitrary text.
void RequireWritten(const Value* v, std::string_view from) {
  Require(v && v->kind == Kind::kString);
  Require(v->text == fuzzjson::Sanitized(from));
  std::string_view raw = v->raw;
  Require(raw.find_first_of("<>&") == std::string_view::npos);
  Require(raw.find("\xE2\x80\xA8") == std::string_view::npos && raw.find("\xE2\x80\xA9") == std::string_view::npos);
}

// The fixed line written when a reply cannot be encoded.
void RequireInternalError(const std::string& line) {
  Value v = ReadLine(line);
  Require(v.names.size() == 3 && v.items[1].kind == Kind::kNull && v.names[2] == "error");
  const Value& error = v.items[2];
  const Value* code = fuzzjson::Member(error, "code");
  Require(code && code->raw == "-32603" && IsString(fuzzjson::Member(error, "message"), "internal error"));
}

// A reply for `id`, when the id reads as JSON: its members after jsonrpc
// and id are `tail` (names in order); the id reads back token for token.
// Returns the line's object for further checks, or nothing when the id did
// not read and the writer gave the internal error line instead.
std::optional<Value> RequireReply(const std::string& line, std::string_view id,
                                  std::initializer_list<std::string_view> tail) {
  bool deep = false;
  std::optional<Value> want_id = fuzzjson::Parse(id.empty() ? qm::relay::kNullID : id, &deep);
  if (deep) return std::nullopt;
  if (!want_id) {
    RequireInternalError(line);
    return std::nullopt;
  }
  Value v = ReadLine(line);
  Require(v.names.size() == 2 + tail.size());
  size_t k = 2;
  for (std::string_view name : tail) Require(v.names[k++] == name);
  Require(fuzzjson::Same(v.items[1], *want_id));
  return v;
}

void CheckEncode(std::string_view id, std::string_view result, std::string_view error) {
  bool deep = false;
  std::optional<Value> want_id = fuzzjson::Parse(id.empty() ? qm::relay::kNullID : id, &deep);
  std::optional<Value> want_result, want_error;
  bool deep_result = false, deep_error = false;
  if (!result.empty()) want_result = fuzzjson::Parse(result, &deep_result);
  if (!error.empty()) want_error = fuzzjson::Parse(error, &deep_error);
  if (deep || deep_result || deep_error) return;
  bool readable = want_id && (result.empty() || want_result) && (error.empty() || want_error);

  qm::Result<qm::relay::Reply> r = qm::relay::encode(qm::relay::WireReply{id, result, error});
  Require(r.ok() == readable);
  if (!r.ok()) return;
  Value v = ReadLine(r->line);
  Require(v.names.size() == 2 + !result.empty() + !error.empty());
  Require(fuzzjson::Same(v.items[1], *want_id));
  size_t k = 2;
  if (!result.empty()) {
    Require(v.names[k] == "result" && fuzzjson::Same(v.items[k], *want_result));
    ++k;
  }
  if (!error.empty()) Require(v.names[k] == "error" && fuzzjson::Same(v.items[k], *want_error));

  // A result reply built inside the app's reply that holds the result must
  // be the same line, with less or more room before the result than the
  // line's head takes.
  if (!result.empty() && error.empty()) {
    const std::string room(64, ' ');
    for (std::string before : {std::string("{\"result\":"), "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":" + room}) {
      std::string body = before + std::string(result) + "}";
      std::string_view in(body.data() + before.size(), result.size());
      qm::Result<qm::relay::Reply> placed = qm::relay::encodeResult(std::move(body), id, in);
      Require(placed.ok() && placed->text() == r->text());
      // Taken as it stands when it is known to be compact.
      std::string compacted;
      if (qm::json::AppendCompact(compacted, result) && compacted == result) {
        body = before + std::string(result) + "}";
        in = std::string_view(body.data() + before.size(), result.size());
        placed = qm::relay::encodeResult(std::move(body), id, in, true);
        Require(placed.ok() && placed->text() == r->text());
      }
    }
  }
}

void CheckWriters(std::string_view id, std::string_view text, int64_t code) {
  if (auto v = RequireReply(qm::relay::errorReply(id, code, text).line, id, {"error"})) {
    const Value& error = v->items[2];
    Require(error.kind == Kind::kObject && error.names.size() == 2);
    const Value* c = fuzzjson::Member(error, "code");
    Require(c && c->kind == Kind::kNumber && c->raw == std::to_string(code));
    RequireWritten(fuzzjson::Member(error, "message"), text);
  }

  if (auto v = RequireReply(qm::relay::toolErrorReply(id, text).line, id, {"result"})) {
    const Value& result = v->items[2];
    Require(result.kind == Kind::kObject && result.names.size() == 2);
    const Value* content = fuzzjson::Member(result, "content");
    Require(content && content->kind == Kind::kArray && content->items.size() == 1);
    const Value& item = content->items[0];
    Require(item.kind == Kind::kObject && item.names.size() == 2);
    RequireWritten(fuzzjson::Member(item, "text"), text);
    Require(IsString(fuzzjson::Member(item, "type"), "text"));
    const Value* is_error = fuzzjson::Member(result, "isError");
    Require(is_error && is_error->kind == Kind::kTrue);
  }

  if (auto v = RequireReply(qm::relay::mustResult(id).line, id, {"result"})) {
    Require(v->items[2].kind == Kind::kObject && v->items[2].items.empty());
  }
}

// idKey: "s:" and the decoded text for a string id, "n:" and the number as
// written for a number, empty for anything else; Unicode white space around
// the id does not count.
void CheckIdKey(std::string_view raw) {
  std::string_view t = qm::utf8::TrimSpace(raw);
  bool deep = false;
  std::optional<Value> v = fuzzjson::Parse(t, &deep);
  if (deep) return;
  std::string want;
  if (v && v->kind == Kind::kString) want = "s:" + v->text;
  if (v && v->kind == Kind::kNumber) want = "n:" + v->raw;
  Require(qm::relay::idKey(raw) == want);
  Require(qm::relay::validID(raw) == !want.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  qm::relay::Envelope e = qm::relay::parseEnvelope(line);
  if (auto* r = std::get_if<qm::relay::Reply>(&e)) {
    ReadLine(r->line);
  } else {
    const auto& m = std::get<qm::relay::Message>(e);
    Require(qm::json::Valid(m.raw));
    if (m.kind == qm::relay::Kind::kindRequest) {
      Require(qm::relay::validID(m.id) && !qm::relay::idKey(m.id).empty());
      CheckWriters(m.id, m.method, -32600);
    }
    if (!m.params.empty()) CheckEncode("1", m.params, "");
  }

  size_t first = line.find('\n');
  std::string_view id = line.substr(0, first);
  std::string_view result, error;
  if (first != std::string_view::npos) {
    std::string_view rest = line.substr(first + 1);
    size_t second = rest.find('\n');
    result = rest.substr(0, second);
    if (second != std::string_view::npos) error = rest.substr(second + 1);
  }
  int64_t code = -32603;
  if (size >= 8) std::memcpy(&code, data + size - 8, sizeof code);
  CheckIdKey(id);
  CheckEncode(id, result, error);
  CheckWriters(id, result.empty() ? error : result, code);
  return 0;
}
