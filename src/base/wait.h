// Waiting on several things at once, as a task.
//
// A Waitable is anything whose state change can release a waiter: a one-shot
// Signal, a bounded queue, a context's done signal, a counter. Select waits
// until the first of several cases fires; each case pairs a Waitable with a
// non-blocking attempt (take an item, see a signal), and the attempts run on
// the waiting task's loop, so an attempt and the wake-up cannot race.
//
// Waitables may change state on any thread (a pool job ending, a test feeding
// input): a wake-up never runs the waiter there, it posts the waiter's look
// to the waiter's loop.
#pragma once

#include <asio/async_result.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/loop.h"
#include "base/mutex.h"

namespace qm {

class Waitable;

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Called by a Waitable it is attached to when its state changes, on the
  // thread that changed it and under the Waitable's own lock: it must only
  // note the wake-up and post whatever follows.
  virtual void Wake() = 0;
  // Wakes the waiter unless a wake-up of it is still on its way; true when
  // it woke it. Queues use it to wake one waiter that will look.
  virtual bool WakeIfIdle() {
    Wake();
    return true;
  }
  // `w` is being destroyed while this waiter is attached (only when a loop
  // is torn down with tasks still waiting): forget it.
  virtual void Gone(const Waitable* w) {}
};

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  void Attach(Waiter* w) const;
  void Detach(Waiter* w) const;

 protected:
  ~Waitable();
  // Call after every state change that could let a waiter proceed.
  void WakeWaiters() const;
  // Call after a change that lets exactly one waiter proceed (one item
  // added): wakes one waiter that is not already on its way.
  void WakeOne() const;

 private:
  mutable Mutex list_mu_;
  mutable std::vector<Waiter*> waiters_ GUARDED_BY(list_mu_);
};

struct WaitCase {
  const Waitable* source;
  std::function<bool()> attempt;  // non-blocking; true when the case fired
};

// Waits until one case's attempt succeeds and returns its index. Cases are
// tried in order, so when several are ready the first listed wins. Never
// suspends when a case is ready already.
Task<size_t> Select(std::vector<WaitCase> cases);
// The same for cases listed in place: Select(On(a), q.Taken(x)). (A braced
// list inside a co_await is what g++ 12 cannot compile.)
template <class... Cases>
Task<size_t> Select(WaitCase first, Cases... rest) {
  std::vector<WaitCase> cases;
  cases.reserve(1 + sizeof...(rest));
  cases.push_back(std::move(first));
  (cases.push_back(std::move(rest)), ...);
  return Select(std::move(cases));
}

// A one-shot signal: fires at most once and stays fired. Fire and Fired may
// be called from any thread.
class Signal : public Waitable {
 public:
  Signal() = default;
  // Returns true for the one call that fired it.
  bool Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  // Waits until it fires.
  Task<void> Wait() const;

 private:
  std::atomic<bool> fired_{false};
};

// The case that fires when `s` has fired.
inline WaitCase On(const Signal& s) {
  return {&s, [&s] { return s.Fired(); }};
}

// A counter that can be waited on until it reaches zero.
class WaitCounter : public Waitable {
 public:
  void Add(int64_t delta) {
    value_.fetch_add(delta, std::memory_order_acq_rel);
    WakeWaiters();
  }
  int64_t Value() const { return value_.load(std::memory_order_acquire); }
  // The case that fires while the counter is zero.
  WaitCase Zero() const {
    return {this, [this] { return Value() == 0; }};
  }
  // The case that fires once the counter is at least `n`.
  WaitCase AtLeast(int64_t n) const {
    return {this, [this, n] { return Value() >= n; }};
  }

 private:
  std::atomic<int64_t> value_{0};
};

// Runs `fn` on the loop of the thread that makes it, once `s` has fired,
// unless this watch is destroyed first. A watch made after the signal fired
// runs `fn` soon all the same.
class OnFire {
 public:
  OnFire(const Signal& s, std::function<void()> fn);
  ~OnFire();
  OnFire(const OnFire&) = delete;
  OnFire& operator=(const OnFire&) = delete;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

namespace detail {

// The completion of a Select, whatever the token made of it.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void Call(size_t fired) = 0;
};

template <class Handler>
class CompletionOf final : public Completion {
 public:
  explicit CompletionOf(Handler h) : h_(std::move(h)) {}
  void Call(size_t fired) override { std::move(h_)(fired); }

 private:
  Handler h_;
};

// Attaches a waiter for `cases` and completes `c` with the index of the
// first case that fires.
void StartSelect(std::vector<WaitCase> cases, std::unique_ptr<Completion> c);

template <class Token>
auto AsyncSelect(std::vector<WaitCase> cases, Token&& token) {
  return asio::async_initiate<Token, void(size_t)>(
      [](auto handler, std::vector<WaitCase> cs) {
        using H = std::decay_t<decltype(handler)>;
        StartSelect(std::move(cs), std::make_unique<CompletionOf<H>>(std::move(handler)));
      },
      token, std::move(cases));
}

}  // namespace detail

}  // namespace qm
