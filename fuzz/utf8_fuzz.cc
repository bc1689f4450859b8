// Fuzz target for the UTF-8 validator (libFuzzer; built by
// fuzz/CMakeLists.txt, run by scripts/fuzz.sh):
//   build-fuzz/utf8_fuzz fuzz/corpus/utf8
//
// simdjson's validator is the oracle: on every input, and on the input
// behind ASCII runs of every length up to 80 bytes (which moves each byte
// across the validator's 16-byte steps and 64-byte stretches), both must
// agree, and so must the plain decoder of the JSON oracle and the validator
// fed the input in pieces, cut at every position and at every third byte.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "json_oracle.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

void Check(std::string_view s) {
  bool got = qm::utf8::Valid(s);
  Require(got == simdjson::validate_utf8(s.data(), s.size()));
  Require(got == fuzzjson::ValidUtf8(s));
}

void CheckInPieces(std::string_view s) {
  bool want = qm::utf8::Valid(s);
  for (size_t cut = 0; cut <= s.size(); ++cut) {
    qm::utf8::Validator v;
    v.Add(s.substr(0, cut));
    v.Add(s.substr(cut));
    Require(v.Valid() == want);
  }
  qm::utf8::Validator v;
  for (size_t at = 0; at < s.size(); at += 3) v.Add(s.substr(at, 3));
  Require(v.Valid() == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(in);
  CheckInPieces(in);
  std::string shifted;
  for (size_t pad = 1; pad <= 80; ++pad) {
    shifted.assign(pad, 'a');
    shifted.append(in);
    Check(shifted);
  }
  return 0;
}
