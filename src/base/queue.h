// A bounded FIFO queue whose waits are tasks' waits, together with signals
// and contexts. A put never waits unless asked to, and every wait takes the
// signals that release it.
//
// A task waiting in Pop is a taker: an item put while one waits goes to it
// straight away and takes no place in the queue. So a queue of n places in
// front of k idle takers admits n + k items at once, as a queue in front of
// idle workers should.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/wait.h"

namespace qm {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Hands `item` to a waiting taker, else puts it if there is room and the
  // queue is open; on failure `item` is left untouched.
  bool TryPush(T& item) {
    std::shared_ptr<Taker> to;
    {
      MutexLock lock(&mu_);
      if (closed_) return false;
      if (!takers_.empty()) {
        to = std::move(takers_.front());
        takers_.pop_front();
        to->item.emplace(std::move(item));
      } else if (items_.size() < capacity_) {
        items_.push_back(std::move(item));
      } else {
        return false;
      }
    }
    if (to) {
      to->filled.Fire();
    } else {
      readable_.One();
    }
    return true;
  }
  bool TryPush(T&& item) { return TryPush(item); }

  std::optional<T> TryPop() {
    std::optional<T> out;
    {
      MutexLock lock(&mu_);
      if (items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    writable_.One();
    return out;
  }

  // Waits for room; gives up (false, item untouched) when any stop fires or
  // the queue is closed.
  template <class... Stops>
  Task<bool> Push(T& item, const Stops&... stops) {
    if (TryPush(item)) co_return true;
    bool pushed = false;
    std::vector<WaitCase> cases;
    cases.push_back({&writable_, [&] {
                       pushed = TryPush(item);
                       return pushed || Closed();
                     }});
    (cases.push_back(On(stops)), ...);
    co_await Select(std::move(cases));
    // A wake meant for this waiter may have come after its last look: for
    // more room while it was already leaving with a place, or for room it
    // then lost to a stop. Pass the room on while there is some.
    if (HasRoom()) writable_.One();
    co_return pushed;
  }

  // Waits for an item; nothing when a stop fires first, or when the queue is
  // closed and empty. An item handed over at the moment a stop fires is
  // still returned, never lost.
  template <class... Stops>
  Task<std::optional<T>> Pop(const Stops&... stops) {
    if (std::optional<T> got = TryPop()) co_return got;
    auto me = std::make_shared<Taker>();
    std::optional<T> now;
    bool closed = false;
    {
      MutexLock lock(&mu_);
      if (!items_.empty()) {
        now.emplace(std::move(items_.front()));
        items_.pop_front();
      } else if (closed_) {
        closed = true;
      } else {
        takers_.push_back(me);
      }
    }
    if (now) {
      writable_.One();
      co_return now;
    }
    if (closed) co_return std::nullopt;
    std::vector<WaitCase> cases;
    cases.push_back(On(me->filled));
    (cases.push_back(On(stops)), ...);
    co_await Select(std::move(cases));
    {
      MutexLock lock(&mu_);
      for (auto it = takers_.begin(); it != takers_.end(); ++it) {
        if (*it == me) {
          takers_.erase(it);
          break;
        }
      }
    }
    co_return std::move(me->item);
  }

  // The case that fires once an item was taken into `out` (or the queue is
  // closed and empty), for a Select over more than the queue. Meant for a
  // queue with one consumer.
  WaitCase Taken(std::optional<T>& out) {
    return {&readable_, [this, &out] {
              out = TryPop();
              return out.has_value() || Closed();
            }};
  }

  void Close() {
    std::deque<std::shared_ptr<Taker>> takers;
    {
      MutexLock lock(&mu_);
      closed_ = true;
      takers.swap(takers_);
    }
    for (auto& t : takers) t->filled.Fire();
    readable_.All();
    writable_.All();
  }

  bool Closed() const {
    MutexLock lock(&mu_);
    return closed_;
  }

  size_t Size() const {
    MutexLock lock(&mu_);
    return items_.size();
  }

  // Tasks waiting in Pop right now.
  size_t Takers() const {
    MutexLock lock(&mu_);
    return takers_.size();
  }

 private:
  struct Taker {
    std::optional<T> item;
    Signal filled;  // an item was handed over, or the queue closed
  };
  // Consumers in a Select wait on one side, pushers on the other, and an
  // item (or a free place) wakes a single waiter of the side it concerns.
  struct Side : Waitable {
    void One() const { WakeOne(); }
    void All() const { WakeWaiters(); }
  };
  bool HasRoom() const {
    MutexLock lock(&mu_);
    return !closed_ && items_.size() < capacity_;
  }
  Side readable_;
  Side writable_;

  const size_t capacity_;
  mutable Mutex mu_;
  std::deque<T> items_ GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Taker>> takers_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qm
