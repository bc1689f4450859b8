// Process signal set-up: a broken pipe becomes a failed write, and SIGINT or
// SIGTERM cancel a context.
#pragma once

#include "base/context.h"

namespace qm::cli {

void ignoreBrokenPipe();

// Cancels the context it holds when SIGINT or SIGTERM arrives, until stopped.
class SignalNotifier {
 public:
  explicit SignalNotifier(Context ctx);
  ~SignalNotifier();
  SignalNotifier(const SignalNotifier&) = delete;
  SignalNotifier& operator=(const SignalNotifier&) = delete;
  const Context& context() const { return ctx_; }

 private:
  Context ctx_;
};

}  // namespace qm::cli
