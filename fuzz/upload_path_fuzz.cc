// Fuzz target for the upload source lookup, Dir::OpenUpload, and the
// lexical path rules under it (libFuzzer; built by fuzz/CMakeLists.txt, run
// by scripts/fuzz.sh):
//   build-fuzz/upload_path_fuzz -dict=fuzz/upload_path.dict fuzz/corpus/upload_path
//
// Once per process a private temporary tree is made: a files folder with a
// few regular files, a sub-folder, a named pipe and links that stay inside
// or lead out of it, next to a file outside it. The input is a path as the
// assistant would send it.
//
// cleanPath gives a clean path whatever the input (no empty, "." or inner
// ".." pieces, no trailing "/") and is idempotent. A path OpenUpload
// accepts is not blank, not absolute, has no ".." piece before or after
// cleaning, and the file it opens is one of the regular files made inside
// the folder, named by the path's last piece. The folder handle's two
// resolutions (the kernel's beneath-resolution, where the system has it,
// and the walker) accept the same paths and open the same files. A plain
// path naming one of those files opens it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "base/platform/folder.h"
#include "base/utf8.h"
#include "filesfolder/dir.h"
#include "filesfolder/upload.h"

namespace {

using qm::platform::FileStatus;
template <typename T>
using Result = qm::Result<T>;

void Require(bool ok) {
  if (!ok) std::abort();
}

struct Tree {
  std::string top;                                // removed at exit
  std::vector<std::unique_ptr<qm::files::Dir>> dirs;  // one per resolution
  std::map<std::pair<uint64_t, uint64_t>, std::string> inside;  // identity -> path in the folder
  FileStatus outside;
};

std::string MakeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  Require(fd >= 0);
  Require(::write(fd, "x", 1) == 1);
  ::close(fd);
  return path;
}

const Tree& TheTree() {
  static Tree* tree = [] {
    auto* t = new Tree;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-upload-fuzz-XXXXXX";
    Require(::mkdtemp(pattern.data()) != nullptr);
    t->top = pattern;
    std::atexit([] { std::filesystem::remove_all(TheTree().top); });

    std::string files = t->top + "/files";
    Require(::mkdir(files.c_str(), 0700) == 0);
    Require(::mkdir((files + "/sub").c_str(), 0700) == 0);
    MakeFile(t->top + "/outside.txt");
    for (const char* name : {"a.txt", "sub/b.txt", "sub/.hidden", "sp ace.txt", "\xC3\xA9t\xC3\xA9.pdf"}) {
      MakeFile(files + "/" + name);
      Result<FileStatus> st = qm::platform::LstatPath(files + "/" + name);
      Require(st.ok());
      t->inside[{st->dev, st->ino}] = name;
    }
    Result<FileStatus> out = qm::platform::LstatPath(t->top + "/outside.txt");
    Require(out.ok());
    t->outside = *out;
    Require(::mkfifo((files + "/pipe").c_str(), 0600) == 0);
    const std::pair<const char*, std::string> links[] = {
        {"link", "a.txt"},                       // a final link: never followed
        {"sub/up", ".."},                        // a folder link that stays inside
        {"sub/round", "../sub"},                 // the same, by a longer way
        {"out", "../outside.txt"},               // a file outside
        {"out_abs", t->top + "/outside.txt"},    // the same, absolutely
        {"above", ".."},                         // the folder above
        {"above_abs", t->top},                   // the same, absolutely
        {"sub/above", "../.."},                  // the same, from below
        {"root", "/"},
    };
    for (const auto& [name, target] : links) Require(::symlink(target.c_str(), (files + "/" + name).c_str()) == 0);

    using Opener = qm::Result<std::unique_ptr<qm::platform::Folder>> (*)(const std::string&);
    for (Opener open : {Opener(&qm::platform::OpenBeneathFolder), Opener(&qm::platform::OpenWalkerFolder)}) {
      qm::Result<std::unique_ptr<qm::platform::Folder>> folder = open(files);
      if (!folder.ok()) continue;  // no beneath-resolution on this system
      Result<FileStatus> info = (*folder)->StatusSelf();
      Require(info.ok());
      t->dirs.push_back(std::make_unique<qm::files::Dir>(files, false, std::move(*folder), *info));
    }
    Require(!t->dirs.empty());
    return t;
  }();
  return *tree;
}

// The clean form: "." alone, or pieces without empty, "." or (past the
// leading run of them, for a relative path; anywhere, for an absolute one)
// ".." pieces, and no trailing "/" unless it is the root.
void CheckClean(std::string_view path) {
  std::string clean = qm::cleanPath(path);
  Require(!clean.empty());
  Require(qm::cleanPath(clean) == clean);
  bool rooted = !path.empty() && path[0] == '/';
  Require((clean[0] == '/') == rooted);
  if (clean == "." || clean == "/") return;
  std::string_view rest = clean;
  if (rooted) rest.remove_prefix(1);
  bool leading = !rooted;
  size_t i = 0;
  for (;;) {
    size_t j = rest.find('/', i);
    std::string_view piece = rest.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    Require(!piece.empty() && piece != ".");
    if (piece == "..") {
      Require(leading);
    } else {
      leading = false;
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  CheckClean(path);
  const Tree& tree = TheTree();

  std::string clean = qm::cleanPath(path);
  bool lexically_fine = !qm::utf8::TrimSpace(path).empty() && path.find('\0') == std::string::npos &&
                        !qm::files::absolute(path) && !qm::hasDotDotPiece(path);

  std::vector<std::string> opened;  // per resolution: the path of the file opened inside, or ""
  for (const auto& dir : tree.dirs) {
    Result<qm::files::Upload> up = dir->OpenUpload(path);
    if (!up.ok()) {
      Require(dynamic_cast<const qm::files::Refusal*>(up.error().node()) != nullptr);
      opened.emplace_back();
      continue;
    }
    Require(lexically_fine);
    Require(path[0] != '/' && clean[0] != '/' && clean != "." && clean != "..");
    Require(clean.compare(0, 3, "../") != 0 && !qm::hasDotDotPiece(clean));
    Result<FileStatus> st = qm::platform::StatusOfFd(up->file.get());
    Require(st.ok() && st->IsRegular());
    Require(!qm::platform::SameFile(*st, tree.outside));
    auto at = tree.inside.find({st->dev, st->ino});
    Require(at != tree.inside.end());
    Require(up->name == qm::baseOf(clean) && up->name == qm::baseOf(at->second));
    Require(::lseek(up->file.get(), 0, SEEK_CUR) == 0);
    opened.push_back(at->second);
  }
  for (const std::string& o : opened) Require(o == opened.front());

  // A plain path to one of the files opens it.
  if (lexically_fine) {
    for (const auto& [identity, name] : tree.inside) {
      if (clean == name) Require(opened.front() == name);
    }
  }
  return 0;
}
