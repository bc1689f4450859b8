/*
 * Books a callback in the current loop's TimerBook that fires the timer's own Signal.
 */
#include "base/timer.h"

namespace qm {

Timer::Timer(TimePoint when) : fired_(std::make_shared<Signal>()) {
  const std::shared_ptr<TimerBook>& book = Loop::Here().timers();
  book_ = book;
  // Held weakly, so a callback that outlives the Timer finds nothing to fire.
  std::weak_ptr<Signal> weak = fired_;
  id_ = book->Add(when, [weak] {
    if (std::shared_ptr<Signal> s = weak.lock()) s->Fire();
  });
}

Timer::~Timer() { Stop(); }

void Timer::Stop() {
  if (std::shared_ptr<TimerBook> book = book_.lock()) book->Cancel(id_);
}

Task<void> Sleep(Duration d) {
  Timer t(d);
  co_await t.signal().Wait();
}

}  // namespace qm
