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

}  // namespace qm::platform
