/*
 * Unlock clears the flag before waking one waiter to retry TryLock.
 */
#include "base/task_mutex.h"

namespace qm {

bool TaskMutex::TryLock() {
  if (held_) return false;
  held_ = true;
  return true;
}

void TaskMutex::Unlock() {
  held_ = false;
  released_.One();
}

}  // namespace qm
