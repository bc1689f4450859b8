// The trust checks: real directories and regular files, owned by the user,
// closed to writing by group and others, free of ACL entries that could
// open them, one link per file, and the same file before and after the open.
#include <fcntl.h>

#include <cerrno>

#include "endpoint/acl.h"
#include "endpoint/file.h"
#include "base/paths.h"

namespace qm::endpoint {
namespace {

constexpr uint32_t kGroupOrOtherWrite = 022;

constexpr char kNotRealDirectory[] = "a folder on the endpoint path is not a real directory";
constexpr char kNoOwner[] = "a folder on the endpoint path has no owner";
constexpr char kOtherUsersFolder[] = "a folder on the endpoint path belongs to another user";
constexpr char kFolderACL[] = "a folder on the endpoint path has an ACL";
constexpr char kFolderWritable[] = "a folder on the endpoint path is writable by others";
constexpr char kHomeGrants[] = "the home folder has an ACL that grants access";

}  // namespace

qm::Error File::checkChain(const std::vector<std::string>& folders) const {
  const std::string home = cleanPath(home_);
  for (const std::string& given : folders) {
    // Cleaned first: a trailing "/" or "/." would make the status follow a
    // link in the last piece, so every spelling must come to the same name.
    const std::string folder = cleanPath(given);
    Result<platform::FileStatus> st = platform::LstatPath(folder);
    if (!st.ok()) {
      if (platform::ErrorCode(st.error()) == ENOENT) return Refuse(kMissing, folder, "");
      return Refuse(kUnreachable, folder, "", st.error());
    }
    // The home folder is named by the user's own setting; it may be open
    // to others as long as no ACL grants access.
    bool strict = folder != home;
    if (qm::Error err = checkDir(folder, *st, strict)) return err;
  }
  return qm::Error();
}

qm::Error File::checkDir(const std::string& path, const platform::FileStatus& st, bool strict) const {
  if (!st.IsDir() || st.IsLink()) return Refuse(kDenied, path, kNotRealDirectory);
  if (!st.has_owner) return Refuse(kDenied, path, kNoOwner);
  if (st.uid != uid_(path)) return Refuse(kDenied, path, kOtherUsersFolder);
  Result<ACLSummary> acl = pathACL(path);
  if (!acl.ok()) return Refuse(kUnreachable, path, "", acl.error());
  if (strict) {
    // A default ACL opens what is made in the folder later.
    if (acl->entries > 0 || acl->default_entries > 0) return Refuse(kDenied, path, kFolderACL);
    if (st.Permissions() & kGroupOrOtherWrite) return Refuse(kDenied, path, kFolderWritable);
    return qm::Error();
  }
  if (acl->grants > 0) return Refuse(kDenied, path, kHomeGrants);
  return qm::Error();
}

Result<platform::UniqueFd> File::openChecked(const std::string& folder, const std::string& name,
                                             const std::string& subject) const {
  return openCheckedWith(folder, name, subject, nullptr);
}

Result<platform::UniqueFd> File::openCheckedWith(const std::string& folder, const std::string& name,
                                                 const std::string& subject,
                                                 const std::function<void()>& before_open) const {
  const std::string full = joinPath(folder, name);
  auto deny = [&](const char* rule) { return Refuse(kDenied, full, subject + rule); };

  Result<std::unique_ptr<platform::Folder>> dir = platform::OpenFolder(folder);
  if (!dir.ok()) return Refuse(kUnreachable, folder, "", dir.error());

  Result<platform::FileStatus> before = (*dir)->Status(name);
  if (!before.ok()) {
    if (platform::ErrorCode(before.error()) == ENOENT) return Refuse(kMissing, full, "");
    return Refuse(kUnreachable, full, "", before.error());
  }
  if (!before->IsRegular()) return deny(" is not a regular file");

  if (before_open) before_open();
  // Non-blocking, so a pipe or device put there in the meantime cannot
  // make the open hang; no final link is followed.
  Result<platform::UniqueFd> fd = (*dir)->Open(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd.ok()) return Refuse(kUnreachable, full, "", fd.error());

  Result<platform::FileStatus> after = platform::StatusOfFd(fd->get());
  if (!after.ok()) return Refuse(kUnreachable, full, "", after.error());
  if (!after->has_owner || !after->IsRegular() || !platform::SameFile(*before, *after)) {
    return deny(" is not a regular file");
  }
  if (after->uid != uid_(full)) return deny(" belongs to another user");
  if (after->Permissions() & kGroupOrOtherWrite) return deny(" is writable by others");
  // Both statuses must show one link: a second link made before the status
  // and removed after the open would otherwise pass unseen.
  if (before->nlink != 1 || after->nlink != 1) return deny(" has more than one link");
  Result<ACLSummary> acl = fileACL(fd->get());
  if (!acl.ok()) return Refuse(kUnreachable, full, "", acl.error());
  if (acl->entries > 0) return deny(" has an ACL");
  return fd;
}

}  // namespace qm::endpoint
