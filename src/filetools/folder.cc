/*
 * Adapts an opened files::Dir to the Folder interface. DirAdapter shares ownership of the Dir and
 * hands out the objects for a transfer: OpenUpload wraps the opened descriptor in a FileReader,
 * and StartSave wraps a new part in a PartAdapter that shares the Dir too. Errors from opening a
 * file or starting a part are returned unchanged.
 */
#include "filetools/folder.h"

#include <utility>

namespace qm::filetools {
namespace {

// Reads an open file and closes it when destroyed.
class FileReader : public ByteReader {
 public:
  explicit FileReader(platform::UniqueFd fd) : fd_(std::move(fd)), in_(fd_.get()) {}
  Result<size_t> Read(char* buf, size_t n) override { return in_.Read(buf, n); }

 private:
  // Must stay declared before in_, which is built from its descriptor; members are initialized in
  // declaration order.
  platform::UniqueFd fd_;
  FdReader in_;
};

class PartAdapter : public SavePart {
 public:
  // Holds the folder, which the part file's name lives in, until the part
  // is gone.
  PartAdapter(std::shared_ptr<files::Dir> dir, std::unique_ptr<files::Dir::Part> part)
      : dir_(std::move(dir)), part_(std::move(part)) {}
  Error Write(const char* p, size_t n) override { return part_->Write(p, n); }
  Result<files::Saved> Publish(const Context& ctx, const std::string& name, std::string_view hidden) override {
    return part_->Publish(ctx, name, hidden);
  }
  void Discard() override { part_->Discard(); }

 private:
  // Declared before part_ so that it is destroyed after it; swapping the two could release the
  // folder first.
  std::shared_ptr<files::Dir> dir_;
  std::unique_ptr<files::Dir::Part> part_;
};

class DirAdapter : public Folder {
 public:
  explicit DirAdapter(std::shared_ptr<files::Dir> dir) : dir_(std::move(dir)) {}

  bool Located() const override { return dir_->Located(); }
  Result<UploadSource> OpenUpload(const std::string& path) const override {
    Result<files::Upload> opened = dir_->OpenUpload(path);
    if (!opened.ok()) return opened.error();
    Result<platform::FileStatus> st = platform::StatusOfFd(opened->file.get());
    // A failed status call does not fail the upload, it only leaves the size unknown. The status
    // is read before the descriptor is moved into the reader below.
    int64_t size = st.ok() ? st->size : -1;
    return UploadSource{std::make_unique<FileReader>(std::move(opened->file)), std::move(opened->name), size};
  }
  std::string Path() const override { return dir_->Path(); }
  Result<std::unique_ptr<SavePart>> StartSave() const override {
    Result<std::unique_ptr<files::Dir::Part>> part = dir_->StartSave();
    if (!part.ok()) return part.error();
    return std::unique_ptr<SavePart>(std::make_unique<PartAdapter>(dir_, std::move(*part)));
  }
  bool Temporary() const override { return dir_->Temporary(); }

 private:
  std::shared_ptr<files::Dir> dir_;
};

}  // namespace

std::shared_ptr<Folder> dirFolder(std::shared_ptr<files::Dir> dir) {
  return std::make_shared<DirAdapter>(std::move(dir));
}

}  // namespace qm::filetools
