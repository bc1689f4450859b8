#include "base/timer.h"

#include <asio/steady_timer.hpp>

namespace qm {

struct Timer::State {
  explicit State(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  Signal fired;
};

Timer::Timer(TimePoint when) : s_(std::make_shared<State>(Loop::Here().io())) {
  s_->timer.expires_at(when);
  std::weak_ptr<State> weak = s_;
  s_->timer.async_wait([weak](const asio::error_code& ec) {
    if (ec) return;  // stopped
    if (std::shared_ptr<State> s = weak.lock()) s->fired.Fire();
  });
}

Timer::~Timer() { Stop(); }

const Signal& Timer::signal() const { return s_->fired; }

void Timer::Stop() { s_->timer.cancel(); }

Task<void> Sleep(Duration d) {
  Timer t(d);
  co_await t.signal().Wait();
}

}  // namespace qm
