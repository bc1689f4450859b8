// A listener on 127.0.0.1 run by another user: a child process that drops
// to `nobody`, accepts every connection and keeps every byte it receives.
// Only root can start one.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace qm::testing {

class ForeignListener {
 public:
  ForeignListener() = default;
  // Stops the child, if it still runs, and waits for it.
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // Starts the child and waits until it listens. Fails when this process
  // is not root or has no user `nobody` to become.
  Error Start();
  int port() const { return port_; }
  // The user the child runs as.
  uid_t uid() const { return uid_; }

  // What the child saw, once stopped.
  struct Received {
    int connections = 0;  // accepted, including those already closed by the other end
    std::string bytes;    // everything read from them, connection after connection
  };
  // Stops the child after it took in every connection still queued and
  // every byte still on its way, and returns what it received.
  Result<Received> Stop();

 private:
  pid_t pid_ = -1;
  int report_ = -1;  // the child's report: its port, then what it received
  int done_ = -1;    // closed to tell the child to finish
  int port_ = 0;
  uid_t uid_ = 0;
};

}  // namespace qm::testing
