// The request handler the relay uses until it speaks to the app over HTTP:
// no app can be reached, so every request is answered as unreachable (or
// not connected) and notifications have nowhere to go.
#pragma once

#include "relay/server.h"

namespace qm::app {

class NoAppHandler : public relay::Handler {
 public:
  std::optional<relay::Reply> handle(relay::Server& s, const std::shared_ptr<relay::Call>& c) override;
  void forwardQuiet(relay::Server&, const std::shared_ptr<relay::Call>&) override {}
};

}  // namespace qm::app
