// The connection to the app: the key verdict, made once at start.
#pragma once

#include <string>
#include <string_view>

#include "relay/log.h"
#include "relay/options.h"

namespace qm::app {

// Why the key cannot be used, or empty when it can.
std::string keyProblem(std::string_view key);

class Connection {
 public:
  // Judges the key and logs "tier %s" or "not connected until restart: %s".
  Connection(relay::Logger& log, const relay::Options& o);

  // Non-empty when the key is unusable: the relay never connects in this run.
  const std::string& dead() const { return dead_; }
  const std::string& key() const { return key_; }
  const std::string& tier() const { return tier_; }

 private:
  const std::string key_;
  const std::string tier_;
  const std::string dead_;
};

}  // namespace qm::app
