// SQLite's scratch files, encrypted under the process's key for them.
#include <algorithm>
#include <cstring>
#include <new>

#include "codec/file_state.h"
#include "codec/sqlite_api.h"

namespace imgsync::codec {

TransientFile::TransientFile(sqlite3_file* real) : FileState(real), cipher_(sqlite3_randomness) {}

int TransientFile::Read(void* buffer, int amount, int64_t offset) {
  auto* bytes = static_cast<uint8_t*>(buffer);
  const int rc = real_->pMethods->xRead(real_, bytes, amount, offset);
  int64_t stored = amount;
  if (rc == SQLITE_IOERR_SHORT_READ) {
    // The file layer zero-filled what lies beyond the end of the file, and SQLite counts on
    // those zeros (a page never written reads as an empty one): only the bytes that came from
    // the file are decrypted.
    sqlite3_int64 size = 0;
    if (real_->pMethods->xFileSize(real_, &size) != SQLITE_OK) return kReadFailure;
    stored = std::clamp<int64_t>(size - offset, 0, amount);
  } else if (rc != SQLITE_OK) {
    return rc;
  }
  cipher_.Apply(bytes, static_cast<size_t>(stored), offset);
  return rc;
}

int TransientFile::Write(const void* buffer, int amount, int64_t offset) {
  // SQLite's buffer is not ours to change; the copy grows to the largest write once.
  const auto size = static_cast<size_t>(amount);
  if (scratch_.size() < size) {
    try {
      scratch_.resize(size);
    } catch (const std::bad_alloc&) {
      return SQLITE_IOERR_NOMEM;
    }
  }
  std::memcpy(scratch_.data(), buffer, size);
  cipher_.Apply(scratch_.data(), size, offset);
  return real_->pMethods->xWrite(real_, scratch_.data(), amount, offset);
}

}  // namespace imgsync::codec
