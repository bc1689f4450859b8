// A bounded FIFO queue that can be waited on together with signals and
// contexts. A put never blocks unless asked to, and every blocking call takes
// the signals that release it.
#pragma once

#include <cstddef>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/wait.h"

namespace qm {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // Puts `item` if there is room and the queue is open; on failure `item`
  // is left untouched.
  bool TryPush(T& item) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    readable_.One();
    return true;
  }
  bool TryPush(T&& item) { return TryPush(item); }

  std::optional<T> TryPop() {
    std::optional<T> out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    writable_.One();
    return out;
  }

  // Waits for room; gives up (false, item untouched) when any stop fires or
  // the queue is closed.
  bool Push(T& item, std::initializer_list<const Signal*> stops) {
    bool pushed = false;
    std::vector<WaitCase> cases;
    cases.push_back({&writable_, [&] {
                       pushed = TryPush(item);
                       return pushed || Closed();
                     }});
    for (const Signal* s : stops) cases.push_back(On(*s));
    Select(cases);
    // A wake meant for this waiter may have come after its last look: for
    // more room while it was already leaving with a slot, or for room it
    // then lost to a stop. Pass the room on while there is some.
    if (HasRoom()) writable_.One();
    return pushed;
  }

  // Waits for an item; nothing when a stop fires first, or when the queue is
  // closed and empty.
  std::optional<T> Pop(std::initializer_list<const Signal*> stops) {
    std::optional<T> out;
    std::vector<WaitCase> cases;
    cases.push_back({&readable_, [&] {
                       out = TryPop();
                       return out.has_value() || Closed();
                     }});
    for (const Signal* s : stops) cases.push_back(On(*s));
    Select(cases);
    // A wake meant for this waiter may have come after its last look: for
    // a further item while it was already leaving with one, or for an item
    // it then lost to a stop. Pass the items on while there are some.
    if (Size() > 0) readable_.One();
    return out;
  }

  // The case that fires once an item was taken into `out` (or the queue
  // is closed and empty), for a Select over more than the queue. Meant for
  // a queue with one consumer: a Select that returns on another case does
  // not pass the item on.
  WaitCase Taken(std::optional<T>& out) {
    return {&readable_, [this, &out] {
              out = TryPop();
              return out.has_value() || Closed();
            }};
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    readable_.All();
    writable_.All();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  // Poppers wait on one side and pushers on the other, and an item (or a
  // free slot) wakes a single waiter of the side it concerns, not all.
  struct Side : Waitable {
    void One() const { WakeOne(); }
    void All() const { WakeWaiters(); }
  };
  bool HasRoom() const {
    std::lock_guard<std::mutex> lock(mu_);
    return !closed_ && items_.size() < capacity_;
  }
  Side readable_;
  Side writable_;

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace qm
