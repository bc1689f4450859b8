// Cancellation contexts: a tree of scopes that end by cancellation or by a
// deadline. Ending a context ends all contexts derived from it. Waiting on a
// context means waiting on its done signal, together with anything else
// (see Select). This is the one way work is told to stop: every wait that
// can last takes the done signal of the context it works under.
#pragma once

#include <memory>
#include <optional>

#include "base/error.h"
#include "base/timer.h"
#include "base/wait.h"

namespace qm {

// The cause of an ended context.
extern const Error errCanceled;          // "context canceled"
extern const Error errDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // A context that never ends on its own.
  static Context Background();

  // A child that ends with this context, or earlier when cancelled.
  Context WithCancel() const;
  // A child that also ends at `deadline` (or earlier, with its parent). Its
  // timer is kept by the loop of the calling thread, which must run one.
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(Duration d) const { return WithDeadline(Clock::now() + d); }

  // Ends this context and its descendants with errCanceled. Idempotent; a
  // context that has ended keeps its first cause. Callable from any thread.
  void Cancel() const;

  bool Done() const { return done().Fired(); }
  const Signal& done() const;
  // errCanceled or errDeadlineExceeded once ended; empty before.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;

  // Waits until the context ends.
  Task<void> Wait() const { return done().Wait(); }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace qm
