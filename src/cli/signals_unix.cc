#include <asio/signal_set.hpp>

#include <csignal>

#include "cli/signals.h"

namespace qm::cli {

void ignoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

struct SignalNotifier::Set {
  explicit Set(asio::io_context& io) : signals(io, SIGINT, SIGTERM) {}
  asio::signal_set signals;
};

namespace {

void Await(std::weak_ptr<void> alive, asio::signal_set* signals, Context ctx) {
  signals->async_wait([alive, signals, ctx](const asio::error_code& ec, int) {
    if (ec || alive.expired()) return;  // stopped
    ctx.Cancel();
    // Later signals are taken too, and change nothing.
    Await(alive, signals, ctx);
  });
}

}  // namespace

SignalNotifier::SignalNotifier(Context ctx) : ctx_(std::move(ctx)), set_(std::make_shared<Set>(Loop::Here().io())) {
  Await(set_, &set_->signals, ctx_);
}

SignalNotifier::~SignalNotifier() {
  asio::error_code ec;
  set_->signals.cancel(ec);
  set_->signals.clear(ec);
}

}  // namespace qm::cli
