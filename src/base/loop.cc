#include "base/loop.h"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

#include <cstdio>
#include <cstdlib>

#include <execinfo.h>

namespace qm {
namespace {

thread_local Loop* current = nullptr;

}  // namespace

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

void Loop::Post(std::function<void()> fn) { asio::post(io_, std::move(fn)); }

void Loop::Spawn(Task<void> t) {
  asio::co_spawn(io_, std::move(t), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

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

void Loop::Drive(const bool& done) {
  Loop* outer = current;
  current = this;
  running_.store(std::this_thread::get_id(), std::memory_order_release);
  // Waiting tasks are not work Asio knows of: keep it from returning while
  // the task waits for a signal alone.
  auto guard = asio::make_work_guard(io_);
  if (io_.stopped()) io_.restart();
  while (!done) io_.run_one();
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
