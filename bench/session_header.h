// A libcurl header callback that keeps the session id the app hands out.
#pragma once

#include <strings.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::bench {

// CURLOPT_HEADERFUNCTION with a std::string* as CURLOPT_HEADERDATA: stores
// the value of an Mcp-Session-Id header line.
inline size_t CollectSessionId(char* data, size_t size, size_t n, void* out) {
  std::string_view line(data, size * n);
  constexpr std::string_view kName = "mcp-session-id:";
  if (line.size() > kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
    std::string_view v = line.substr(kName.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
    *static_cast<std::string*>(out) = v;
  }
  return size * n;
}

}  // namespace qm::bench
