// Owning handles for raw SQLite objects in tests, so an assertion that returns early leaves
// no connection open: an open connection keeps its file lock and a file descriptor for the
// rest of the test program.
#ifndef IMGSYNC_TESTS_SUPPORT_SQLITE_HANDLES_H_
#define IMGSYNC_TESTS_SUPPORT_SQLITE_HANDLES_H_

#include <sqlite3.h>

#include <memory>

namespace imgsync::test_support {

// sqlite3_close_v2: a connection with a statement still open is closed once that statement
// is finalised, instead of staying open for good as with sqlite3_close.
struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;

struct SqliteFinalizer {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_SUPPORT_SQLITE_HANDLES_H_
