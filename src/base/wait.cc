#include "base/wait.h"

#include <algorithm>

#include "base/hand_over.h"

namespace qm {

void Waiter::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++generation_;
    notified_ = true;
  }
  cv_.notify_all();
}

bool Waiter::WakeIfIdle() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (notified_) return false;
    ++generation_;
    notified_ = true;
  }
  cv_.notify_all();
  return true;
}

uint64_t Waiter::Generation() {
  std::lock_guard<std::mutex> lock(mu_);
  notified_ = false;
  return generation_;
}

void Waiter::WaitPast(uint64_t seen) {
  std::unique_lock<std::mutex> lock(mu_);
  auto woken = [&] { return generation_ != seen; };
  if (std::optional<TimePoint> due = HandOver::DueAt()) {
    if (cv_.wait_until(lock, *due, woken)) return;
    // The duty runs without this waiter's lock: it may wake other waiters.
    lock.unlock();
    HandOver::RunIfDue();
    lock.lock();
  }
  cv_.wait(lock, woken);
}

void Waitable::Attach(Waiter* w) const {
  std::lock_guard<std::mutex> lock(list_mu_);
  waiters_.push_back(w);
}

void Waitable::Detach(Waiter* w) const {
  std::lock_guard<std::mutex> lock(list_mu_);
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

void Waitable::WakeWaiters() const {
  // Waking under list_mu_ keeps a waiter alive while it is woken: Detach
  // cannot return while this loop still holds a pointer to it.
  std::lock_guard<std::mutex> lock(list_mu_);
  for (Waiter* w : waiters_) w->Wake();
}

void Waitable::WakeOne() const {
  std::lock_guard<std::mutex> lock(list_mu_);
  for (Waiter* w : waiters_) {
    if (w->WakeIfIdle()) return;
  }
}

namespace {

template <class Cases>
size_t SelectIn(const Cases& cases) {
  // Fast path: something is ready already.
  size_t i = 0;
  for (const WaitCase& c : cases) {
    if (c.attempt()) return i;
    ++i;
  }
  Waiter waiter;
  for (const WaitCase& c : cases) c.source->Attach(&waiter);
  size_t fired = 0;
  for (;;) {
    uint64_t seen = waiter.Generation();
    bool done = false;
    i = 0;
    for (const WaitCase& c : cases) {
      if (c.attempt()) {
        fired = i;
        done = true;
        break;
      }
      ++i;
    }
    if (done) break;
    waiter.WaitPast(seen);
  }
  for (const WaitCase& c : cases) c.source->Detach(&waiter);
  return fired;
}

}  // namespace

size_t Select(std::initializer_list<WaitCase> cases) { return SelectIn(cases); }
size_t Select(const std::vector<WaitCase>& cases) { return SelectIn(cases); }

bool Signal::Fire() {
  bool was = fired_.exchange(true, std::memory_order_acq_rel);
  if (!was) WakeWaiters();
  return !was;
}

void Signal::Wait() const { Select({On(*this)}); }

}  // namespace qm
