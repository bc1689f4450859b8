// Where the app connection learns the app's current port.
#pragma once

#include "base/context.h"
#include "base/error.h"

namespace qm::endpoint {

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // The app's port (1..65535), or why it cannot be told now; as a rule an
  // endpoint::Error. The caller bounds the time; `ctx` may never end.
  virtual Result<int> Read(const Context& ctx) = 0;
};

}  // namespace qm::endpoint
