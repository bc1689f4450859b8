// The event loop every task of the relay runs on, and the task type.
//
// A task is a coroutine (`Task<T>`) that runs on one loop thread and gives
// that thread up at every wait: a wait on a signal, a queue, a timer, a
// descriptor or a job of the blocking pool (base/pool.h). Everything a task
// touches between two waits is touched by no other thread, so the relay's
// state needs no locks; only the waitables themselves (base/wait.h) may be
// poked from other threads (a pool job that ends, a test feeding input).
//
// The loop is Asio's io_context, driven by one thread: the thread that
// calls Run. A loop that is destroyed destroys the tasks still waiting on
// it, so nothing a test leaves behind runs into the next one.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace qm {

template <class T = void>
using Task = asio::awaitable<T>;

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

  // Whether the calling thread is the one running this loop.
  bool OnThread() const { return running_.load(std::memory_order_acquire) == std::this_thread::get_id(); }

  // Runs `fn` on the loop thread soon; callable from any thread. Posting to
  // a loop that is gone or never runs again drops `fn` unrun.
  void Post(std::function<void()> fn);

  // Starts `t` as a task of its own; it ends by itself.
  void Spawn(Task<void> t);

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
  void Drive(const bool& done);

  asio::io_context io_{1};
  std::atomic<std::thread::id> running_{};
  std::list<std::shared_ptr<PendingOp>> pending_;
  bool closing_ = false;
};

// Starts `t` as a task of its own on the calling thread's loop.
inline void Spawn(Task<void> t) { Loop::Here().Spawn(std::move(t)); }

// In test builds, fails at once when the calling thread is a loop's: for
// the places that may block (the pool's jobs, blocking reads and writes),
// so that a blocking call that slips onto the loop is a failing test and
// not a slow relay. Does nothing in release builds.
void AssertMayBlock(const char* what);

}  // namespace qm
