// Owners of the SQLite handles the codec opens itself, so that no early return leaves a
// connection or a statement behind.
#ifndef IMGSYNC_CODEC_SQLITE_HANDLES_H_
#define IMGSYNC_CODEC_SQLITE_HANDLES_H_

#include <memory>

#include "codec/sqlite_api.h"

namespace imgsync::codec {

// sqlite3_close_v2: a connection with a statement still open closes once that statement is
// finalised, instead of staying open for good as with sqlite3_close.
struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

struct SqliteFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

}  // namespace imgsync::codec

#endif  // IMGSYNC_CODEC_SQLITE_HANDLES_H_
