/*
 * Swaps empty or zero settings for their defaults, so a zero duration means "use the default" and
 * not "no limit"; key, endpoint, HTTP client and progress clock stay as given.
 */
#include "app/settings.h"

namespace qm::app {

using namespace std::chrono_literals;

void Settings::defaults() {
  if (Tier.empty()) Tier = "full";
  if (RefreshAfter == Duration::zero()) RefreshAfter = 5s;
  if (ExchangeTimeout == Duration::zero()) ExchangeTimeout = 120s;
  if (ErrorBodyWait == Duration::zero()) ErrorBodyWait = 5s;
  if (ReadTimeout == Duration::zero()) ReadTimeout = 5s;
  if (TransferTimeout == Duration::zero()) TransferTimeout = 600s;
  if (FileGrace == Duration::zero()) FileGrace = 1s;
  if (!Now) Now = [] { return std::chrono::system_clock::now(); };
}

}  // namespace qm::app
