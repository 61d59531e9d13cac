// Image-database fixtures: build a database file with given rows, and read rows back,
// through a raw SQLite handle keyed the way the program keys image databases (so the files
// are what the program itself reads and writes, encrypted once the codec is in place).
#ifndef IMGSYNC_TESTS_SUPPORT_DB_FIXTURE_H_
#define IMGSYNC_TESTS_SUPPORT_DB_FIXTURE_H_

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/sqlite_handles.h"

namespace imgsync::test_support {

// An open handle on an image database file (created when missing). Throws
// std::runtime_error when opening, keying or a statement fails.
class DbHandle {
 public:
  explicit DbHandle(const std::string& path);
  sqlite3* get() const { return db_.get(); }
  void Exec(const std::string& sql);
  // First column of the first row as text; "NULL" for a NULL value or no row.
  std::string Text(const std::string& sql);
  int64_t Int(const std::string& sql);

 private:
  SqliteDb db_;
};

struct ImageRow {
  std::string code;
  std::optional<std::string> lastedit;  // stored as text; nullopt: NULL
  std::optional<std::string> image;     // stored as a BLOB; nullopt: NULL
  bool operator==(const ImageRow&) const = default;
};

enum class TableShape {
  kCurrent,           // the program's image table
  kWithoutLastEdit,   // an older version's table: no IMG_LASTEDIT
  kLowerCaseLastEdit  // the column spelled "img_lastedit"
};

// Creates path (which must not exist) with table "imagens" of that shape and the rows.
void MakeImageDatabase(const std::string& path, const std::vector<ImageRow>& rows,
                       TableShape shape = TableShape::kCurrent);
// Every row of "Imagens", ordered by code; lastedit is the stored value as text (nullopt
// for NULL or when the table has no such column).
std::vector<ImageRow> ReadImageRows(const std::string& path);
// size deterministic pseudo-random bytes (zero bytes included) that differ by seed.
std::string ImageBytes(int seed, size_t size);

}  // namespace imgsync::test_support

#endif  // IMGSYNC_TESTS_SUPPORT_DB_FIXTURE_H_
