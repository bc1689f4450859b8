#include "app/connection.h"

namespace qm::app {

std::string keyProblem(std::string_view key) {
  if (key.empty() || key == "${user_config.api_key}") return "the app passed no key";
  if (key.size() >= 14 && key.substr(0, 14) == "__encrypted__:") {
    return "the app passed an encrypted value instead of the key";
  }
  if (key.size() > 1024) return "the app passed a key longer than 1024 characters";
  for (unsigned char c : key) {
    // Bytes of non-ASCII characters are all above 0x7E, so a byte test
    // covers the decoded characters too.
    if (c < 0x21 || c > 0x7E) return "the app passed a key with characters a header can't carry";
  }
  return std::string();
}

Connection::Connection(relay::Logger& log, const relay::Options& o)
    : key_(o.Key), tier_(o.Tier), dead_(keyProblem(o.Key)) {
  if (!dead_.empty()) {
    log.printf("not connected until restart: %s", dead_);
  } else {
    log.printf("tier %s", tier_);
  }
}

}  // namespace qm::app
