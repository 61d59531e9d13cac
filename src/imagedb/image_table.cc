/*
 * Answers the tools' questions about the image table through the connection's Prepare and Step.
 */
#include "imagedb/image_table.h"

#include <sqlite3.h>

#include "base/ascii.h"
#include "imagedb/connection.h"

namespace imgsync::imagedb {

bool HasImageTable(Connection& connection) {
  auto stmt = connection.Prepare(
      "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'imagens' "
      "COLLATE NOCASE");
  return connection.Step(stmt.get());
}

bool HasImageColumn(Connection& connection, std::string_view column) {
  // Prepared and never stepped: column names are known after preparation, and preparing throws
  // when the table is missing.
  auto stmt = connection.Prepare(kProbeStatement);
  const int count = sqlite3_column_count(stmt.get());
  for (int i = 0; i < count; ++i) {
    if (base::AsciiEqualsIgnoreCase(sqlite3_column_name(stmt.get(), i), column)) return true;
  }
  return false;
}

int64_t CountImageRows(Connection& connection) {
  auto stmt = connection.Prepare(kCountStatement);
  (void)connection.Step(stmt.get());
  return sqlite3_column_int64(stmt.get(), 0);
}

}  // namespace imgsync::imagedb
