// Owning handles for raw SQLite objects in tests, so an assertion that returns early leaves
// no connection open: an open connection keeps its file lock and a file descriptor for the
// rest of the test program. The codec's own owners, under the tests' names.
#ifndef IMGSYNC_TESTS_SUPPORT_SQLITE_HANDLES_H_
#define IMGSYNC_TESTS_SUPPORT_SQLITE_HANDLES_H_

#include "codec/sqlite_handles.h"

namespace imgsync::test_support {

using codec::SqliteDb;
using codec::SqliteStmt;

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_SUPPORT_SQLITE_HANDLES_H_
