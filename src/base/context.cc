/*
 * Keeps a tree of scopes in which an end, by cancel or by timer, spreads downwards through
 * State::End. A child holds its parent strongly and is held weakly in return, so ancestors stay
 * alive without a cycle.
 */
#include "base/context.h"

#include <map>
#include <vector>

#include "base/mutex.h"

namespace qm {

const Error errCanceled = Sentinel("context canceled");
const Error errDeadlineExceeded = Sentinel("context deadline exceeded");

struct Context::State : std::enable_shared_from_this<State> {
  Signal done;
  Mutex mu;
  Error err GUARDED_BY(mu);
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;
  uint64_t id_in_parent = 0;
  uint64_t next_child GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::weak_ptr<State>> children GUARDED_BY(mu);
  // The deadline's timer, cancelled when the context goes: a context
  // nobody holds any more has no deadline left to keep.
  std::weak_ptr<TimerBook> book;
  TimerBook::Id timer = 0;

  ~State() {
    if (timer == 0) return;
    if (std::shared_ptr<TimerBook> b = book.lock()) b->Cancel(timer);
  }

  void End(const Error& cause) {
    std::map<uint64_t, std::weak_ptr<State>> kids;
    {
      MutexLock lock(&mu);
      if (err) return;
      err = cause;
      // Taking the list out lets the children end with this mutex free; each of them locks it
      // again to erase itself.
      kids.swap(children);
    }
    // Fired after the cause is stored, so a woken waiter finds Err() set.
    done.Fire();
    for (auto& [id, weak] : kids) {
      if (auto kid = weak.lock()) kid->End(cause);
    }
    if (parent) {
      MutexLock lock(&parent->mu);
      parent->children.erase(id_in_parent);
    }
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto kid = std::make_shared<State>();
  kid->parent = s_;
  kid->deadline = s_->deadline;
  Error parent_err;
  {
    // Checking the cause and registering under one lock leaves no gap: a concurrent End either
    // finds the child in the list or has already left its cause here.
    MutexLock lock(&s_->mu);
    parent_err = s_->err;
    if (!parent_err) {
      kid->id_in_parent = ++s_->next_child;
      s_->children.emplace(kid->id_in_parent, kid);
    }
  }
  if (parent_err) kid->End(parent_err);
  return Context(kid);
}

Context Context::WithDeadline(TimePoint deadline) const {
  Context kid = WithCancel();
  auto& s = kid.s_;
  // If the parent is due in 20 ms, a request for 1 h returns here without a timer, and the
  // parent's end reaches the child.
  if (s->deadline && *s->deadline <= deadline) return kid;
  s->deadline = deadline;
  if (Clock::now() >= deadline) {
    s->End(errDeadlineExceeded);
    return kid;
  }
  const std::shared_ptr<TimerBook>& book = Loop::Here().timers();
  std::weak_ptr<State> weak = s;
  s->book = book;
  s->timer = book->Add(deadline, [weak] {
    if (std::shared_ptr<State> st = weak.lock()) st->End(errDeadlineExceeded);
  });
  return kid;
}

void Context::Cancel() const { s_->End(errCanceled); }

const Signal& Context::done() const { return s_->done; }

Error Context::Err() const {
  MutexLock lock(&s_->mu);
  return s_->err;
}

std::optional<TimePoint> Context::Deadline() const { return s_->deadline; }

}  // namespace qm
