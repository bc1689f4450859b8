// Fuzz target for the envelope check, id keys and reply encoding (libFuzzer):
//   clang++ -std=c++2b -fsanitize=fuzzer,address,undefined -Isrc fuzz/frame_fuzz.cc src/relay/frame.cc \
//     src/base/json_text.cc src/base/utf8.cc src/base/error.cc src/base/wait.cc -lsimdjson
//   ./a.out fuzz/corpus/frame
// Whatever the line, parseEnvelope gives exactly one outcome; an accepted
// message is valid JSON that re-encodes, and every reply line is one valid
// JSON object ending in a newline.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "relay/frame.h"

namespace {

void CheckLine(const std::string& line) {
  if (line.empty() || line.back() != '\n') std::abort();
  std::string_view body(line.data(), line.size() - 1);
  if (body.find('\n') != std::string_view::npos) std::abort();
  if (!qm::json::Valid(body) || body.front() != '{') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  qm::relay::Envelope e = qm::relay::parseEnvelope(line);
  if (auto* r = std::get_if<qm::relay::Reply>(&e)) {
    CheckLine(r->line);
    return 0;
  }
  const auto& m = std::get<qm::relay::Message>(e);
  if (!qm::json::Valid(m.raw)) std::abort();
  if (m.kind == qm::relay::Kind::kindRequest) {
    if (!qm::relay::validID(m.id) || qm::relay::idKey(m.id).empty()) std::abort();
    CheckLine(qm::relay::mustResult(m.id).line);
    CheckLine(qm::relay::errorReply(m.id, -32600, m.method).line);
    CheckLine(qm::relay::toolErrorReply(m.id, m.method).line);
  }
  if (!m.params.empty()) {
    qm::Result<qm::relay::Reply> r = qm::relay::encode(qm::relay::WireReply{"1", m.params, ""});
    if (!r.ok()) std::abort();
    CheckLine(r->line);
  }
  return 0;
}
