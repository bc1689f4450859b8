// Backing a large buffer with memory ahead of the thread that fills it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace qm {

// While one thread fills a buffer front to back, another backs its pages
// with memory ahead of it (platform::PrefaultForWrite), so that the filling
// thread does not stop at each fresh page: on a virtual machine the first
// touch of a page can cost more than copying into it. At most `ahead`
// bytes past what is filled are backed, so a length that was announced and
// never sent costs no memory beyond that.
class Prefault {
 public:
  // Backs whole pages of [data, data+n) with memory, writing nothing; false
  // when the system cannot, which ends the work.
  using Backer = std::function<bool(char* data, size_t n)>;

  Prefault(char* data, size_t size, size_t ahead, Backer backer = DefaultBacker());
  // Returns once the other thread no longer touches the buffer: after the
  // step it is in, at most `kStep` bytes.
  ~Prefault();
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;

  // The first `n` bytes are filled.
  void Filled(size_t n);

  static constexpr size_t kStep = 2 * 1024 * 1024;
  static Backer DefaultBacker();

 private:
  void Run();

  char* const data_;
  const size_t size_;
  const size_t ahead_;
  const Backer backer_;
  std::mutex mu_;
  std::condition_variable wake_;
  size_t filled_ = 0;    // guarded by mu_
  size_t wakeAt_ = 0;     // guarded by mu_: the fill the waiting thread needs
  bool waiting_ = false;  // guarded by mu_
  bool stop_ = false;     // guarded by mu_
  std::thread thread_;
};

}  // namespace qm
