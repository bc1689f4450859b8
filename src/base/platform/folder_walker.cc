// The portable resolution: one piece at a time, each opened relative to the
// folder before it with O_NOFOLLOW. Links are read and followed here, so a
// link's target is resolved by the same rules; ".." steps back along the
// folders this walk opened, so it can never rise above the starting folder.

#include <cerrno>
#include <deque>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/platform/folder.h"
#include "base/platform/folder_internal.h"

namespace qm::platform {
namespace {

constexpr int kMaxLinks = 40;

// One resolution in progress. The folders entered are kept open on a stack;
// the starting folder is borrowed, not owned.
class Walk {
 public:
  explicit Walk(int root) : root_(root) {}
  ~Walk() {
    for (int fd : stack_) ::close(fd);
  }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // The folder that holds the final piece.
  int top() const { return stack_.empty() ? root_ : stack_.back(); }
  // The final piece; "." when the name ends on a folder.
  const std::string& last() const { return pieces_.front(); }

  Error Start(const std::string& name) {
    name_ = name;
    if (name.empty()) return Errno("resolve", ENOENT);
    if (name.find('\0') != std::string::npos) return Errno("resolve", EINVAL);
    if (name[0] == '/') return Errno("resolve " + name, EXDEV);
    pieces_.clear();
    Splice(name);
    return Advance();
  }

  // Replaces the final piece, a link, by its target and walks on.
  Error FollowLast() {
    std::string target;
    if (Error e = ReadLink(top(), last(), &target)) return e;
    pieces_.pop_front();
    Splice(target);
    return Advance();
  }

 private:
  // Puts the pieces of `text` in front of those still to walk.
  void Splice(const std::string& text) {
    std::vector<std::string> pieces;
    size_t i = 0;
    for (;;) {
      size_t j = text.find('/', i);
      if (j == std::string::npos) j = text.size();
      pieces.push_back(text.substr(i, j - i));
      if (j == text.size()) break;
      i = j + 1;
    }
    pieces_.insert(pieces_.begin(), pieces.begin(), pieces.end());
  }

  Error ReadLink(int dir, const std::string& piece, std::string* target) {
    if (++links_ > kMaxLinks) return Errno("resolve " + name_, ELOOP);
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = ::readlinkat(dir, piece.c_str(), buf.data(), buf.size());
      if (n < 0) return Errno("readlink " + name_, errno);
      if (static_cast<size_t>(n) < buf.size()) {
        buf.resize(static_cast<size_t>(n));
        break;
      }
      if (buf.size() >= 1 << 16) return Errno("readlink " + name_, ENAMETOOLONG);
      buf.resize(buf.size() * 2);
    }
    if (buf.empty()) return Errno("resolve " + name_, ENOENT);
    if (buf[0] == '/') return Errno("resolve " + name_, EXDEV);
    *target = std::move(buf);
    return Error();
  }

  // Enters every piece but the last; a last piece that refers to a folder
  // by itself ("", ".", "..") is entered too and becomes ".".
  Error Advance() {
    for (;;) {
      if (pieces_.empty()) pieces_.push_back(".");
      std::string piece = pieces_.front();
      bool final = pieces_.size() == 1;
      if (piece.empty() || piece == ".") {
        if (final) {
          pieces_.front() = ".";
          return Error();
        }
        pieces_.pop_front();
        continue;
      }
      if (piece == "..") {
        if (stack_.empty()) return Errno("resolve " + name_, EXDEV);
        ::close(stack_.back());
        stack_.pop_back();
        if (final) {
          pieces_.front() = ".";
          return Error();
        }
        pieces_.pop_front();
        continue;
      }
      if (final) return Error();
      int fd = ::openat(top(), piece.c_str(), internal::SearchFlags() | O_NOFOLLOW);
      if (fd >= 0) {
        stack_.push_back(fd);
        pieces_.pop_front();
        continue;
      }
      int code = errno;
      if (code == EINTR) continue;
      if (code == ELOOP || code == ENOTDIR || code == EMLINK) {
        struct stat st;
        if (::fstatat(top(), piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          std::string target;
          if (Error e = ReadLink(top(), piece, &target)) return e;
          pieces_.pop_front();
          Splice(target);
          continue;
        }
      }
      return Errno("resolve " + name_, code);
    }
  }

  int root_;
  std::string name_;
  std::vector<int> stack_;
  std::deque<std::string> pieces_;
  int links_ = 0;
};

bool IsLinkAt(int dir, const std::string& piece) {
  struct stat st;
  return ::fstatat(dir, piece.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens the folder part of a name (for operations on its final piece).
class Parent {
 public:
  explicit Parent(int root) : walk_(root) {}
  Error Resolve(const std::string& name, std::string* last) {
    std::string folder;
    if (Error e = internal::SplitLast(name, &folder, last)) return e;
    if (folder.empty()) {
      use_root_ = true;
      return Error();
    }
    return walk_.Start(folder + "/");
  }
  bool use_root() const { return use_root_; }
  int top() const { return walk_.top(); }

 private:
  Walk walk_;
  bool use_root_ = false;
};

class WalkerFolder : public Folder {
 public:
  explicit WalkerFolder(int fd) : Folder(fd) {}
  const char* Kind() const override { return "walker"; }

  Result<FileStatus> Status(const std::string& name) const override {
    Walk w(fd());
    if (Error e = w.Start(name)) return e;
    struct stat st;
    if (::fstatat(w.top(), w.last().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Errno("lstat " + name, errno);
    return FromStat(st);
  }

  Result<UniqueFd> Open(const std::string& name, int flags, mode_t mode) const override {
    Walk w(fd());
    if (Error e = w.Start(name)) return e;
    for (;;) {
      int got = ::openat(w.top(), w.last().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (got >= 0) return UniqueFd(got);
      int code = errno;
      if (code == EINTR) continue;
      if (!(flags & O_NOFOLLOW) && (code == ELOOP || code == EMLINK || code == ENOTDIR) &&
          IsLinkAt(w.top(), w.last())) {
        if (Error e = w.FollowLast()) return e;
        continue;
      }
      return Errno("open " + name, code);
    }
  }

  Error Link(const std::string& old_name, const std::string& new_name) const override {
    Parent from(fd()), to(fd());
    std::string old_last, new_last;
    if (Error e = from.Resolve(old_name, &old_last)) return e;
    if (Error e = to.Resolve(new_name, &new_last)) return e;
    int a = from.use_root() ? fd() : from.top();
    int b = to.use_root() ? fd() : to.top();
    if (::linkat(a, old_last.c_str(), b, new_last.c_str(), 0) != 0) return Errno("link " + new_name, errno);
    return Error();
  }

  Error Remove(const std::string& name) const override {
    Parent at(fd());
    std::string last;
    if (Error e = at.Resolve(name, &last)) return e;
    int dir = at.use_root() ? fd() : at.top();
    if (::unlinkat(dir, last.c_str(), 0) == 0) return Error();
    int code = errno;
    if (code == EISDIR || code == EPERM) {
      struct stat st;
      if (::fstatat(dir, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir, last.c_str(), AT_REMOVEDIR) == 0) return Error();
        code = errno;
      }
    }
    return Errno("remove " + name, code);
  }
};

}  // namespace

Result<std::unique_ptr<Folder>> OpenWalkerFolder(const std::string& path) {
  Result<int> fd = internal::OpenDirectory(path);
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<Folder>(new WalkerFolder(*fd));
}

}  // namespace qm::platform
