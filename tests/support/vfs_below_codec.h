// A test's own layer of SQLite's file system, put below the page codec: registered under
// the name "unix" as the default before the first database opens, so that the codec, which
// wraps the default VFS, builds on it. What the layer does not take over forwards to
// SQLite's own "unix" VFS.
#ifndef IMGSYNC_TESTS_SUPPORT_VFS_BELOW_CODEC_H_
#define IMGSYNC_TESTS_SUPPORT_VFS_BELOW_CODEC_H_

#include <sqlite3.h>

namespace imgsync::test_support {

struct VfsLayer {
  // Bytes of the layer's own file object; SQLite's "unix" file follows it in the same
  // allocation.
  int file_bytes = 0;
  int (*open)(sqlite3_vfs*, sqlite3_filename, sqlite3_file*, int, int*) = nullptr;
  // Null: forwarded.
  int (*remove)(sqlite3_vfs*, const char*, int) = nullptr;
  int (*access)(sqlite3_vfs*, const char*, int, int*) = nullptr;
};

// Registers the layer; one layer per process. Returns the registered VFS, or nullptr when
// SQLite's "unix" VFS is missing or the registration failed. The caller still checks that
// no database opened before (the codec then already wraps the real VFS).
sqlite3_vfs* RegisterBelowCodec(const VfsLayer& layer);

// SQLite's own "unix" VFS; valid once RegisterBelowCodec has succeeded.
sqlite3_vfs* RealUnixVfs();

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_SUPPORT_VFS_BELOW_CODEC_H_
