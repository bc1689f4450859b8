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
class BoundedQueue : public Waitable {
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
    WakeWaiters();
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
    WakeWaiters();
    return out;
  }

  // Waits for room; gives up (false, item untouched) when any stop fires or
  // the queue is closed.
  bool Push(T& item, std::initializer_list<const Signal*> stops) {
    bool pushed = false;
    std::vector<WaitCase> cases;
    cases.push_back({this, [&] {
                       pushed = TryPush(item);
                       return pushed || Closed();
                     }});
    for (const Signal* s : stops) cases.push_back(On(*s));
    Select(cases);
    return pushed;
  }

  // Waits for an item; nothing when a stop fires first, or when the queue is
  // closed and empty.
  std::optional<T> Pop(std::initializer_list<const Signal*> stops) {
    std::optional<T> out;
    std::vector<WaitCase> cases;
    cases.push_back({this, [&] {
                       out = TryPop();
                       return out.has_value() || Closed();
                     }});
    for (const Signal* s : stops) cases.push_back(On(*s));
    Select(cases);
    return out;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    WakeWaiters();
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
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace qm
