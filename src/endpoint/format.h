// The endpoint file's format: at most 256 bytes holding one JSON object with
// the members "v" (must be 1) and "port" (1..65535), each at most once.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qm::endpoint {

inline constexpr size_t kMaxFileSize = 256;

// The port named by `bytes`, or an error whose text is the rule the content
// breaks (the first failing one).
Result<int> parseFile(std::string_view bytes);

}  // namespace qm::endpoint
