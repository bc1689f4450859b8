// What one exchange with the app uses: the key, the port and the tier.
#pragma once

#include <string>

namespace qm::app {

struct Snapshot {
  std::string key;
  int port = 0;
  std::string tier;  // the last segment of the MCP path
};

}  // namespace qm::app
