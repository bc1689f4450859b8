// The event loop every task of the relay runs on, and the task type.
//
// A task is a coroutine (`Task<T>`, Asio's awaitable) that runs on one loop
// thread and gives that thread up at every wait: a wait on a signal, a
// queue, a timer, a descriptor or a job of the blocking pool (base/pool.h).
// Everything a task touches between two waits is touched by no other
// thread, so the relay's state needs no locks; only the waitables
// themselves (base/wait.h) may be poked from other threads (a pool job that
// ends, a test feeding input).
//
// The loop is small and our own, in the manner of a poll loop: each turn it
// runs the tasks that are ready (Asio's io_context is the scheduler of the
// coroutines, nothing more), then waits in poll for the descriptors it
// watches, its earliest timer, or a wake-up from another thread. poll is
// level-triggered and asks nothing of a descriptor's flags, so standard
// input, which the parent shares, is watched as the parent handed it over;
// descriptors poll cannot watch are read on the pool instead. An idle loop
// sleeps in poll with no time-out: nothing wakes it but work.
//
// A loop that is destroyed destroys the tasks still waiting on it, so
// nothing a test leaves behind runs into the next one.
//
// Two forms that g++ 12 compiles wrongly must not be written (the script
// scripts/check-coroutines.py finds them, and `make test` runs it): a
// co_await in the condition of an if or while, unless it initializes a
// variable declared there; and a lambda expression or a braced initializer
// of a class among the temporaries of a co_await expression.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/platform/wakeup.h"

namespace qm {

template <class T = void>
using Task = asio::awaitable<T>;

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// Something that holds a waiting task and can drop it: the loop destroys
// what is left of these when it goes, before its io_context.
class PendingOp {
 public:
  virtual ~PendingOp() = default;
  // Lets go of the waiting task without resuming it.
  virtual void Abandon() = 0;

 private:
  friend class Loop;
  std::list<std::shared_ptr<PendingOp>>::iterator at_;
  bool listed_ = false;
};

// The loop's timers. Added on the loop's thread; cancelled from any thread
// (a context may end its life elsewhere), which is why it is shared and
// locked.
class TimerBook {
 public:
  using Id = uint64_t;
  // Runs `fn` on the loop's thread once `when` has come.
  Id Add(TimePoint when, std::function<void()> fn);
  // The timer no longer runs; harmless after it ran.
  void Cancel(Id id);

  std::optional<TimePoint> Next();
  // Runs every timer due by `now`, in the order they are due.
  void RunDue(TimePoint now);

 private:
  std::mutex mu_;
  std::map<std::pair<TimePoint, Id>, std::function<void()>> due_;
  std::unordered_map<Id, TimePoint> when_;
  Id last_ = 0;
};

class Loop {
 public:
  Loop();
  // Destroys every task still waiting. Call it on the thread that ran it,
  // or once no thread runs it.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // The loop that the calling thread is running, or null off a loop.
  static Loop* Current();
  // Current(), which must exist: for code that only runs in tasks.
  static Loop& Here();

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  const std::shared_ptr<TimerBook>& timers() { return timers_; }

  // Whether the calling thread is the one running this loop.
  bool OnThread() const { return running_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

  // Runs `fn` on the loop thread soon; callable from any thread. Posting to
  // a loop that is gone or never runs again drops `fn` unrun.
  void Post(std::function<void()> fn);

  // Starts `t` as a task of its own; it ends by itself.
  void Spawn(Task<void> t);

  // Watches `fd` for `events` (POLLIN, POLLOUT): `fn` runs on the loop with
  // what poll reported, on every turn while the descriptor is ready (the
  // watch is level-triggered), until SetEvents or Unwatch change it. A
  // descriptor poll cannot watch reports POLLNVAL. On the loop's thread
  // only.
  using WatchId = uint64_t;
  WatchId Watch(int fd, short events, std::function<void(short revents)> fn);
  void SetEvents(WatchId id, short events);
  void Unwatch(WatchId id);

  // Runs the loop on the calling thread until `t` has finished, and returns
  // what it returned. Other tasks go on waiting afterwards; they run again
  // on the next Run, or are destroyed with the loop.
  template <class T>
  T Run(Task<T> t) {
    std::optional<T> out;
    bool done = false;
    asio::co_spawn(io_, std::move(t), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(v));
      done = true;
    });
    Drive(done);
    return std::move(*out);
  }
  void Run(Task<void> t) {
    bool done = false;
    asio::co_spawn(io_, std::move(t), [&](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      done = true;
    });
    Drive(done);
  }

  // Keeps `op` until Forget, so that the loop can drop it when it goes.
  void Keep(const std::shared_ptr<PendingOp>& op);
  void Forget(PendingOp* op);

 private:
  struct Watched {
    int fd;
    short events;
    std::function<void(short)> fn;
  };
  void Drive(const bool& done);
  // One wait in poll, and what it brought.
  void Turn();

  std::atomic<std::thread::id> running_{};
  std::list<std::shared_ptr<PendingOp>> pending_;
  bool closing_ = false;
  std::shared_ptr<TimerBook> timers_ = std::make_shared<TimerBook>();
  platform::Wakeup wakeup_;
  std::map<WatchId, Watched> watches_;
  WatchId lastWatch_ = 0;
  std::vector<pollfd> polled_;
  std::vector<WatchId> polledIds_;
  // Last, so that it goes first: the tasks it still holds are destroyed
  // while the watches and timers they give back are still there.
  asio::io_context io_{1};
};

// Starts `t` as a task of its own on the calling thread's loop.
inline void Spawn(Task<void> t) { Loop::Here().Spawn(std::move(t)); }

// In test builds, fails at once when the calling thread is a loop's: for
// the places that may block (the pool's jobs, blocking reads and writes),
// so that a blocking call that slips onto the loop is a failing test and
// not a slow relay. Does nothing in release builds.
void AssertMayBlock(const char* what);

}  // namespace qm
