// The small, fixed pool of threads for work that blocks by nature: reading
// and writing files, flushing them, reading the endpoint file, a write to a
// standard stream that may not fit its pipe. A task hands such work over
// and waits for its end together with whatever else may release it; the
// work itself is never interrupted, and a task that stops waiting leaves it
// to finish on its own, its result unread.
//
// The pool makes threads only as work needs them, up to kPoolThreads, and
// keeps them. Disk work may hold at most kDiskThreads of them at once, so a
// folder that hangs can never take the threads that the standard streams
// and the endpoint need.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/wait.h"

namespace qm {

constexpr int kPoolThreads = 3;
constexpr int kDiskThreads = 2;

enum class Lane { disk, stream };

// Runs `fn` on a pool thread; `done` fires once it returned (from that
// thread). `fn` must not touch anything a task may touch meanwhile.
void RunBlocking(Lane lane, std::function<void()> fn);

// A piece of blocking work and its result.
template <class T>
class Job {
 public:
  // Starts `fn` on the pool.
  template <class F>
  static std::shared_ptr<Job> Start(Lane lane, F fn) {
    auto job = std::make_shared<Job>();
    RunBlocking(lane, [job, fn = std::move(fn)]() mutable {
      job->result_.emplace(fn());
      job->done_.Fire();
    });
    return job;
  }

  // Fires once the result is in.
  const Signal& done() const { return done_; }
  // The result; only once done() fired.
  T& result() { return *result_; }

 private:
  std::optional<T> result_;
  Signal done_;
};

// Runs `fn` on the pool and waits for its result. For work that must finish
// and cannot hang for long (a read of a file just opened); work that may
// hang is started as a Job and waited for with a way out.
template <class F>
Task<std::invoke_result_t<F>> Blocking(Lane lane, F fn) {
  using T = std::invoke_result_t<F>;
  auto job = Job<T>::Start(lane, std::move(fn));
  co_await job->done().Wait();
  co_return std::move(job->result());
}

}  // namespace qm
