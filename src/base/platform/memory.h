// Memory for large buffers.
#pragma once

#include <cstddef>

namespace qm::platform {

// Asks the system to back the untouched pages of [data, data+size) with
// large pages where it can. On a virtual machine the first touch of each
// small page can cost more than copying into it, which dominates receiving
// and re-writing a reply of many MiB. Only a hint: nothing changes for the
// caller, and systems without such pages ignore it.
void AdviseLargeBuffer(void* data, size_t size);

// Backs the whole pages inside [data, data+size) with memory now, as a
// first write to each would, but writes nothing: the bytes stay as they
// are, so another thread may be filling the range meanwhile. False when
// the system has no such request; the pages are then backed at first touch.
bool PrefaultForWrite(void* data, size_t size);

}  // namespace qm::platform
