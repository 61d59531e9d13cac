// Which image rows a damaged database file can no longer give whole, found with SQLite's own
// reads: a page that fails its tag fails the statement that reads it, and the connection goes on.
#ifndef IMGSYNC_TOOLS_IMGDB_DAMAGED_ROWS_H_
#define IMGSYNC_TOOLS_IMGDB_DAMAGED_ROWS_H_

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "imagedb/connection.h"
#include "imagedb/value_forms.h"

namespace imgsync::imgdb {

// A row that cannot be read whole, or a run of rows none of whose codes can be read.
struct DamagedRow {
  int64_t rowid = 0;
  // Equal to rowid for one row. Larger for rows that lie on a damaged page of the table which
  // the key index names no row of: how many there are, and their codes, are unknown.
  int64_t last_rowid = 0;
  std::optional<std::string> code;  // the text as stored
  // What the damage leaves readable: the last-edit time (nullopt when it cannot be read or is
  // NULL) and whether the code and time come from the row itself (else the key index).
  std::optional<imagedb::DateTime> lastedit;
  bool head_readable = false;
  std::string reason;
};

struct RowSurvey {
  std::vector<DamagedRow> damaged;
  int64_t readable = 0;
  // The key index on IMG_CODIGO was read to its end in both directions; false when a damaged
  // page of it was met (the table may still give every row).
  bool index_whole = true;
};

// Called with every row that reads whole, in rowid order; the statement's columns are the rowid,
// then every column of the table as SELECT * gives them.
using RowSink = std::function<void(sqlite3_stmt* row)>;

// Walks table imagens of connection: first its key index (codes and rowids, which a damaged page
// of the table no longer gives), then the table in rowid order, resuming past each row that
// fails to read. Throws CommandError when not even that is possible (no image table).
RowSurvey SurveyImageRows(imagedb::Connection& connection, const RowSink& on_row);

// "code A001 (row 17)", or "rows 40 to 52 (codes unknown)", for one line of output.
std::string DescribeDamagedRow(const DamagedRow& row);

}  // namespace imgsync::imgdb

#endif  // IMGSYNC_TOOLS_IMGDB_DAMAGED_ROWS_H_
