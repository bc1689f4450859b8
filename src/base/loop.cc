#include "base/loop.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <execinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qm {
namespace {

thread_local Loop* current = nullptr;

}  // namespace

TimerBook::Id TimerBook::Add(TimePoint when, std::function<void()> fn) {
  MutexLock lock(&mu_);
  Id id = ++last_;
  due_.emplace(std::make_pair(when, id), std::move(fn));
  when_.emplace(id, when);
  return id;
}

void TimerBook::Cancel(Id id) {
  MutexLock lock(&mu_);
  auto it = when_.find(id);
  if (it == when_.end()) return;
  due_.erase(std::make_pair(it->second, id));
  when_.erase(it);
}

std::optional<TimePoint> TimerBook::Next() {
  MutexLock lock(&mu_);
  if (due_.empty()) return std::nullopt;
  return due_.begin()->first.first;
}

void TimerBook::RunDue(TimePoint now) {
  for (;;) {
    std::function<void()> fn;
    {
      MutexLock lock(&mu_);
      if (due_.empty() || due_.begin()->first.first > now) return;
      auto first = due_.begin();
      fn = std::move(first->second);
      when_.erase(first->first.second);
      due_.erase(first);
    }
    // Without the lock: a timer may set or cancel others.
    fn();
  }
}

Loop::Loop() = default;

Loop::~Loop() {
  // A task dropped here may drop others as its frames unwind: take them
  // one at a time.
  closing_ = true;
  while (!pending_.empty()) {
    std::shared_ptr<PendingOp> op = std::move(pending_.front());
    pending_.pop_front();
    op->listed_ = false;
    op->Abandon();
  }
}

Loop* Loop::Current() { return current; }

Loop& Loop::Here() {
  if (!current) {
    std::fputs("quorbit-mcp: a task ran outside the event loop\n", stderr);
    std::abort();
  }
  return *current;
}

void Loop::Post(std::function<void()> fn) {
  asio::post(io_, std::move(fn));
  // The loop's own thread runs what it posts before it waits again; any
  // other thread must wake it, as it may be asleep in poll.
  if (!OnThread()) wakeup_.Signal();
}

void Loop::Spawn(Task<void> t) {
  asio::co_spawn(io_, std::move(t), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

Loop::WatchId Loop::Watch(int fd, short events, std::function<void(short revents)> fn) {
  WatchId id = ++lastWatch_;
  watches_.emplace(id, Watched{fd, events, std::move(fn)});
  return id;
}

void Loop::SetEvents(WatchId id, short events) {
  auto it = watches_.find(id);
  if (it != watches_.end()) it->second.events = events;
}

void Loop::Unwatch(WatchId id) { watches_.erase(id); }

void Loop::Keep(const std::shared_ptr<PendingOp>& op) {
  if (closing_ || op->listed_) return;
  pending_.push_back(op);
  op->at_ = std::prev(pending_.end());
  op->listed_ = true;
}

void Loop::Forget(PendingOp* op) {
  if (!op->listed_) return;
  op->listed_ = false;
  // The list may hold the last reference: release it after the erase.
  std::shared_ptr<PendingOp> keep = std::move(*op->at_);
  pending_.erase(op->at_);
}

void Loop::Turn() {
  polled_.clear();
  polledIds_.clear();
  if (wakeup_.ok()) {
    polled_.push_back(pollfd{wakeup_.fd(), POLLIN, 0});
    polledIds_.push_back(0);
  }
  for (const auto& [id, w] : watches_) {
    if (w.events == 0) continue;
    polled_.push_back(pollfd{w.fd, w.events, 0});
    polledIds_.push_back(id);
  }
  int timeout = -1;
  if (std::optional<TimePoint> next = timers_->Next()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
    timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, 24 * 3600 * 1000));
  }
  int n = ::poll(polled_.data(), static_cast<nfds_t>(polled_.size()), timeout);
  if (n > 0) {
    for (size_t i = 0; i < polled_.size(); ++i) {
      short revents = polled_[i].revents;
      if (revents == 0) continue;
      if (polledIds_[i] == 0) {
        wakeup_.Drain();
        continue;
      }
      // A watch may be gone or changed by one that ran before it.
      auto it = watches_.find(polledIds_[i]);
      if (it == watches_.end() || it->second.events == 0) continue;
      std::function<void(short)> fn = it->second.fn;
      fn(revents);
    }
  }
  timers_->RunDue(Clock::now());
}

void Loop::Drive(const bool& done) {
  Loop* outer = current;
  current = this;
  running_.store(std::this_thread::get_id(), std::memory_order_release);
  // Waiting tasks are not work Asio knows of: keep it from stopping while
  // every task waits.
  auto guard = asio::make_work_guard(io_);
  if (io_.stopped()) io_.restart();
  for (;;) {
    io_.poll();
    if (done) break;
    Turn();
  }
  running_.store(std::thread::id(), std::memory_order_release);
  current = outer;
}

void AssertMayBlock(const char* what) {
#ifdef QM_LOOP_CHECKS
  if (Loop* loop = Loop::Current(); loop && loop->OnThread()) {
    std::fprintf(stderr, "quorbit-mcp: %s would block the event loop's thread\n", what);
    void* frames[64];
    backtrace_symbols_fd(frames, backtrace(frames, 64), 2);
    std::abort();
  }
#else
  (void)what;
#endif
}

}  // namespace qm
