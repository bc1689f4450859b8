#if defined(__APPLE__)

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/platform/acl.h"
#include "base/platform/folder.h"

// The two attribute calls, declared here with only what this file uses.
extern "C" int getattrlist(const char* path, void* attrs, void* buf, size_t size, unsigned int options);
extern "C" int fgetattrlist(int fd, void* attrs, void* buf, size_t size, unsigned int options);

namespace qm::platform {
namespace {

// The attribute request: which attribute groups to return.
struct AttributeRequest {
  uint16_t bitmap_count;
  uint16_t reserved;
  uint32_t common;
  uint32_t volume;
  uint32_t directory;
  uint32_t file;
  uint32_t fork;
};

constexpr uint16_t kBitmapCount = 5;
constexpr uint32_t kExtendedSecurity = 0x00400000;
constexpr unsigned int kNoFollow = 1;
constexpr size_t kBufferSize = 65536;

AttributeRequest Request() {
  AttributeRequest r{};
  r.bitmap_count = kBitmapCount;
  r.common = kExtendedSecurity;
  return r;
}

}  // namespace

Result<ACLSummary> PathACL(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Errno("getattrlist", EINVAL);
  AttributeRequest req = Request();
  std::vector<char> buf(kBufferSize, 0);
  if (::getattrlist(path.c_str(), &req, buf.data(), buf.size(), kNoFollow) != 0) {
    return Errno("getattrlist " + path, errno);
  }
  return ParseFilesec(std::string_view(buf.data(), buf.size()));
}

Result<ACLSummary> FileACL(int fd) {
  AttributeRequest req = Request();
  std::vector<char> buf(kBufferSize, 0);
  if (::fgetattrlist(fd, &req, buf.data(), buf.size(), 0) != 0) return Errno("fgetattrlist", errno);
  return ParseFilesec(std::string_view(buf.data(), buf.size()));
}

}  // namespace qm::platform

#endif  // __APPLE__
