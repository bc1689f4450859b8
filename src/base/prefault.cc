#include "base/prefault.h"

#include <algorithm>
#include <system_error>

#include "base/platform/memory.h"

namespace qm {

Prefault::Backer Prefault::DefaultBacker() {
  return [](char* data, size_t n) { return platform::PrefaultForWrite(data, n); };
}

Prefault::Prefault(char* data, size_t size, size_t ahead, Backer backer)
    : data_(data), size_(size), ahead_(ahead), backer_(std::move(backer)) {
  // Only a help: without a thread to spare, the filling thread backs the
  // pages itself.
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
  }
}

Prefault::~Prefault() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Prefault::Filled(size_t n) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    filled_ = n;
    wake = waiting_ && n >= wakeAt_;
  }
  if (wake) wake_.notify_one();
}

void Prefault::Run() {
  for (size_t done = 0; done < size_;) {
    size_t limit, filled;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Woken once a whole step fits in the window, not for every piece
      // that arrives: a wake-up costs more than the step saves otherwise.
      size_t next = std::min(size_, done + kStep);
      wakeAt_ = next > ahead_ ? next - ahead_ : 0;
      waiting_ = true;
      wake_.wait(lock, [&] { return stop_ || filled_ >= wakeAt_; });
      waiting_ = false;
      if (stop_) return;
      filled = filled_;
      limit = std::min(size_, filled + ahead_);
    }
    // The filling thread backs what it reaches first itself; the work goes
    // on from there.
    done = std::max(done, filled);
    if (done >= limit) continue;
    size_t step = std::min(kStep, limit - done);
    if (!backer_(data_ + done, step)) return;
    done += step;
  }
}

}  // namespace qm
