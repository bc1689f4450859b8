// Start-up of the tasks, the stdout watch, flush, and the shutdown that ends
// every run within one deadline.
#include <algorithm>
#include <thread>

#include "relay/server.h"

namespace qm::relay {

void Server::watchStdout() {
  Duration period = o_.StdoutStall / 4;
  if (period <= Duration::zero()) period = std::chrono::milliseconds(1);
  int64_t stall = std::chrono::duration_cast<std::chrono::nanoseconds>(o_.StdoutStall).count();
  for (;;) {
    Timer tick(period);
    if (Select({On(tick.signal()), On(broken_), On(run_ctx_.done())}) != 0) return;
    int64_t started = progress_.load();
    if (started != 0 && elapsedNanos() - started + 1 >= stall) {
      breakStdout();
      return;
    }
  }
}

bool Server::flush(const Context& ctx) {
  Reply marker;
  marker.flushed = std::make_shared<Signal>();
  std::shared_ptr<Signal> flushed = marker.flushed;
  unwritten_.fetch_add(1);
  if (!out_.Push(marker, {&broken_, &ctx.done()})) {
    unwritten_.fetch_sub(1);
    return false;
  }
  return Select({On(*flushed), On(broken_), On(ctx.done())}) == 0;
}

int Server::drain(const Context& signal_ctx, const Context& shutdown) {
  Timer near(o_.ShutdownDeadline - o_.ShutdownDeadline / 5);
  bool near_checked = false;
  int status = 0;
  for (;;) {
    std::vector<WaitCase> cases = {On(broken_), On(signal_ctx.done()), On(shutdown.done()),
                                   accepted_.Zero()};
    if (!near_checked) cases.push_back(On(near.signal()));
    size_t event = Select(cases);
    if (event == 0) {
      status = 1;
    } else if (event == 1) {
      status = 0;
    } else if (event == 2) {
      log_->printf("shutdown: requests still running at the deadline");
      status = 1;
    } else if (event == 3) {
      status = flush(shutdown) ? 0 : 1;
    } else {
      near_checked = true;
      if (!handler_->closeTransfers()) continue;
      log_->printf("shutdown: a file transfer is still running near the deadline");
      status = 1;
    }
    break;
  }
  if (handler_->droppedCalls()) status = 1;
  return status;
}

int Server::serve(const Context& signal_ctx) {
  if (o_.onServer) o_.onServer(*this);

  handler_->start(*this);
  auto self = shared_from_this();
  std::thread([self] { self->writer(); }).detach();
  std::thread([self] { self->watchStdout(); }).detach();
  // Four workers and the reader; the reader may run a call itself and pass
  // the reading on, so any of the five can hold either role, and at most
  // four calls run at once.
  for (int i = 0; i < kWorkers; ++i) {
    workers_.Add(1);
    std::thread([self] { self->member(false); }).detach();
  }
  std::thread([self] { self->member(true); }).detach();

  size_t event = Select({On(broken_), On(signal_ctx.done()), On(input_ended_)});
  Context shutdown = Context::Background().WithTimeout(o_.ShutdownDeadline);
  int status;
  if (event == 0) {
    log_->printf("shutdown: stdout is closed or stalled");
    status = 1;
  } else if (event == 1) {
    log_->printf("shutdown: signal");
    status = 0;
  } else {
    status = drain(signal_ctx, shutdown);
  }

  auto stopped = std::make_shared<Signal>();
  std::thread([self, shutdown, stopped] {
    {
      // A call the reader keeps is counted in workers_ under mu (runKept).
      std::lock_guard<std::mutex> lock(self->mu);
      self->run_ctx_.Cancel();
    }
    if (Select({self->workers_.Zero(), On(shutdown.done())}) == 0) {
      self->handler_->stop(*self, shutdown);
    }
    stopped->Fire();
  }).detach();
  Select({On(*stopped), On(shutdown.done())});

  // What was still queued when the run was cancelled is dropped unsent and
  // unanswered, told once.
  while (std::optional<std::shared_ptr<Call>> c = queue_.TryPop()) {
    if (*c) abandon(*c);
  }
  if (int64_t dropped = abandoned_.load()) {
    log_->printf("shutdown: %d queued messages were dropped unsent", dropped);
  }

  // Lines queued at the deadline (its own shutdown line among them) still
  // get a moment to reach standard error; a stuck stream costs no more.
  log_->close(Context::Background().WithDeadline(
      std::max(*shutdown.Deadline(), Clock::now() + std::chrono::milliseconds(100))));
  shutdown.Cancel();
  run_ctx_.Cancel();
  return status;
}

}  // namespace qm::relay
