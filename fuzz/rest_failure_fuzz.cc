// Fuzz target for the condensed REST error text of the file tools,
// restFailure (libFuzzer; built by fuzz/CMakeLists.txt, run by
// scripts/fuzz.sh):
//   build-fuzz/rest_failure_fuzz -dict=fuzz/rest_failure.dict fuzz/corpus/rest_failure
// Input: one byte for the key's length (1 to 32), the key's bytes (made
// printable ASCII without space, as a usable key is), two bytes for the
// HTTP status (below 1000), then the app's reply body.
//
// The text is exactly "Quorbit answered HTTP <status>", or one compact JSON
// object {"status","code","message"[,"issues"]} whose status is the given
// one, read with an independent JSON reader; it is JSON only when the body
// is an object carrying that status and string code and message. The JSON
// text never holds the key, nor does any string in it once decoded. A plain
// error reply built from the input's bytes condenses to JSON with its code
// and message made fit to pass on, unless the key is one that the written
// text could spell by itself (with a quote, a backslash or a bracket, or
// as a piece of the text's own frame).
//
// redact, which makes those texts fit, reaches a fixed point: its text
// holds no key and comes out of redact unchanged. That is checked for the
// body and for keys woven from pieces of the body and of the redaction mark
// "[redacted]", which a single pass of replacing would bring back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/upstream.h"
#include "filetools/tools.h"
#include "json_oracle.h"

namespace {

using fuzzjson::Kind;
using fuzzjson::Value;

void Require(bool ok) {
  if (!ok) std::abort();
}

// No JSON white space outside strings.
bool Compact(std::string_view s) {
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

// A string of the text that does not hold the key once decoded.
void RequireKeyless(const Value* v, std::string_view key) {
  Require(v && v->kind == Kind::kString && v->text.find(key) == std::string::npos);
}

// The last member `name` of the body's object, or nothing.
const Value* Last(const Value& object, std::string_view name) {
  const Value* last = nullptr;
  for (size_t k = 0; k < object.names.size(); ++k) {
    if (object.names[k] == name) last = &object.items[k];
  }
  return last;
}

// Checks one condensed text; returns its object when it is JSON.
std::optional<Value> Check(std::string_view body, int status, std::string_view key) {
  std::string got = qm::filetools::restFailure(body, status, key);
  if (got == "Quorbit answered HTTP " + std::to_string(status)) return std::nullopt;

  Require(Compact(got));
  Require(got.find(key) == std::string::npos);
  std::optional<Value> v = fuzzjson::Parse(got);
  Require(v && v->kind == Kind::kObject);
  const std::vector<std::string>& names = v->names;
  Require(names.size() == 3 || names.size() == 4);
  Require(names[0] == "status" && names[1] == "code" && names[2] == "message");
  Require(v->items[0].kind == Kind::kNumber && v->items[0].raw == std::to_string(status));
  RequireKeyless(&v->items[1], key);
  RequireKeyless(&v->items[2], key);
  if (names.size() == 4) {
    Require(names[3] == "issues");
    const Value& issues = v->items[3];
    Require(issues.kind == Kind::kArray && !issues.items.empty() && issues.items.size() <= 20);
    for (const Value& issue : issues.items) {
      Require(issue.kind == Kind::kObject);
      Require(issue.names == std::vector<std::string>{"message"} ||
              issue.names == std::vector<std::string>{"path", "message"});
      for (const Value& text : issue.items) RequireKeyless(&text, key);
      // An empty path is left out.
      if (issue.items.size() == 2) Require(!issue.items[0].text.empty());
    }
  }

  // Only an error object with this status, a code and a message condenses.
  bool deep = false;
  std::optional<Value> b = fuzzjson::Parse(body, &deep);
  if (!deep) {
    Require(b && b->kind == Kind::kObject);
    const Value* s = Last(*b, "status");
    Require(s && s->kind == Kind::kNumber && std::strtoll(s->raw.c_str(), nullptr, 10) == status);
    const Value* code = Last(*b, "code");
    const Value* message = Last(*b, "message");
    Require(code && code->kind == Kind::kString && message && message->kind == Kind::kString);
  }
  return v;
}

// `text` as a JSON string, every byte that starts no well-formed character
// replaced and every control character escaped.
std::string Quote(std::string_view text) {
  std::string clean = fuzzjson::Sanitized(text), out = "\"";
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : clean) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// redact's text holds no key and is its own redaction.
void CheckFixedPoint(std::string_view text, std::string_view key) {
  std::string once = qm::app::redact(text, key);
  Require(once.find(key) == std::string::npos);
  Require(qm::app::redact(once, key) == once);
}

// A key of up to 7 bytes of `text` from `at` and up to 7 bytes of the mark,
// in an order `sel` picks: first + second.
struct Woven {
  std::string first, second;
  std::string key() const { return first + second; }
};

Woven Weave(std::string_view text, uint8_t sel, uint8_t at) {
  constexpr std::string_view kMark = "[redacted]";
  std::string_view from_text = text.empty() ? text : text.substr(at % text.size(), sel & 7);
  std::string_view from_mark = kMark.substr((at >> 4) % kMark.size(), (sel >> 3) & 7);
  if (sel & 0x40) return {std::string(from_mark), std::string(from_text)};
  return {std::string(from_text), std::string(from_mark)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t key_size = data[0] % 32 + 1;
  if (size < 1 + key_size + 2) return 0;
  std::string key;
  for (size_t k = 0; k < key_size; ++k) {
    unsigned char c = data[1 + k];
    if (c < 0x21 || c > 0x7E) c = static_cast<unsigned char>(0x21 + c % 94);
    key += static_cast<char>(c);
  }
  int status = (data[1 + key_size] | data[2 + key_size] << 8) % 1000;
  std::string_view body(reinterpret_cast<const char*>(data) + 3 + key_size, size - 3 - key_size);
  Check(body, status, key);
  CheckFixedPoint(body, key);
  // Keys made of the body and the mark, chosen by the status bytes, in
  // the body and between their own two pieces: key first + second in
  // first + key + second, where a mark in its place and the pieces around
  // it can spell the key again.
  Woven woven = Weave(body, data[1 + key_size], data[2 + key_size]);
  std::string wkey = woven.key();
  // Only keys as a usable key is: visible ASCII, no blank.
  bool usable = !wkey.empty() && std::all_of(wkey.begin(), wkey.end(), [](char c) { return c > 0x20 && c < 0x7F; });
  if (usable) {
    CheckFixedPoint(body, wkey);
    std::string around = std::string(body.substr(0, body.size() / 2)) + woven.first + wkey + woven.second +
                         std::string(body.substr(body.size() / 2));
    CheckFixedPoint(around, wkey);
  }

  // The body's bytes as the code and the message of a plain error reply.
  std::string_view code = body.substr(0, body.size() / 2), message = body.substr(body.size() / 2);
  std::string plain = "{\"object\":\"error\",\"status\":" + std::to_string(status) + ",\"code\":" + Quote(code) +
                      ",\"message\":" + Quote(message) + "}";
  std::optional<Value> v = Check(plain, status, key);
  if (!v) {
    std::string frame = "{\"status\":" + std::to_string(status) + ",\"code\":\"";
    bool spellable = key.find_first_of("\"\\[]") != std::string::npos || frame.find(key) != std::string::npos ||
                     std::string_view("\",\"message\":\"").find(key) != std::string_view::npos ||
                     std::string_view("\"}").find(key) != std::string_view::npos;
    Require(spellable);
    return 0;
  }
  Require(v->names.size() == 3);
  Require(v->items[1].text == qm::app::redact(fuzzjson::Sanitized(code), key));
  Require(v->items[2].text == qm::app::redact(fuzzjson::Sanitized(message), key));
  return 0;
}
