/*
 * Keeps the armed duty in a thread-local pointer that the static calls look up, so they reach only
 * the calling thread's own.
 */
#include "base/hand_over.h"

#include <cassert>

namespace qm {

namespace {
thread_local HandOver* armed = nullptr;
}  // namespace

HandOver::HandOver(Duration after, std::function<bool()> duty)
    : due_(Clock::now() + after), duty_(std::move(duty)) {
  assert(armed == nullptr);
  armed = this;
}

HandOver::~HandOver() { armed = nullptr; }

void HandOver::run() {
  if (tried_) return;
  // Set before the call, so a duty that reaches a wait itself is not started again.
  tried_ = true;
  done_ = duty_();
}

std::optional<TimePoint> HandOver::DueAt() {
  if (armed == nullptr || armed->tried_) return std::nullopt;
  return armed->due_;
}

void HandOver::RunIfDue() {
  if (armed != nullptr && !armed->tried_ && Clock::now() >= armed->due_) armed->run();
}

void HandOver::Now() {
  if (armed != nullptr) armed->run();
}

}  // namespace qm
