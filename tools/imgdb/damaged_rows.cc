#include "damaged_rows.h"

#include <limits>
#include <map>

#include "cli.h"
#include "codec/codec.h"
#include "codec/codec_context.h"
#include "image_file.h"
#include "imagedb/field.h"

namespace imgsync::imgdb {
namespace {

std::string StoredText(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  return text == nullptr
             ? std::string()
             : std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

// Why the last step on db failed. The file opened with the password, so a tag that does not
// match is damage, not the wrong password the codec's own text speaks of.
std::string FailureText(sqlite3* db) {
  const char* text = nullptr;
  int length = 0;
  int code = 0;
  if (codec::CodecLastError(db, &text, &length, &code) == 1 &&
      code == codec::kCodecInvalidPassword) {
    return "a page of it is damaged (its tag does not match)";
  }
  return sqlite3_errmsg(db);
}

// Steps stmt again from its start with one rowid bound; SQLite's result code.
int Restart(sqlite3_stmt* stmt, int64_t rowid) {
  sqlite3_reset(stmt);
  sqlite3_bind_int64(stmt, 1, rowid);
  return sqlite3_step(stmt);
}

bool HasCodeIndex(imagedb::Connection& connection) {
  auto stmt = connection.Prepare(
      "SELECT 1 FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'imagens' COLLATE NOCASE");
  return connection.Step(stmt.get());
}

// rowid -> code as the key index holds them. The index is read from both ends, so one damaged
// page of it costs the codes of that page only.
std::map<int64_t, std::string> ScanIndex(imagedb::Connection& connection, bool* whole) {
  std::map<int64_t, std::string> codes;
  *whole = true;
  if (!HasCodeIndex(connection)) return codes;
  for (const char* order : {"ASC", "DESC"}) {
    auto stmt = connection.Prepare(
        std::string("SELECT rowid, IMG_CODIGO FROM imagens ORDER BY IMG_CODIGO ") + order);
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      codes.emplace(sqlite3_column_int64(stmt.get(), 0), StoredText(stmt.get(), 1));
    }
    if (rc == SQLITE_DONE) return codes;
    *whole = false;
  }
  return codes;
}

}  // namespace

RowSurvey SurveyImageRows(imagedb::Connection& connection, const RowSink& on_row) {
  if (!HasImageTable(connection)) throw CommandError("the database has no image table");
  sqlite3* db = connection.handle();
  RowSurvey survey;
  const std::map<int64_t, std::string> codes = ScanIndex(connection, &survey.index_whole);
  auto scan = connection.Prepare("SELECT rowid, * FROM imagens WHERE rowid > ?1 ORDER BY rowid");
  auto point = connection.Prepare("SELECT rowid, * FROM imagens WHERE rowid = ?1");
  // Code and time lie before the image in a row, on the row's own page: they outlive damage
  // to the pages that hold the rest of the image.
  auto head =
      connection.Prepare(std::string("SELECT IMG_CODIGO, ") +
                         (HasImageColumn(connection, kLastEditColumn) ? kLastEditColumn : "NULL") +
                         " FROM imagens WHERE rowid = ?1");
  auto take = [&](sqlite3_stmt* row) {
    on_row(row);
    ++survey.readable;
    return sqlite3_column_int64(row, 0);
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t last = std::numeric_limits<int64_t>::min();  // every row up to here is dealt with
  int rc = Restart(scan.get(), last);
  while (rc != SQLITE_DONE) {
    if (rc == SQLITE_ROW) {
      last = take(scan.get());
      rc = sqlite3_step(scan.get());
      continue;
    }
    const std::string reason = FailureText(db);
    const auto next = codes.upper_bound(last);
    if (next != codes.end()) {
      const int64_t rowid = next->first;
      if (Restart(point.get(), rowid) == SQLITE_ROW) {
        // The scan failed on a page between the two: rows of it that the index cannot name.
        if (rowid > last + 1)
          survey.damaged.push_back({last + 1, rowid - 1, {}, {}, false, reason});
        last = take(point.get());
      } else {
        DamagedRow row{rowid, rowid, next->second, {}, false, FailureText(db)};
        if (Restart(head.get(), rowid) == SQLITE_ROW) {
          row.head_readable = true;
          row.code = StoredText(head.get(), 0);
          row.lastedit = imagedb::Field::FromColumn(head.get(), 1, kLastEditColumn).DateTimeValue();
        }
        survey.damaged.push_back(std::move(row));
        last = rowid;
      }
      sqlite3_reset(point.get());
      sqlite3_reset(head.get());
      rc = last == kMax ? SQLITE_DONE : Restart(scan.get(), last);
      continue;
    }
    // The index names no row further on: look for the next row the table still gives, ever
    // further away.
    const int64_t base = last < 0 ? 0 : last;
    int64_t resume = -1;
    for (int64_t step = 1; step <= kMax - base; step = step > kMax / 2 ? kMax : step * 2) {
      const int probe = Restart(scan.get(), base + step);
      if (probe == SQLITE_ROW) {
        resume = sqlite3_column_int64(scan.get(), 0);
        break;
      }
      if (probe == SQLITE_DONE || step == kMax) break;
    }
    survey.damaged.push_back({last + 1, resume < 0 ? kMax : resume - 1, {}, {}, false, reason});
    if (resume < 0) break;
    rc = SQLITE_ROW;  // the scan stands on the row found
  }
  return survey;
}

std::string DescribeDamagedRow(const DamagedRow& row) {
  if (row.code) return "code " + OneLine(*row.code) + " (row " + std::to_string(row.rowid) + ")";
  if (row.rowid == row.last_rowid) return "row " + std::to_string(row.rowid) + " (code unknown)";
  if (row.last_rowid == std::numeric_limits<int64_t>::max()) {
    return "the rows from row " + std::to_string(row.rowid) + " on (codes unknown)";
  }
  return "rows " + std::to_string(row.rowid) + " to " + std::to_string(row.last_rowid) +
         " (codes unknown)";
}

}  // namespace imgsync::imgdb
