// Fuzz target for the file tools' strict object reader, members, and the
// merging of their definitions into the app's tool listings,
// localTools::extend (libFuzzer; built by fuzz/CMakeLists.txt, run by
// scripts/fuzz.sh):
//   build-fuzz/listing_fuzz -dict=fuzz/listing.dict fuzz/corpus/listing
// Input: up to four tools/list exchanges, each the request's params and the
// app's result, all separated by zero bytes (which no JSON text holds).
//
// members agrees with an independent JSON reader: an object whose decoded
// member names are all different, each value as written. extend, on one
// set of tools per input: its answer is the result unchanged, byte for
// byte, or a compact JSON object with the result's members (the last of
// each name) whose tools are the app's followed by each local definition
// the app did not list itself anywhere in this listing. A slow model of a
// listing (a request without a cursor starts one; a page with a next
// cursor is not the last) decides which page changes and what it adds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/connection.h"
#include "app/settings.h"
#include "base/json_text.h"
#include "filetools/folder.h"
#include "filetools/tools.h"
#include "json_oracle.h"
#include "relay/log.h"
#include "relay/server.h"

namespace {

using fuzzjson::Kind;
using fuzzjson::Value;

constexpr std::string_view kLocal[] = {"download_file", "upload_local_file"};

void Require(bool ok) {
  if (!ok) std::abort();
}

// A folder the tools only ask for its path and kind.
class NamedFolder : public qm::filetools::Folder {
 public:
  bool Located() const override { return true; }
  qm::Result<qm::filetools::UploadSource> OpenUpload(const std::string&) const override {
    return qm::Error::New("unused");
  }
  std::string Path() const override { return "/files"; }
  qm::Result<std::unique_ptr<qm::filetools::SavePart>> StartSave() const override {
    return qm::Error::New("unused");
  }
  bool Temporary() const override { return false; }
};

const qm::app::Settings& TheSettings() {
  static const qm::app::Settings* settings = [] {
    auto s = new qm::app::Settings;
    s->Key = "k-fuzz-0123";
    s->Tier = "full";
    s->TransferTimeout = std::chrono::minutes(10);
    s->defaults();
    return s;
  }();
  return *settings;
}

std::shared_ptr<qm::relay::Logger> TheLog() {
  static auto* log = new std::shared_ptr<qm::relay::Logger>(std::make_shared<qm::relay::Logger>(nullptr));
  return *log;
}

qm::relay::Server& TheServer() {
  static qm::relay::Server* server = [] {
    qm::relay::Options o;
    o.defaults();
    return new qm::relay::Server(o, TheLog());
  }();
  return *server;
}

std::shared_ptr<qm::app::Connection> TheConnection() {
  static auto* conn =
      new std::shared_ptr<qm::app::Connection>(std::make_shared<qm::app::Connection>(*TheLog(), TheSettings()));
  return *conn;
}

// The same value, strings compared by their decoded text (the merged
// listing writes "<", ">" and "&" as escapes).
bool SameText(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.names != b.names || a.items.size() != b.items.size()) return false;
  if (a.kind == Kind::kString ? a.text != b.text : a.raw != b.raw) return false;
  for (size_t k = 0; k < a.items.size(); ++k) {
    if (!SameText(a.items[k], b.items[k])) return false;
  }
  return true;
}

const Value* Last(const Value& object, std::string_view name) {
  const Value* last = nullptr;
  for (size_t k = 0; k < object.names.size(); ++k) {
    if (object.names[k] == name) last = &object.items[k];
  }
  return last;
}

// The name a tool in a listing goes by: its last "name" member, a string.
std::optional<std::string> ToolName(const Value& tool) {
  const Value* name = Last(tool, "name");
  if (!name || name->kind != Kind::kString) return std::nullopt;
  return name->text;
}

void CheckMembers(std::string_view raw) {
  bool deep = false;
  std::optional<Value> v = fuzzjson::Parse(raw, &deep);
  if (deep) return;
  std::optional<qm::filetools::MemberMap> got = qm::filetools::members(raw);
  bool unique = v && v->kind == Kind::kObject && std::set<std::string>(v->names.begin(), v->names.end()).size() ==
                                                      v->names.size();
  Require(got.has_value() == unique);
  if (!got) return;
  Require(got->size() == v->names.size());
  for (size_t k = 0; k < v->names.size(); ++k) {
    auto at = got->find(v->names[k]);
    Require(at != got->end());
    std::optional<Value> value = fuzzjson::Parse(at->second);
    Require(value && fuzzjson::Same(*value, v->items[k]));
    Require(!at->second.empty() && at->second.front() != ' ' && at->second.back() != ' ');
  }
}

// What a listing has served so far, as the model sees it.
struct Listing {
  std::set<std::string> served;
};

// One exchange: returns false when the input nests too deep to model.
bool CheckExtend(qm::filetools::LocalTools& tools, Listing& listing, std::string_view params,
                 std::string_view result) {
  bool deep = false, deep_params = false;
  std::optional<Value> r = fuzzjson::Parse(result, &deep);
  std::optional<Value> p = fuzzjson::Parse(params, &deep_params);
  if (deep || deep_params) return false;
  std::string got = tools.extend(params, result);

  // The model: the result must be an object listing tools (an array or
  // null) with no next cursor that is not a string.
  std::vector<Value> listed;
  bool readable = r && r->kind == Kind::kObject;
  const Value* list = readable ? Last(*r, "tools") : nullptr;
  readable = readable && list && (list->kind == Kind::kArray || list->kind == Kind::kNull);
  const Value* next = readable ? Last(*r, "nextCursor") : nullptr;
  readable = readable && (!next || next->kind == Kind::kNull || next->kind == Kind::kString);
  if (!readable) {
    Require(got == result);
    return true;
  }
  const Value* cursor = p && p->kind == Kind::kObject ? Last(*p, "cursor") : nullptr;
  if (!cursor || cursor->kind != Kind::kString || cursor->text.empty()) listing.served.clear();
  for (const Value& tool : list->items) {
    if (std::optional<std::string> name = ToolName(tool)) listing.served.insert(*name);
  }
  std::vector<std::string_view> added;
  for (std::string_view name : kLocal) {
    if (!listing.served.count(std::string(name))) added.push_back(name);
  }
  bool last_page = !next || next->kind == Kind::kNull || next->text.empty();
  if (!last_page || added.empty()) {
    Require(got == result);
    return true;
  }

  // The merged page.
  std::optional<Value> out = fuzzjson::Parse(got);
  Require(out && out->kind == Kind::kObject);
  std::set<std::string> names(r->names.begin(), r->names.end());
  Require(out->names == std::vector<std::string>(names.begin(), names.end()));
  for (size_t k = 0; k < out->names.size(); ++k) {
    const Value& value = out->items[k];
    const Value& was = *Last(*r, out->names[k]);
    if (out->names[k] != "tools") {
      Require(SameText(value, was));
      continue;
    }
    Require(value.kind == Kind::kArray && value.items.size() == list->items.size() + added.size());
    for (size_t i = 0; i < list->items.size(); ++i) Require(SameText(value.items[i], list->items[i]));
    for (size_t i = 0; i < added.size(); ++i) {
      const Value& def = value.items[list->items.size() + i];
      Require(def.kind == Kind::kObject && ToolName(def) == std::string(added[i]));
      Require(Last(def, "description") && Last(def, "inputSchema"));
    }
    // A local tool the listing has not served yet is on this page once;
    // the others are there as often as the app put them.
    for (std::string_view local : kLocal) {
      size_t before = 0, after = 0;
      for (const Value& tool : list->items) before += ToolName(tool) == std::string(local);
      for (const Value& tool : value.items) after += ToolName(tool) == std::string(local);
      bool adds = std::find(added.begin(), added.end(), local) != added.end();
      Require(adds ? before == 0 && after == 1 : after == before);
    }
  }
  // Compact: nothing between tokens.
  std::string compact;
  Require(qm::json::AppendCompact(compact, got) && compact == got);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (size_t i = 0; parts.size() < 8;) {
    size_t zero = input.find('\0', i);
    parts.push_back(input.substr(i, zero == std::string_view::npos ? std::string_view::npos : zero - i));
    if (zero == std::string_view::npos) break;
    i = zero + 1;
  }
  for (std::string_view part : parts) CheckMembers(part);
  if (parts.size() < 2) return 0;

  auto made = qm::filetools::LocalTools::New(TheServer(), TheConnection(), std::make_shared<NamedFolder>(), nullptr,
                                             TheSettings());
  Require(made.ok());
  Listing listing;
  for (size_t k = 0; k + 1 < parts.size(); k += 2) {
    if (!CheckExtend(**made, listing, parts[k], parts[k + 1])) break;
  }
  return 0;
}
