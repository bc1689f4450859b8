// Part files left in the files folder by a run that was killed in the middle
// of a download: Save removes its part file on every way out, but a killed
// process takes no way out, and its part file would stay for good.

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "filesfolder/dir.h"

namespace qm::files {

using platform::FileStatus;
using platform::UniqueFd;

namespace {

constexpr std::string_view kPartPrefix = ".quorbit-mcp-";
constexpr std::string_view kPartSuffix = ".part";
constexpr size_t kPartDigits = 32;

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The names in the folder of the handle that have the part form. The
// folder is read through a descriptor opened by the handle, never by path.
Result<std::vector<std::string>> partNames(const platform::Folder& root) {
  Result<UniqueFd> listing = root.Open(".", O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!listing.ok()) return listing.error();
  DIR* d = ::fdopendir(listing->get());
  if (d == nullptr) return platform::Errno("fdopendir", errno);
  listing->release();  // the DIR stream owns it now
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (PartFileName(e->d_name)) names.emplace_back(e->d_name);
  }
  int code = errno;
  ::closedir(d);
  if (code != 0) return platform::Errno("readdir", code);
  return names;
}

}  // namespace

std::string PartName(std::string_view hex32) {
  std::string name(kPartPrefix);
  name.append(hex32).append(kPartSuffix);
  return name;
}

bool PartFileName(std::string_view name) {
  if (name.size() != kPartPrefix.size() + kPartDigits + kPartSuffix.size()) return false;
  if (!name.starts_with(kPartPrefix) || !name.ends_with(kPartSuffix)) return false;
  std::string_view digits = name.substr(kPartPrefix.size(), kPartDigits);
  return std::all_of(digits.begin(), digits.end(), lowerHex);
}

Result<int> Dir::RemoveLeftParts(std::chrono::system_clock::time_point now, Duration transfer_limit) const {
  Result<std::vector<std::string>> names = partNames(*root_);
  if (!names.ok()) return names.error();
  // Times are whole seconds: a file counts as left only when its last
  // change lies a whole second before the cut-off, never on the edge.
  auto cutoff = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(transfer_limit + kLeftPartMargin);
  int64_t before = std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count();
  auto me = static_cast<uint32_t>(::geteuid());
  int removed = 0;
  for (const std::string& name : *names) {
    // The status of the name itself: a link is seen as a link, and a file
    // that is not regular (a folder, a pipe) is left as it is.
    Result<FileStatus> st = root_->Status(name);
    if (!st.ok() || !st->IsRegular() || !st->has_owner || st->uid != me) continue;
    if (std::max(st->mtime, st->ctime) >= before) continue;
    // Only who may write in the folder can put something else under the
    // name between the status and the removal, and could remove it too.
    // The removal takes the name only: a download published from the part
    // file (a run killed between the link and the clean-up) keeps its own.
    if (!root_->Remove(name)) ++removed;
  }
  return removed;
}

}  // namespace qm::files
