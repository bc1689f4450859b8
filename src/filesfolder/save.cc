// Saving downloads: bytes go into a private part file, are flushed to stable
// storage, and only then get a final name, by a hard link that never
// replaces an existing file. Whatever happens, the part file's name goes.

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include "base/format.h"
#include "base/loop.h"
#include "base/platform/storage.h"
#include "filesfolder/dir.h"
#include "filesfolder/name.h"

namespace qm::files {

using platform::FileStatus;
using platform::SameFile;
using platform::UniqueFd;

namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

// Whether link(2) failed because the file system has no hard links at all
// (FAT and exFAT answer EPERM on Linux, ENOTSUP or EOPNOTSUPP elsewhere).
bool noHardLinks(int code) { return code == EPERM || code == ENOTSUP || code == EOPNOTSUPP; }

// A failure of link(2) in words for the user: the system's text for its
// errno value, or the error's own text without one.
std::string reasonOf(int code, const Error& e) {
  if (code == 0) return e.Text();
  std::string text = std::strerror(code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error writeAll(int fd, const char* buf, size_t n) {
  while (n > 0) {
    ssize_t put = ::write(fd, buf, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return platform::Errno("write", errno);
    }
    buf += put;
    n -= static_cast<size_t>(put);
  }
  return Error();
}

}  // namespace

Dir::Part::Part(const Dir& dir, std::string name, UniqueFd fd) : dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {
  // Known from the start, so that whatever happens the name is removed
  // only while it still shows the file written here.
  Result<FileStatus> st = platform::StatusOfFd(fd_.get());
  if (st.ok()) identity_ = *st;
}

Dir::Part::~Part() {
  AssertMayBlock("removing a part file");
  fd_.reset();
  removeName();
}

void Dir::Part::Discard() {
  AssertMayBlock("removing a part file");
  fd_.reset();
  removeName();
}

void Dir::Part::removeName() {
  if (nameGone_) return;
  nameGone_ = true;
  Result<FileStatus> st = dir_.root().Status(name_);
  if (identity_ && !(st.ok() && SameFile(*st, *identity_))) return;
  (void)dir_.root().Remove(name_);
}

Error Dir::Part::Write(const char* p, size_t n) {
  AssertMayBlock("a write to a part file");
  if (Error e = writeAll(fd_.get(), p, n)) return e;
  written_ += static_cast<int64_t>(n);
  return Error();
}

Result<Saved> Dir::Part::Publish(const Context& ctx, const std::string& name, std::string_view hidden) {
  AssertMayBlock("publishing a download");
  Result<FileStatus> identity = platform::StatusOfFd(fd_.get());
  if (identity.ok()) identity_ = *identity;
  Error outcome = identity.ok() ? Error() : identity.error();
  if (Error e = platform::SyncToStorage(fd_.get()); !outcome) outcome = e;
  if (dir_.beforePublish) dir_.beforePublish();
  if (!outcome) outcome = ctx.Err();
  if (outcome) return outcome;
  Result<std::string> final_name = dir_.publish(ctx, name_, ScreenedName(name, hidden), hidden, *identity);
  if (!final_name.ok()) return final_name.error();
  // Whoever is told where the download is finds it under that name only.
  removeName();
  return Saved{std::move(*final_name), written_};
}

Result<std::unique_ptr<Dir::Part>> Dir::StartSave() const {
  AssertMayBlock("creating a part file");
  Result<std::string> hex = randomHex(16);
  if (!hex.ok()) return hex.error();
  std::string part_name = PartName(*hex);
  Result<UniqueFd> created = root_->Open(part_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!created.ok()) return created.error();
  return std::make_unique<Part>(*this, part_name, std::move(*created));
}

Result<Saved> Dir::Save(const Context& ctx, const std::string& name, ByteReader& source,
                        std::string_view hidden) const {
  Result<std::unique_ptr<Part>> part = StartSave();
  if (!part.ok()) return part.error();
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    Result<size_t> got = source.Read(buf.get(), kCopyBuffer);
    if (!got.ok()) {
      if (got.error().Is(errEOF)) break;
      return got.error();
    }
    if (Error e = (*part)->Write(buf.get(), *got)) return e;
  }
  return (*part)->Publish(ctx, name, hidden);
}

Result<std::string> Dir::publish(const Context& ctx, const std::string& part, const std::string& safe,
                                 std::string_view hidden, const FileStatus& identity) const {
  Result<std::string> tail = randomHex(4);
  std::vector<std::string> candidates = candidateNames(safe, tail.ok() ? *tail : "", hidden);
  for (const std::string& candidate : candidates) {
    if (ctx.Done()) return ctx.Err();
    auto changed = [&] { return Error::New(Format("the files folder changed while %s was being published", candidate)); };
    Result<FileStatus> st = root_->Status(part);
    if (!st.ok() || !SameFile(*st, identity)) return changed();
    if (beforeLink) beforeLink(candidate);
    if (Error e = link(part, candidate)) {
      int code = platform::ErrorCode(e);
      if (code == EEXIST) continue;
      if (noHardLinks(code)) {
        return Refuse(Format(
            "the download could not be saved in %s: giving it its name needs a hard link, which failed there. Ask "
            "the user to choose a folder on a file system with hard links (not FAT or exFAT); nothing was saved.",
            path_));
      }
      return Refuse(Format("the download could not be saved in %s: giving it its name failed (%s); nothing was saved.",
                           path_, reasonOf(code, e)));
    }
    Result<FileStatus> made = root_->Status(candidate);
    if (made.ok() && SameFile(*made, identity)) return candidate;
    // Another file under the new name. When it is the one at the part name
    // too, the part name was swapped just before the link, and the new name
    // is the second name the link gave that file: it is taken back, and the
    // file stays under the part name. Any other file was put there since
    // the link by something else, and is not ours to remove.
    if (made.ok()) {
      Result<FileStatus> at_part = root_->Status(part);
      if (at_part.ok() && SameFile(*at_part, *made) && made->nlink >= 2) (void)root_->Remove(candidate);
    }
    return changed();
  }
  return Refuse(Format("no free file name for the download in %s", path_));
}

}  // namespace qm::files
