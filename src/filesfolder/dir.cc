/*
 * Opens the folder where files are kept and compares it with the app's own folders, so that
 * neither holds the other. Open takes a given path, looks for an overlap before it creates
 * anything, then creates, resolves and opens the folder and checks again on what was opened. Temp
 * makes a new private folder and hands it to open, which examines it through a descriptor before
 * building the Dir. Two kinds of walk look for an overlap: within climbs the names of a path,
 * climbsTo follows ".." from an open folder, and both compare by file identity, not by spelling.
 */
#include "filesfolder/dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "filesfolder/name.h"
#include "filesfolder/paths.h"

namespace qm::files {

using platform::Errno;
using platform::ErrorCode;
using platform::FileStatus;
using platform::UniqueFd;

Error Refuse(std::string text) { return Error(std::make_shared<Refusal>(std::move(text))); }

// The Dir owns the folder; `link` keeps only a raw pointer to it, so a copy of `link` must not be
// called after the Dir is gone.
Dir::Dir(std::string path, bool temp, std::unique_ptr<platform::Folder> root, FileStatus info)
    : path_(std::move(path)), temp_(temp), root_(std::move(root)), info_(info) {
  const platform::Folder* folder = root_.get();
  link = [folder](const std::string& old_name, const std::string& new_name) {
    return folder->Link(old_name, new_name);
  };
}

// An error from closing is lost here; call Close first to see it.
Dir::~Dir() { (void)Close(); }

Error Dir::Close() { return root_->Close(); }

// False once the path is gone or names another folder than the one opened, for example after a
// rename.
bool Dir::Located() const {
  Result<FileStatus> st = platform::StatPath(path_);
  return st.ok() && st->IsDir() && platform::SameFile(*st, info_);
}

namespace {

// Creates `p` and every missing folder above it with mode 0700.
Error makeAll(const std::string& p) {
  Result<FileStatus> st = platform::StatPath(p);
  if (st.ok()) {
    if (st->IsDir()) return Error();
    return Errno("mkdir " + p, ENOTDIR);
  }
  std::string parent = parentOf(p);
  if (parent != p) {
    if (Error e = makeAll(parent)) return e;
  }
  if (::mkdir(p.c_str(), 0700) != 0) {
    // Saved because the status call below may overwrite errno.
    int code = errno;
    // Someone else may have made the folder in the meantime, which is fine; a link in its place is
    // not, hence lstat.
    Result<FileStatus> again = platform::LstatPath(p);
    if (again.ok() && again->IsDir()) return Error();
    return Errno("mkdir " + p, code);
  }
  return Error();
}

// The names of an absolute, clean path, root first.
std::vector<std::string> pieces(const std::string& p) {
  std::vector<std::string> out;
  // Starts past the leading slash: "/a/b" gives "a" and "b", and "/" gives nothing.
  size_t i = 1;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Opens the folder at `path`, following links, only to walk from it.
Result<UniqueFd> openSearch(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Errno("open", EINVAL);
  for (;;) {
    int fd = ::open(path.c_str(), platform::SearchFlags());
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return Errno("open " + path, errno);
  }
}

// Whether walking up physically from the folder open as `start` (borrowed)
// reaches `target`.
Result<bool> climbsTo(int start, const FileStatus& target) {
  // The start folder itself is not compared with the target, so callers test it first with within.
  Result<FileStatus> prev = platform::StatusOfFd(start);
  if (!prev.ok()) return prev.error();
  UniqueFd cur;
  for (;;) {
    // Search permission is all a folder on the way may grant.
    int up = ::openat(cur.valid() ? cur.get() : start, "..", platform::SearchFlags());
    if (up < 0) {
      if (errno == EINTR) continue;
      return Errno("open ..", errno);
    }
    cur.reset(up);
    Result<FileStatus> st = platform::StatusOfFd(up);
    if (!st.ok()) return st.error();
    if (platform::SameFile(*st, target)) return true;
    // At the root ".." is the root itself, which ends the walk. The target test comes first, so a
    // target of "/" is still found.
    if (platform::SameFile(*st, *prev)) return false;
    prev = st;
  }
}

}  // namespace

Result<std::shared_ptr<Dir>> Open(const std::string& path, const std::vector<std::string>& app_folders) {
  if (path.empty() || path[0] != '/') {
    return Error::New(Format("the files folder must be an absolute path: %s", path));
  }
  // Dropping ".." by text, as cleaning a path does, could name another folder when a link comes
  // before it.
  if (hasDotDotPiece(path)) {
    return Error::New(Format("the files folder must be an absolute path without \"..\": %s", path));
  }
  std::string clean = cleanPath(path);
  // A check that can't be completed refuses the folder just as an overlap does.
  auto apart = [&](const std::string& app, Result<bool> overlapping) -> Error {
    if (!overlapping.ok()) {
      return Error::Context(Format("the files folder can't be checked against Quorbit's own folder %s", app),
                            overlapping.error());
    }
    if (*overlapping) {
      return Error::New(Format("the files folder must be apart from Quorbit's own folder %s: %s", app, clean));
    }
    return Error();
  };
  Result<FileStatus> st = platform::StatPath(clean);
  if (!st.ok() && ErrorCode(st.error()) == ENOENT) {
    // Decided before anything is made: a refused start leaves the disk as
    // it found it.
    for (const std::string& app : app_folders) {
      if (Error e = apart(app, wouldOverlap(clean, app))) return e;
    }
    if (Error e = makeAll(parentOf(clean))) return Error::Context("the files folder can't be created", e);
    // EEXIST means someone made it since the status above; the steps below work on whatever is
    // there.
    if (::mkdir(clean.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::Context("the files folder can't be created", Errno("mkdir " + clean, errno));
    }
  }
  Result<std::string> resolved = resolveLinks(clean);
  if (!resolved.ok()) return Error::Context("the files folder can't be opened", resolved.error());
  Result<std::unique_ptr<platform::Folder>> root = platform::OpenFolder(*resolved);
  if (!root.ok()) {
    return Error::Context("the files folder can't be opened (it must be a directory)", root.error());
  }
  Result<FileStatus> info = (*root)->StatusSelf();
  if (!info.ok()) return Error::Context("the files folder can't be read", info.error());
  auto dir = std::make_shared<Dir>(*resolved, false, std::move(*root), *info);
  // Needed even after wouldOverlap: a folder that already existed skipped that test, and a new one
  // can now be checked as it was opened.
  for (const std::string& app : app_folders) {
    if (Error e = apart(app, dir->overlaps(app))) return e;
  }
  return dir;
}

// A taken name leads to another random one, ten tries at most; other mkdir errors end it at once.
Result<std::shared_ptr<Dir>> Temp() {
  for (int attempt = 0; attempt < 10; ++attempt) {
    Result<std::string> hex = randomHex(8);
    if (!hex.ok()) return hex.error();
    const char* env = std::getenv("TMPDIR");
    std::string base = env && *env ? env : "/tmp";
    std::string candidate = joinPath(base, "quorbit-mcp-files-" + *hex);
    if (::mkdir(candidate.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return Error::Context("no temporary files folder", Errno("mkdir " + candidate, errno));
    }
    Result<std::string> resolved = resolveLinks(candidate);
    return open(resolved.ok() ? *resolved : candidate, true);
  }
  return Error::New("no temporary files folder: no free name");
}

Result<UniqueFd> openFolder(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Errno("open", EINVAL);
  for (;;) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return Errno("open " + path, errno);
  }
}

// The checks use the first descriptor, while the Folder is opened by path afterwards. The identity
// comparison at the end ties the two together: it fails if the path was swapped in between.
Result<std::shared_ptr<Dir>> open(const std::string& path, bool temp) {
  const std::string not_real = Format("the files folder is not a real directory (a link is not accepted): %s", path);
  Result<UniqueFd> opened = openFolder(path);
  if (!opened.ok()) {
    Result<FileStatus> st = platform::LstatPath(path);
    if (st.ok() && !st->IsDir()) return Error::New(not_real);
    return Error::Context("the files folder can't be opened", opened.error());
  }
  Result<FileStatus> st = platform::StatusOfFd(opened->get());
  if (!st.ok()) return Error::Context("the files folder can't be read", st.error());
  if (!st->IsDir()) return Error::New(not_real);
  if (Error e = checkFolder(opened->get(), *st, path)) return e;
  Result<std::unique_ptr<platform::Folder>> root = platform::OpenFolder(path);
  if (!root.ok()) return Error::Context("the files folder can't be opened", root.error());
  Result<FileStatus> info = (*root)->StatusSelf();
  if (!info.ok() || !platform::SameFile(*info, *st)) {
    return Error::New(Format("the files folder changed while it was being opened: %s", path));
  }
  return std::make_shared<Dir>(path, temp, std::move(*root), *info);
}

// checkFolder reads ACLs through this pointer, so a replacement affects its later calls.
AclReader aclReader = &platform::FileACL;

Error checkFolder(int fd, const FileStatus& st, const std::string& path) {
  if (!st.has_owner) return Error::New(Format("the files folder has no owner: %s", path));
  if (st.uid != static_cast<uint32_t>(::geteuid())) {
    return Error::New(Format("the files folder belongs to another user: %s", path));
  }
  // 0775 & 022 is 020 and is refused; 0755 & 022 is 0 and goes on.
  if (st.mode & 022) return Error::New(Format("the files folder is writable by other users (chmod go-w): %s", path));
  Result<AclSummary> acl = aclReader(fd);
  if (!acl.ok()) return Error::Context("the files folder's access list can't be read", acl.error());
  // A granting default entry would open every file saved here later.
  if (acl->grants > 0 || acl->default_grants > 0) {
    return Error::New(Format("the files folder has an access list (ACL) that grants access: %s", path));
  }
  return Error();
}

// Overlap counts in both directions. The first two tests ask whether the app folder is or lies in
// this one, by its given path and with links resolved; the last two ask whether this one is or
// lies in the app folder, by path and by climbing from the open folder.
Result<bool> Dir::overlaps(const std::string& app_folder) const {
  if (within(app_folder, info_)) return true;
  if (within(physical(app_folder), info_)) return true;
  Result<FileStatus> app = platform::StatPath(app_folder);
  if (!app.ok()) return false;
  if (within(path_, *app)) return true;
  return below(*root_, *app);
}

Result<bool> wouldOverlap(const std::string& clean, const std::string& app_folder) {
  // The deepest folder of the path that exists; everything made later lies
  // inside it.
  std::string existing = parentOf(clean);
  Result<FileStatus> existing_st = platform::StatPath(existing);
  while (!existing_st.ok() && parentOf(existing) != existing) {
    existing = parentOf(existing);
    existing_st = platform::StatPath(existing);
  }
  Result<FileStatus> app = platform::StatPath(app_folder);
  if (!app.ok()) {
    // Neither exists in full: compare where each would be made.
    std::vector<std::string> files = pieces(physical(clean));
    std::vector<std::string> own = pieces(physical(app_folder));
    // The shorter length covers both directions: /h/u/.quorbit/files and /h/u/.quorbit agree in 3
    // pieces and overlap, while /h/u/files differs in the third. Whole pieces are compared, so
    // /h/ab is not inside /h/a.
    size_t common = std::min(files.size(), own.size());
    return std::equal(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(common), own.begin());
  }
  if (!existing_st.ok()) return existing_st.error();
  // Covers `existing` itself, which climbsTo leaves out.
  if (within(existing, *app)) return true;
  Result<UniqueFd> start = openSearch(existing);
  if (!start.ok()) return start.error();
  return climbsTo(start->get(), *app);
}

// Tests p itself, then its parents by name up to the root. A piece that doesn't exist is passed
// over, so p need not exist.
bool within(const std::string& p, const FileStatus& target) {
  std::string at = cleanPath(p);
  for (;;) {
    Result<FileStatus> st = platform::StatPath(at);
    if (st.ok() && platform::SameFile(*st, target)) return true;
    std::string parent = parentOf(at);
    if (parent == at) return false;
    at = parent;
  }
}

// Resolves the longest part that exists and puts the rest back: with /l a link to /d and x
// missing, /l/x/y is tried, then /l/x, then /l, and the result is /d/x/y.
std::string physical(const std::string& p) {
  std::string at = cleanPath(p);
  std::string rest;
  for (;;) {
    Result<std::string> resolved = resolveLinks(at);
    if (resolved.ok()) return joinPath(*resolved, rest);
    std::string parent = parentOf(at);
    if (parent == at) return joinPath(at, rest);
    rest = joinPath(baseOf(at), rest);
    at = parent;
  }
}

Result<bool> below(const platform::Folder& root, const FileStatus& target) {
  return climbsTo(root.fd(), target);
}

}  // namespace qm::files
