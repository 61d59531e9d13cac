// Records every statement SQLite starts on the program's connections, and the statements
// that every open of an image database sends.
#ifndef IMGSYNC_TESTS_SUPPORT_STATEMENT_RECORDER_H_
#define IMGSYNC_TESTS_SUPPORT_STATEMENT_RECORDER_H_

#include <string>
#include <utility>
#include <vector>

#include "imagedb/connection.h"

namespace imgsync::test_support {

class StatementRecorder {
 public:
  StatementRecorder() {
    imagedb::Connection::SetStatementLogForTesting(
        [this](const std::string&, const std::string& sql) { statements.push_back(sql); });
  }
  ~StatementRecorder() { imagedb::Connection::SetStatementLogForTesting(nullptr); }
  std::vector<std::string> Take() { return std::exchange(statements, {}); }
  std::vector<std::string> statements;
};

inline const std::vector<std::string> kOpenSequence = {
    "PRAGMA encoding = \"UTF-8\"",     "PRAGMA cache_size = 10000",
    "PRAGMA locking_mode = Exclusive", "PRAGMA synchronous = FULL",
    "PRAGMA journal_mode = DELETE",    "PRAGMA foreign_keys = On",
    "PRAGMA page_size = 1024",         "PRAGMA temp_store=1",
};

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_SUPPORT_STATEMENT_RECORDER_H_
