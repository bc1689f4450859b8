// The app's endpoint file: where it lies, the trust checks on the way to
// it, reading its port, and the check that this program runs from where it
// is installed. Every failure is an endpoint::Error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/platform/folder.h"
#include "endpoint/endpoint.h"
#include "endpoint/error.h"

namespace qm::endpoint {

// The text of a home folder that cannot be determined.
extern const qm::Error errHomeUnknown;  // "the home directory is unknown"

// The user id that must own a given folder or file.
using OwnerFunc = std::function<uint32_t(const std::string& path)>;

// Immutable after construction; every call starts from nothing, so calls
// from several tasks are independent.
class File : public Endpoint {
 public:
  // `home` as the environment states it (not cleaned); `home_err` set when
  // it is unknown. `name` is the endpoint file's name.
  File(std::string home, qm::Error home_err, std::string name, OwnerFunc uid);

  // The port the app announces, after every folder on the way and the file
  // pass the trust checks. Never consults `ctx`: callers bound the time.
  Result<int> Read(const Context& ctx) override;

  // The endpoint file's full path.
  std::string Path() const;
  // The app folder: home joined with ".quorbit".
  std::string quorbit() const;
  // The folder of the endpoint file.
  std::string endpointFolder() const;

  // Whether the program started as `started` and executing `executable`
  // (absolute) runs from where it should. A refusal is always "denied" with
  // a rule and no cause.
  qm::Error CheckExecutable(const std::string& started, const std::string& executable) const;
  // The check itself, with the usual reasons.
  qm::Error checkExecutable(const std::string& started, const std::string& executable) const;

  // Trust checks. checkChain examines each folder in order (the home folder
  // by the relaxed home rule) and stops at the first failure.
  qm::Error checkChain(const std::vector<std::string>& folders) const;
  // The folder rules for one folder whose status did not follow a final link.
  qm::Error checkDir(const std::string& path, const platform::FileStatus& st, bool strict) const;
  // Opens `name` inside `folder` read-only under the file rules; every rule
  // text starts with `subject`. The caller owns the descriptor.
  Result<platform::UniqueFd> openChecked(const std::string& folder, const std::string& name,
                                         const std::string& subject) const;
  // openChecked, running `before_open` between the status and the open, so
  // tests can swap the file there.
  Result<platform::UniqueFd> openCheckedWith(const std::string& folder, const std::string& name,
                                             const std::string& subject,
                                             const std::function<void()>& before_open) const;

 private:
  Result<int> readPort() const;

  const std::string home_;
  const qm::Error home_err_;
  const std::string name_;
  const OwnerFunc uid_;
};

// The reader for a namespace: "endpoint.json" for exactly "release",
// "endpoint-dev.json" for any other; home from HOME (absent or empty:
// unknown); every path must belong to the effective user. Never fails.
File Open(std::string_view ns);

// `path` with every symbolic link resolved, for a file that can be opened.
Result<std::string> finalPath(const std::string& path);

// Whether `folder` or any folder above it (lexically) is `target`.
bool passes(const std::string& folder, const platform::FileStatus& target);

}  // namespace qm::endpoint
