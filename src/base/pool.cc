#include "base/pool.h"

#include <condition_variable>
#include <deque>
#include <thread>

#include "base/loop.h"
#include "base/mutex.h"

namespace qm {
namespace {

class Pool {
 public:
  void Run(Lane lane, std::function<void()> fn) EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    (lane == Lane::disk ? disk_ : stream_).push_back(std::move(fn));
    if (idle_ > 0) {
      cv_.notify_one();
    } else if (threads_ < kPoolThreads) {
      ++threads_;
      std::thread([this] { Serve(); }).detach();
    }
  }

 private:
  // The next job this thread may take: stream work first, disk work while
  // fewer than kDiskThreads threads do disk work.
  bool Next(std::function<void()>* fn, bool* disk) REQUIRES(mu_) {
    if (!stream_.empty()) {
      *fn = std::move(stream_.front());
      stream_.pop_front();
      *disk = false;
      return true;
    }
    if (!disk_.empty() && onDisk_ < kDiskThreads) {
      *fn = std::move(disk_.front());
      disk_.pop_front();
      *disk = true;
      return true;
    }
    return false;
  }

  void Serve() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    for (;;) {
      std::function<void()> fn;
      bool disk = false;
      if (!Next(&fn, &disk)) {
        ++idle_;
        mu_.Wait(cv_);
        --idle_;
        continue;
      }
      if (disk) ++onDisk_;
      lock.Unlock();
      fn();
      fn = nullptr;
      lock.Lock();
      if (disk) {
        --onDisk_;
        // Disk work that waited for a disk place may go now.
        if (!disk_.empty() && idle_ > 0) cv_.notify_one();
      }
    }
  }

  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> disk_ GUARDED_BY(mu_);
  std::deque<std::function<void()>> stream_ GUARDED_BY(mu_);
  int threads_ GUARDED_BY(mu_) = 0;
  int idle_ GUARDED_BY(mu_) = 0;
  int onDisk_ GUARDED_BY(mu_) = 0;
};

// Never destroyed: a job may still run while the process exits.
Pool& Shared() {
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

void RunBlocking(Lane lane, std::function<void()> fn) { Shared().Run(lane, std::move(fn)); }

}  // namespace qm
