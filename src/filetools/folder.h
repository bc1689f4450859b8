// The files folder as the file tools see it. The real one forwards to the
// opened Dir; tests put a folder that hangs or fails in its place.
//
// Everything here works the disk and may block: the tools call it on the
// pool (base/pool.h), never on the loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"
#include "filesfolder/dir.h"

namespace qm::filetools {

// A file opened for upload: read it through `source`; destroying it closes
// the file.
struct UploadSource {
  std::unique_ptr<ByteReader> source;
  std::string name;  // the name announced to the app
  int64_t size = -1;  // the file's size when it was opened; -1 when unknown
};

// A download being saved: bytes go to a private part file, which Publish
// flushes and names. Destroying it removes whatever was not published.
class SavePart {
 public:
  virtual ~SavePart() = default;
  virtual Error Write(const char* p, size_t n) = 0;
  // A safe, unused name derived from `name` that does not contain `hidden`
  // (the connection's key), and the bytes written.
  virtual Result<files::Saved> Publish(const Context& ctx, const std::string& name, std::string_view hidden) = 0;
  // Removes what was not published, now (the destructor does it otherwise).
  virtual void Discard() = 0;
};

class Folder {
 public:
  virtual ~Folder() = default;
  // Whether the folder is still where it was when it was opened.
  virtual bool Located() const = 0;
  // Opens a file by a path relative to the folder; refusals are
  // files::Refusal errors.
  virtual Result<UploadSource> OpenUpload(const std::string& path) const = 0;
  virtual std::string Path() const = 0;
  // Creates the part file of a download.
  virtual Result<std::unique_ptr<SavePart>> StartSave() const = 0;
  // Whether the folder was made for this run.
  virtual bool Temporary() const = 0;
};

std::shared_ptr<Folder> dirFolder(std::shared_ptr<files::Dir> dir);

}  // namespace qm::filetools
