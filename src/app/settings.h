// What the app side needs to know: the key, the tier, where the port is
// found, and its time limits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "endpoint/endpoint.h"

namespace qm::app {

class HTTPClient;

struct Settings {
  std::string Key;
  std::string Tier;
  std::shared_ptr<endpoint::Endpoint> Endpoint;
  Duration RefreshAfter{};
  Duration ExchangeTimeout{};
  Duration ErrorBodyWait{};
  Duration ReadTimeout{};
  Duration TransferTimeout{};
  Duration FileGrace{};
  std::function<std::chrono::system_clock::time_point()> Now;
  // The client for every exchange with the app; the loopback-only one when
  // empty.
  std::shared_ptr<HTTPClient> httpClient;
  // The monotonic clock that paces the file tools' progress notifications;
  // the steady clock when empty.
  std::function<TimePoint()> progressClock;

  // Fills every zero field with its default; an httpClient that is set
  // stays.
  void defaults();
};

}  // namespace qm::app
