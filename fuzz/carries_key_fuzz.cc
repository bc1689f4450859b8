// Fuzz target for the key screen of app replies, carriesKey (libFuzzer;
// built by fuzz/CMakeLists.txt, run by scripts/fuzz.sh):
//   build-fuzz/carries_key_fuzz -dict=fuzz/carries_key.dict fuzz/corpus/carries_key
// Input: one byte for the key's length (1 to 32), the key's bytes (made
// printable ASCII without space, as a usable key is), one byte choosing how
// the key is escaped, then the body.
//
// A slow, obvious oracle reads the body as a sequence of JSON values with
// its own reader, decodes every string (member names included) and looks
// for the key in the raw bytes and in each decoded string. A raw copy counts
// as found at once, whether or not the body reads. Otherwise the first hit
// counts: the key is found when a string read whole before the body stops
// being JSON (or UTF-8) holds it, even if the body fails further on; else
// the body must read, and the key is not found. carriesKey
// must agree on both the body as it came and the body followed by a string
// holding the key written with escapes; so must carriesKeyInValidJSON on
// every body that is one valid JSON value, and ReplyCheck fed the body in
// pieces of 1, 3 and 61 bytes. ReplyCheck's JSON check must agree with
// json::Valid, and the top-level members it keeps must be those
// json::ValidObject walks, read into the same JSON-RPC reply by parseRPC,
// each said to be compact exactly when compacting leaves it as it is.
// ByteSearch, the screens' raw search, must find the key where find does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/carries_key.h"
#include "app/upstream.h"
#include "base/byte_search.h"
#include "base/json_stream.h"
#include "base/json_text.h"
#include "json_oracle.h"

namespace {

struct Verdict {
  bool found;
  bool readable;
};

// nullopt when the body nests deeper than the oracle reads.
std::optional<Verdict> Oracle(std::string_view body, std::string_view key) {
  if (body.find(key) != std::string_view::npos) return Verdict{true, true};
  // A byte that is not UTF-8 ends the reading where it stands.
  size_t bad = body.size();
  for (size_t i = 0; i < body.size();) {
    size_t n = fuzzjson::Utf8Length(body, i);
    if (n == 0) {
      bad = i;
      break;
    }
    i += n;
  }
  fuzzjson::Reader reader(body.substr(0, bad));
  bool found = false;
  reader.on_string = [&](const std::string& text) {
    if (text.find(key) != std::string::npos) found = true;
  };
  std::optional<std::vector<fuzzjson::Value>> values = reader.Sequence();
  if (reader.too_deep) return std::nullopt;
  if (found) return Verdict{true, true};
  if (!values || bad != body.size()) return Verdict{false, false};
  return Verdict{false, true};
}

void Require(bool ok) {
  if (!ok) std::abort();
}

bool SameRPC(const std::optional<qm::app::RPCBody>& a, const std::optional<qm::app::RPCBody>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->JSONRPC == b->JSONRPC && a->ID == b->ID && a->Result == b->Result && a->Error == b->Error &&
         a->code == b->code && a->message == b->message;
}

void CheckArriving(std::string_view body, std::string_view key, const Verdict& want) {
  bool valid = qm::json::Valid(body);
  bool raw = body.find(key) != std::string_view::npos;
  std::string_view trimmed = qm::json::TrimJSONSpace(body);
  bool object = valid && !raw && trimmed[0] == '{';
  std::vector<std::pair<std::string_view, std::string_view>> members;
  if (object) {
    qm::json::ValidObject(body, [&](std::string_view n, std::string_view v) { members.emplace_back(n, v); });
  }
  for (size_t piece : {size_t{1}, size_t{3}, size_t{61}}) {
    qm::app::ReplyCheck check(key);
    qm::json::StreamCheck json;
    for (size_t at = piece; at < body.size(); at += piece) {
      check.Add(body.substr(0, at));
      json.Add(body.substr(0, at));
    }
    qm::app::ReplyCheck::Verdict got = check.Finish(body);
    Require(json.Finish(body) == valid);
    Require(got.scan.found == want.found && got.scan.readable == want.readable);
    Require(got.object == object);
    if (!object) continue;
    Require(got.members.size() == members.size());
    for (size_t k = 0; k < members.size(); ++k) {
      const qm::json::MemberAt& m = got.members[k];
      Require(body.substr(m.nameAt, m.nameEnd - m.nameAt) == members[k].first);
      Require(body.substr(m.valueAt, m.valueEnd - m.valueAt) == members[k].second);
      std::string compacted;
      Require(qm::json::AppendCompact(compacted, members[k].second));
      Require(m.compact == (compacted == members[k].second));
    }
    Require(SameRPC(qm::app::parseRPC(body, got.members), qm::app::parseRPC(body)));
  }
}

void Check(std::string_view body, std::string_view key) {
  if (qm::ByteSearch(key).Find(body) != body.find(key)) std::abort();
  std::optional<Verdict> want = Oracle(body, key);
  if (!want) return;
  qm::app::KeyScan got = qm::app::carriesKey(body, key);
  if (got.found != want->found || got.readable != want->readable) std::abort();
  // A body that is one valid JSON value gets the same verdict from the
  // screen that skips the grammar.
  if (qm::json::Valid(body)) {
    qm::app::KeyScan valid = qm::app::carriesKeyInValidJSON(body, key);
    if (valid.found != want->found || !valid.readable) std::abort();
  }
  CheckArriving(body, key, *want);
}

// The key as the body of a JSON string: each character raw or as a \u
// escape (upper or lower case hex) as the bits of `how` choose; quote and
// backslash always escaped, "/" sometimes as "\/".
std::string Escaped(std::string_view key, uint8_t how) {
  static const char kLower[] = "0123456789abcdef";
  static const char kUpper[] = "0123456789ABCDEF";
  std::string out;
  for (size_t k = 0; k < key.size(); ++k) {
    char c = key[k];
    bool bit = (how >> (k % 8)) & 1;
    const char* hex = (how & 0x80) ? kUpper : kLower;
    if (bit || c == '"' || c == '\\') {
      if (bit && c == '/') {
        out += "\\/";
      } else if (!bit) {
        out += '\\';
        out += c;
      } else {
        out += "\\u00";
        out += hex[(c >> 4) & 0xF];
        out += hex[c & 0xF];
      }
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t key_size = data[0] % 32 + 1;
  if (size < 2 + key_size) return 0;
  std::string key;
  for (size_t k = 0; k < key_size; ++k) {
    unsigned char c = data[1 + k];
    // Printable ASCII without space, keeping bytes already in that range.
    if (c < 0x21 || c > 0x7E) c = static_cast<unsigned char>(0x21 + c % 94);
    key += static_cast<char>(c);
  }
  uint8_t how = data[1 + key_size];
  std::string_view body(reinterpret_cast<const char*>(data) + 2 + key_size, size - 2 - key_size);

  Check(body, key);
  std::string with_key(body);
  with_key += " [\"";
  with_key += Escaped(key, how);
  with_key += "\"]";
  Check(with_key, key);
  return 0;
}
