// Start-up of the tasks, the stdout watch, flush, and the shutdown that ends
// every run within one deadline.
#include <algorithm>

#include "relay/server.h"

namespace qm::relay {

namespace {

// Runs `t` while holding `keep`, so that what the task works on outlives it.
template <class T>
Task<void> Holding(std::shared_ptr<T> keep, Task<void> t) {
  co_await std::move(t);
}

}  // namespace

Task<void> Server::watchStdout() {
  Duration period = o_.StdoutStall / 4;
  if (period <= Duration::zero()) period = std::chrono::milliseconds(1);
  int64_t stall = std::chrono::duration_cast<std::chrono::nanoseconds>(o_.StdoutStall).count();
  for (;;) {
    // Only a write on the pool can hang: with none under way the watch
    // sleeps, and an idle relay is never woken by it.
    size_t event = co_await Select(poolWrites_.AtLeast(1), On(broken_), On(run_ctx_.done()));
    if (event != 0) co_return;
    Timer tick(period);
    event = co_await Select(On(tick.signal()), On(broken_), On(run_ctx_.done()));
    if (event != 0) co_return;
    int64_t started = progress_->load();
    if (started != 0 && elapsedNanos() - started + 1 >= stall) {
      breakStdout();
      co_return;
    }
  }
}

Task<bool> Server::flush(Context ctx) {
  Reply marker;
  marker.flushed = std::make_shared<Signal>();
  std::shared_ptr<Signal> flushed = marker.flushed;
  bool put = co_await out_.Push(marker, broken_, ctx.done());
  if (!put) co_return false;
  size_t event = co_await Select(On(*flushed), On(broken_), On(ctx.done()));
  co_return event == 0;
}

Task<int> Server::drain(Context signal_ctx, Context shutdown) {
  Timer near(o_.ShutdownDeadline - o_.ShutdownDeadline / 5);
  bool near_checked = false;
  int status = 0;
  for (;;) {
    std::vector<WaitCase> cases = {On(broken_), On(signal_ctx.done()), On(shutdown.done()), accepted_.Zero()};
    if (!near_checked) cases.push_back(On(near.signal()));
    size_t event = co_await Select(std::move(cases));
    if (event == 0) {
      status = 1;
    } else if (event == 1) {
      status = 0;
    } else if (event == 2) {
      log_->printf("shutdown: requests still running at the deadline");
      status = 1;
    } else if (event == 3) {
      bool flushed = co_await flush(shutdown);
      status = flushed ? 0 : 1;
    } else {
      near_checked = true;
      if (!handler_->closeTransfers()) continue;
      log_->printf("shutdown: a file transfer is still running near the deadline");
      status = 1;
    }
    break;
  }
  if (handler_->droppedCalls()) status = 1;
  co_return status;
}

Task<void> Server::stopping(Context shutdown, std::shared_ptr<Signal> stopped) {
  run_ctx_.Cancel();
  size_t event = co_await Select(workers_.Zero(), On(shutdown.done()));
  if (event == 0) co_await handler_->stop(shutdown);
  stopped->Fire();
}

Task<int> Server::serve(Context signal_ctx) {
  if (o_.onServer) o_.onServer(*this);
  auto self = shared_from_this();
  Spawn(Holding(log_, log_->run()));
  if (o_.OutBroken) breakStdout();

  handler_->start(*this, *this);
  Spawn(Holding(self, writer()));
  Spawn(Holding(self, watchStdout()));
  for (int i = 0; i < kWorkers; ++i) {
    workers_.Add(1);
    Spawn(Holding(self, worker()));
  }
  Spawn(Holding(self, reader()));

  size_t event = co_await Select(On(broken_), On(signal_ctx.done()), On(input_ended_));
  Context shutdown = Context::Background().WithTimeout(o_.ShutdownDeadline);
  int status;
  if (event == 0) {
    log_->printf("shutdown: stdout is closed or stalled");
    status = 1;
  } else if (event == 1) {
    log_->printf("shutdown: signal");
    status = 0;
  } else {
    status = co_await drain(signal_ctx, shutdown);
  }

  auto stopped = std::make_shared<Signal>();
  Spawn(Holding(self, stopping(shutdown, stopped)));
  co_await Select(On(*stopped), On(shutdown.done()));

  // What was still queued when the run was cancelled is dropped unsent and
  // unanswered, told once.
  while (std::optional<std::shared_ptr<Call>> c = queue_.TryPop()) abandon(*c);
  if (abandoned_ > 0) log_->printf("shutdown: %d queued messages were dropped unsent", abandoned_);

  // Lines queued at the deadline (its own shutdown line among them) still
  // get a moment to reach standard error; a stuck stream costs no more.
  co_await log_->close(Context::Background().WithDeadline(
      std::max(*shutdown.Deadline(), Clock::now() + std::chrono::milliseconds(100))));
  shutdown.Cancel();
  run_ctx_.Cancel();
  co_return status;
}

}  // namespace qm::relay
