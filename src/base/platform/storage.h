// Calls on files and bytes whose best form differs between systems: the
// secure random source and flushing a file to stable storage.
#pragma once

#include <cstddef>

#include "base/error.h"

namespace qm::platform {

// Fills buf[0, size) from the system's cryptographically secure random
// source: arc4random_buf on macOS (which cannot fail), getrandom on Linux.
Error RandomBytes(void* buf, size_t size);

// Flushes the written contents of an open file to stable storage before
// returning. macOS's fsync leaves the data in the drive's cache, so there
// F_FULLFSYNC is asked first, and fsync serves where the file system does
// not support it (network and FAT volumes). Linux: fsync.
Error SyncToStorage(int fd);

}  // namespace qm::platform
