// Io methods of a VFS layered over another one. SQLite allocates szOsFile bytes for each file
// of the layer: the layer's own object comes first (its first member the sqlite3_file that
// SQLite sees), the file of the VFS below follows on a 16-byte boundary, and every call the
// layer does not change goes down to that file unchanged. The codec's VFS is such a layer,
// and so are the test layers put beneath it.
#ifndef IMGSYNC_CODEC_FORWARDING_H_
#define IMGSYNC_CODEC_FORWARDING_H_

#include <sqlite3.h>

#include <cstddef>

namespace imgsync::codec {

// Where the file below starts in the allocation; the layer's szOsFile is this plus the
// szOsFile of the VFS below.
template <typename LayerFile>
inline constexpr int kLowerFileOffset = static_cast<int>((sizeof(LayerFile) + 15) &
                                                         ~std::size_t{15});

template <typename LayerFile>
sqlite3_file* LowerFile(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) +
                                         kLowerFileOffset<LayerFile>);
}

// Calls Method (&sqlite3_io_methods::xRead, ...) of the file below file.
template <typename LayerFile, auto Method, typename... Args>
auto Forward(sqlite3_file* file, Args... args) {
  sqlite3_file* lower = LowerFile<LayerFile>(file);
  return (lower->pMethods->*Method)(lower, args...);
}

// Each io method handed down as it came. A layer calls these from its own methods too, after
// what it does first.
template <typename LayerFile>
struct Forwarded {
  // A file whose open failed may have no methods below.
  static int Close(sqlite3_file* file) {
    sqlite3_file* lower = LowerFile<LayerFile>(file);
    return lower->pMethods != nullptr ? lower->pMethods->xClose(lower) : SQLITE_OK;
  }
  static int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    return Forward<LayerFile, &sqlite3_io_methods::xRead>(file, buffer, amount, offset);
  }
  static int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    return Forward<LayerFile, &sqlite3_io_methods::xWrite>(file, buffer, amount, offset);
  }
  static int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    return Forward<LayerFile, &sqlite3_io_methods::xTruncate>(file, size);
  }
  static int Sync(sqlite3_file* file, int flags) {
    return Forward<LayerFile, &sqlite3_io_methods::xSync>(file, flags);
  }
  static int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    return Forward<LayerFile, &sqlite3_io_methods::xFileSize>(file, size);
  }
  static int Lock(sqlite3_file* file, int level) {
    return Forward<LayerFile, &sqlite3_io_methods::xLock>(file, level);
  }
  static int Unlock(sqlite3_file* file, int level) {
    return Forward<LayerFile, &sqlite3_io_methods::xUnlock>(file, level);
  }
  static int CheckReservedLock(sqlite3_file* file, int* out) {
    return Forward<LayerFile, &sqlite3_io_methods::xCheckReservedLock>(file, out);
  }
  static int FileControl(sqlite3_file* file, int op, void* arg) {
    return Forward<LayerFile, &sqlite3_io_methods::xFileControl>(file, op, arg);
  }
  static int SectorSize(sqlite3_file* file) {
    return Forward<LayerFile, &sqlite3_io_methods::xSectorSize>(file);
  }
  static int DeviceCharacteristics(sqlite3_file* file) {
    return Forward<LayerFile, &sqlite3_io_methods::xDeviceCharacteristics>(file);
  }
  // Shared memory is version 2 of the methods: a file below without it has none.
  static int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    sqlite3_file* lower = LowerFile<LayerFile>(file);
    return lower->pMethods->iVersion >= 2
               ? lower->pMethods->xShmMap(lower, region, size, extend, out)
               : SQLITE_IOERR;
  }
  static int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
    sqlite3_file* lower = LowerFile<LayerFile>(file);
    return lower->pMethods->iVersion >= 2 ? lower->pMethods->xShmLock(lower, offset, n, flags)
                                          : SQLITE_IOERR;
  }
  static void ShmBarrier(sqlite3_file* file) {
    sqlite3_file* lower = LowerFile<LayerFile>(file);
    if (lower->pMethods->iVersion >= 2) lower->pMethods->xShmBarrier(lower);
  }
  static int ShmUnmap(sqlite3_file* file, int delete_flag) {
    sqlite3_file* lower = LowerFile<LayerFile>(file);
    return lower->pMethods->iVersion >= 2 ? lower->pMethods->xShmUnmap(lower, delete_flag)
                                          : SQLITE_OK;
  }
};

// A table of version 2 that forwards every call; a layer replaces the methods it changes.
// Without xFetch SQLite never maps a file into memory, so every page goes through xRead.
template <typename LayerFile>
constexpr sqlite3_io_methods ForwardingIoMethods() {
  using F = Forwarded<LayerFile>;
  return {2,
          F::Close,
          F::Read,
          F::Write,
          F::Truncate,
          F::Sync,
          F::FileSize,
          F::Lock,
          F::Unlock,
          F::CheckReservedLock,
          F::FileControl,
          F::SectorSize,
          F::DeviceCharacteristics,
          F::ShmMap,
          F::ShmLock,
          F::ShmBarrier,
          F::ShmUnmap,
          nullptr,
          nullptr};
}

}  // namespace imgsync::codec

#endif  // IMGSYNC_CODEC_FORWARDING_H_
