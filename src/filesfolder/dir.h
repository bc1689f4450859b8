// The files folder of the file tools, opened once at start.
//
// Every file operation goes through the folder handle taken at opening, so
// later changes of links or names on the folder's path cannot move the
// tools into another folder. Nothing is read from outside the folder, no
// link leads out of it, nothing is overwritten, and no partial file is ever
// left under a real name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/platform/acl.h"
#include "base/platform/folder.h"
#include "base/stream.h"

namespace qm::files {

// An error whose text is written for the user and shown unchanged.
class Refusal : public ErrorNode {
 public:
  explicit Refusal(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

Error Refuse(std::string text);

// The name of a download's part file: ".quorbit-mcp-", 32 lowercase
// hexadecimal digits, ".part". PartName makes it of the digits;
// PartFileName tells whether a name has exactly that form.
std::string PartName(std::string_view hex32);
bool PartFileName(std::string_view name);

// Added to the transfer limit before a part file counts as left behind, for
// clocks that step and a transfer's last writes after its limit.
constexpr Duration kLeftPartMargin = std::chrono::minutes(5);

// An upload source: open for reading at its start, owned by the caller.
struct Upload {
  platform::UniqueFd file;
  std::string name;  // the file's own name, the last piece of the path
};

// A saved download: its final name in the folder and the bytes copied.
struct Saved {
  std::string name;
  int64_t bytes = 0;
};

class Dir {
 public:
  Dir(std::string path, bool temp, std::unique_ptr<platform::Folder> root, platform::FileStatus info);
  ~Dir();
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  // The folder's path with symbolic links resolved, as opened.
  const std::string& Path() const { return path_; }
  // Whether Temp made the folder.
  bool Temporary() const { return temp_; }
  // Whether the folder is still where it was opened: the path shows a
  // directory that is the opened folder.
  bool Located() const;
  // Closes the folder handle; later calls do nothing. Must not race with
  // the operations below.
  Error Close();

  // Opens a file named by a path relative to the folder, refusing (with a
  // Refusal) absolute or climbing paths, links, special files and files
  // swapped while being opened.
  Result<Upload> OpenUpload(const std::string& path) const;

  // A download being saved: a private part file that takes the bytes as
  // they come, then is flushed and given a safe, unused name by a hard
  // link. Every method works the disk and may block.
  class Part;
  // Creates the part file.
  Result<std::unique_ptr<Part>> StartSave() const;

  // Streams `source` into a part file and publishes it (StartSave, every
  // byte, then Part::Publish). On failure nothing is left behind, and
  // nothing this Save did not create is ever removed.
  Result<Saved> Save(const Context& ctx, const std::string& name, ByteReader& source,
                     std::string_view hidden) const;

  // Removes the part files an earlier run left behind when it was killed in
  // the middle of a download: names of the part form only (PartFileName),
  // that are regular files of the effective user and whose content and
  // status have not changed for longer than `transfer_limit` (the longest a
  // transfer may write to one) plus kLeftPartMargin before `now`. Nothing
  // else is ever removed: no link, folder or other special file, no file of
  // another user, no part file that may still be written. Returns how many
  // were removed; fails only when the folder cannot be listed.
  Result<int> RemoveLeftParts(std::chrono::system_clock::time_point now, Duration transfer_limit) const;

  const platform::Folder& root() const { return *root_; }
  const platform::FileStatus& info() const { return info_; }

  // Whether the files folder and `app_folder` coincide or one lies inside
  // the other (also through links, other paths to the same folder, or an
  // app folder that does not exist yet). Fails when the walk up from the
  // files folder cannot be made.
  Result<bool> overlaps(const std::string& app_folder) const;

  // Makes a hard link between two names inside the folder, never replacing
  // one. Replaceable so tests can act as a file system without hard links.
  std::function<Error(const std::string& old_name, const std::string& new_name)> link;
  // Test hooks, unset in normal operation: between OpenUpload's type check
  // and its open; after Save wrote the part file and before publishing;
  // before each link attempt of publishing, with the candidate name.
  std::function<void()> afterLstat;
  std::function<void()> beforePublish;
  std::function<void(const std::string& candidate)> beforeLink;

 private:
  Result<std::string> publish(const Context& ctx, const std::string& part, const std::string& safe,
                              std::string_view hidden, const platform::FileStatus& identity) const;

  std::string path_;
  bool temp_;
  std::unique_ptr<platform::Folder> root_;
  platform::FileStatus info_;
};

class Dir::Part {
 public:
  Part(const Dir& dir, std::string name, platform::UniqueFd fd);
  // Closes the part file, then removes its name, unless the name no longer
  // shows the file that was written or Publish removed it already.
  ~Part();
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;

  // Appends the bytes.
  Error Write(const char* p, size_t n);
  int64_t written() const { return written_; }
  // Flushes the file to stable storage and gives it a safe, unused name
  // made from `name` that does not contain `hidden` (the connection's key;
  // empty for none). Once only; a failure leaves nothing published. Once
  // it succeeded the part name is gone (when it still showed the file
  // written): only the published name is left.
  Result<Saved> Publish(const Context& ctx, const std::string& name, std::string_view hidden);
  // Closes the part file and removes its name now, as the destructor would,
  // for a caller that must know it is gone before it answers. Nothing more
  // happens later.
  void Discard();

 private:
  // Removes the part name while it shows the file written; once only.
  void removeName();

  const Dir& dir_;
  std::string name_;
  platform::UniqueFd fd_;
  std::optional<platform::FileStatus> identity_;
  int64_t written_ = 0;
  bool nameGone_ = false;  // removeName ran
};

// Opens (creating it, with mode 0700 at every level, when missing) the
// folder the user named. It must be absolute without ".." and apart from
// each of `app_folders`. The user's choice is trusted otherwise: no owner,
// permission or access-list rule applies.
Result<std::shared_ptr<Dir>> Open(const std::string& path, const std::vector<std::string>& app_folders);

// Makes and opens a fresh private folder under TMPDIR (or /tmp) with the
// strict rules. The folder is never removed.
Result<std::shared_ptr<Dir>> Temp();

// The access-list summary of an open file or folder, and its reader.
using AclSummary = platform::ACLSummary;
using AclReader = Result<AclSummary> (*)(int fd);
// The reader the strict rules use (the platform's); replaceable by tests.
extern AclReader aclReader;

// The strict opening of `path` (a real directory owned by the effective
// user, closed to others, without granting access-list entries).
Result<std::shared_ptr<Dir>> open(const std::string& path, bool temp);
// Opens `path` for reading as a directory, without following a final link,
// non-blocking and not inherited by child processes.
Result<platform::UniqueFd> openFolder(const std::string& path);
// The strict rules for a folder opened as `fd` whose status is `st`.
Error checkFolder(int fd, const platform::FileStatus& st, const std::string& path);
// Whether `p`, or a folder above it by path, is `target`.
bool within(const std::string& p, const platform::FileStatus& target);
// `p` with its deepest existing part resolved and the rest as written.
std::string physical(const std::string& p);
// Whether walking up physically from the folder of `root` reaches `target`.
// The walk needs only search permission on the folders above.
Result<bool> below(const platform::Folder& root, const platform::FileStatus& target);
// overlaps for a files folder `clean` (absolute, clean) that does not exist
// yet: whether the folders Open would make lie in `app_folder`, or would
// hold it.
Result<bool> wouldOverlap(const std::string& clean, const std::string& app_folder);

}  // namespace qm::files
