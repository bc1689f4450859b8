// A mutex and its scoped lock that clang's thread-safety analysis knows
// (base/thread_annotations.h): members GUARDED_BY a qm::Mutex are checked.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace qm {

class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

  // Lets go of the lock until `cv` is notified (or wakes spuriously), then
  // holds it again: std::condition_variable::wait for a qm::Mutex.
  void Wait(std::condition_variable& cv) REQUIRES(this) {
    std::unique_lock<std::mutex> held(mu_, std::adopt_lock);
    cv.wait(held);
    held.release();  // still held, by the caller
  }

 private:
  std::mutex mu_;
};

// Holds `mu` from its construction to its destruction; Unlock and Lock
// let go of it for a while and take it again.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_->Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_->Lock();
    held_ = true;
  }

 private:
  Mutex* const mu_;
  bool held_ = true;
};

}  // namespace qm
