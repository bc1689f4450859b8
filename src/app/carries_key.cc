#include "app/carries_key.h"

#include <algorithm>
#include <functional>

#include "base/json_text.h"

namespace qm::app {

KeyScan carriesKey(std::string_view body, std::string_view key) {
  if (key.empty()) return {};
  std::boyer_moore_horspool_searcher search(key.begin(), key.end());
  auto contains = [&](std::string_view text) { return std::search(text.begin(), text.end(), search) != text.end(); };
  if (contains(body)) return {true, true};
  // The raw bytes hold no copy, and a key is printable ASCII, so only a
  // string written with escapes can hide one.
  bool found = false;
  bool readable = json::ScanValues(body, [&](std::string_view token) {
    if (found || token.find('\\') == std::string_view::npos) return;
    std::optional<std::string> text = json::DecodeString(token);
    if (text && contains(*text)) found = true;
  });
  if (!readable) return {false, false};
  return {found, true};
}

}  // namespace qm::app
