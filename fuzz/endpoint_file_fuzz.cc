// Fuzz target for the endpoint file's parser (libFuzzer):
//   clang++ -std=c++2b -fsanitize=fuzzer,address,undefined -Isrc fuzz/endpoint_file_fuzz.cc \
//     src/endpoint/format.cc src/base/json_text.cc src/base/utf8.cc src/base/error.cc
//   ./a.out -max_len=300 fuzz/corpus/endpoint_file
// Whatever the bytes, the parser must return, and a port it accepts must
// come from a valid JSON text of at most 256 bytes and be in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_text.h"
#include "endpoint/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qm::Result<int> port = qm::endpoint::parseFile(text);
  if (port.ok()) {
    if (size > qm::endpoint::kMaxFileSize || *port < 1 || *port > 65535) std::abort();
    if (!qm::json::Valid(text)) std::abort();
  }
  return 0;
}
