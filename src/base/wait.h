// Waiting on several things at once.
//
// A Waitable is anything whose state change can release a waiter: a one-shot
// Signal, a bounded queue, a context's done signal. Select waits until the
// first of several cases fires; each case pairs a Waitable with a non-blocking
// attempt (take an item, see a signal), so the attempt and the wake-up cannot
// race with other waiters.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace qm {

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Called by every Waitable the waiter is attached to when its state
  // changes; a subclass may act on it directly (it must not block).
  virtual void Wake();
  // Wakes the waiter unless it was woken and has not looked again since;
  // true when it woke it.
  bool WakeIfIdle();
  // Reads the generation to wait past; the waiter counts as looking again.
  uint64_t Generation();
  // Blocks until Wake has been called since `seen` was read.
  void WaitPast(uint64_t seen);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t generation_ = 0;
  bool notified_ = false;
};

class Waitable {
 public:
  Waitable() = default;
  Waitable(const Waitable&) = delete;
  Waitable& operator=(const Waitable&) = delete;

  void Attach(Waiter* w) const;
  void Detach(Waiter* w) const;

 protected:
  ~Waitable() = default;
  // Call after every state change that could let a waiter proceed.
  void WakeWaiters() const;
  // Call after a change that lets exactly one waiter proceed (one item
  // added): wakes one waiter that is not already on its way.
  void WakeOne() const;

 private:
  mutable std::mutex list_mu_;
  mutable std::vector<Waiter*> waiters_;
};

struct WaitCase {
  const Waitable* source;
  std::function<bool()> attempt;  // non-blocking; true when the case fired
};

// Blocks until one case's attempt succeeds and returns its index. Cases are
// tried in order, so when several are ready the first listed wins.
size_t Select(std::initializer_list<WaitCase> cases);
size_t Select(const std::vector<WaitCase>& cases);

// A one-shot signal: fires at most once and stays fired.
class Signal : public Waitable {
 public:
  Signal() = default;
  // Returns true for the one call that fired it.
  bool Fire();
  bool Fired() const { return fired_.load(std::memory_order_acquire); }
  void Wait() const;

 private:
  std::atomic<bool> fired_{false};
};

// The case that fires when `s` has fired.
inline WaitCase On(const Signal& s) {
  return {&s, [&s] { return s.Fired(); }};
}

}  // namespace qm

namespace qm {

// A counter that can be waited on (until it reaches zero, or any condition
// on its value).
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

 private:
  std::atomic<int64_t> value_{0};
};

}  // namespace qm
