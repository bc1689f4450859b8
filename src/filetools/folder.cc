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
  platform::UniqueFd fd_;
  FdReader in_;
};

class DirAdapter : public Folder {
 public:
  explicit DirAdapter(std::shared_ptr<files::Dir> dir) : dir_(std::move(dir)) {}

  bool Located() const override { return dir_->Located(); }
  Result<UploadSource> OpenUpload(const std::string& path) const override {
    Result<files::Upload> opened = dir_->OpenUpload(path);
    if (!opened.ok()) return opened.error();
    Result<platform::FileStatus> st = platform::StatusOfFd(opened->file.get());
    int64_t size = st.ok() ? st->size : -1;
    return UploadSource{std::make_unique<FileReader>(std::move(opened->file)), std::move(opened->name), size};
  }
  std::string Path() const override { return dir_->Path(); }
  Result<files::Saved> Save(const Context& ctx, const std::string& name, ByteReader& source,
                            std::string_view hidden) const override {
    return dir_->Save(ctx, name, source, hidden);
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
