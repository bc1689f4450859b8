/*
 * Reads the app's port from the endpoint file under the home folder. Open works out the home and
 * the file name; each Read then checks the folders, opens the file, reads a bounded number of
 * bytes and parses them. The first step that fails ends the read with a refusal, and nothing is
 * kept for the next one.
 */
#include "endpoint/file.h"

#include "base/loop.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "endpoint/format.h"
#include "base/paths.h"

namespace qm::endpoint {

const qm::Error errHomeUnknown = Sentinel("the home directory is unknown");

File::File(std::string home, qm::Error home_err, std::string name, OwnerFunc uid)
    : home_(std::move(home)), home_err_(std::move(home_err)), name_(std::move(name)), uid_(std::move(uid)) {}

File Open(std::string_view ns) {
  const char* env = std::getenv("HOME");
  std::string home = env ? env : "";
  qm::Error home_err = home.empty() ? errHomeUnknown : qm::Error();
  std::string name = ns == "release" ? "endpoint.json" : "endpoint-dev.json";
  return File(std::move(home), std::move(home_err), std::move(name),
              [](const std::string&) { return static_cast<uint32_t>(::geteuid()); });
}

std::string File::quorbit() const { return joinPath(home_, ".quorbit"); }
std::string File::endpointFolder() const { return joinPath(quorbit(), "ai-connect"); }
std::string File::Path() const { return joinPath(endpointFolder(), name_); }

Result<int> File::Read(const Context&) {
  AssertMayBlock("a read of the endpoint file");
  return readPort();
}

Result<int> File::readPort() const {
  if (home_err_) return Refuse(kUnreachable, "", "", home_err_);
  if (qm::Error err = checkChain({home_, quorbit(), endpointFolder()})) return err;

  Result<platform::UniqueFd> fd = openChecked(endpointFolder(), name_, "the endpoint file");
  if (!fd.ok()) return fd.error();

  // One byte past the limit is enough to tell that the file is too large.
  std::string bytes(kMaxFileSize + 1, '\0');
  size_t got = 0;
  // read may return fewer bytes than asked for, so this goes on until the end of the file or a
  // full buffer.
  while (got < bytes.size()) {
    ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Refuse(kUnreachable, Path(), "", platform::Errno("read " + Path(), errno));
    }
    got += static_cast<size_t>(n);
  }
  // Drops the unused zero bytes, which would otherwise reach the parser as file content.
  bytes.resize(got);

  Result<int> port = parseFile(bytes);
  // The parser's message becomes the rule, so an invalid file is refused without a separate cause.
  if (!port.ok()) return Refuse(kInvalid, Path(), port.error().Text());
  return port;
}

}  // namespace qm::endpoint
