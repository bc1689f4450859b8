// Process signal set-up: a broken pipe becomes a failed write, and SIGINT or
// SIGTERM cancel a context.
#pragma once

#include <memory>

#include "base/context.h"

namespace qm::cli {

void ignoreBrokenPipe();

// Cancels the context it holds when SIGINT or SIGTERM arrives, until
// destroyed. The signals are taken by the loop of the thread that makes it:
// no thread waits for them.
class SignalNotifier {
 public:
  explicit SignalNotifier(Context ctx);
  ~SignalNotifier();
  SignalNotifier(const SignalNotifier&) = delete;
  SignalNotifier& operator=(const SignalNotifier&) = delete;
  const Context& context() const { return ctx_; }

 private:
  struct Set;
  Context ctx_;
  std::shared_ptr<Set> set_;
};

}  // namespace qm::cli
