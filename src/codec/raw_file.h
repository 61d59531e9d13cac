// A file opened straight through a VFS, with none of the codec's transforms: for the codec's
// own looks at the files beside a database and for the files it creates there.
#ifndef IMGSYNC_CODEC_RAW_FILE_H_
#define IMGSYNC_CODEC_RAW_FILE_H_

#include <cstdint>
#include <vector>

#include "codec/sqlite_api.h"

namespace imgsync::codec {

// Owns the storage the VFS asks for and closes the file when it goes.
class RawFile {
 public:
  explicit RawFile(sqlite3_vfs* vfs) : vfs_(vfs), storage_(static_cast<size_t>(vfs->szOsFile)) {}
  ~RawFile() {
    if (file()->pMethods != nullptr) file()->pMethods->xClose(file());
  }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  // Opens path with flags (SQLITE_OPEN_*); once per object.
  int Open(const char* path, int flags) {
    int out_flags = 0;
    return vfs_->xOpen(vfs_, path, file(), flags, &out_flags);
  }
  // The calls below need a successful Open.
  int Read(void* buffer, int amount, int64_t offset) {
    return file()->pMethods->xRead(file(), buffer, amount, offset);
  }
  int FileSize(sqlite3_int64* size) { return file()->pMethods->xFileSize(file(), size); }

 private:
  sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(storage_.data()); }

  sqlite3_vfs* vfs_;
  // Zero-filled: a file whose open failed before it set pMethods is not closed.
  std::vector<char> storage_;
};

}  // namespace imgsync::codec

#endif  // IMGSYNC_CODEC_RAW_FILE_H_
