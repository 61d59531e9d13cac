// Opening image database files for imgdb, and what it reads from them outside
// SQLite.
#ifndef IMGSYNC_TOOLS_IMGDB_IMAGE_FILE_H_
#define IMGSYNC_TOOLS_IMGDB_IMAGE_FILE_H_

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "base/secret_string.h"
#include "imagedb/connection.h"
#include "imagedb/image_table.h"
#include "imagedb/query.h"
#include "imagedb/value_forms.h"
#include "sync/row_action.h"

namespace imgsync::imgdb {

// The plain part of a database file: bytes 0-99 as stored, and the file's size.
struct FileHeader {
  bool plain = false;  // begins with SQLite's magic: no codec
  uint8_t salt[16] = {};
  uint32_t page_size = 0;  // 0 when the header names no valid page size
  int reserved_bytes = 0;
  uint64_t file_size = 0;
  bool wal = false;  // in write-ahead-log mode: its newest pages may lie in "<path>-wal"
  // The database's size in pages as its header gives it, when SQLite goes by that rather than
  // by the file's size (the count is not zero and was written by the last commit, and the
  // file is not in write-ahead-log mode, where the log gives the size); 0 otherwise.
  uint32_t database_pages = 0;
};
// Throws CommandError when the file cannot be read or is too short to be a
// database.
FileHeader ReadFileHeader(const std::string& path);
// Throws CommandError "<path>: no such <what>", "<path>: is a folder, not a(n) <what>" or
// "<path>: is a FIFO (...), not a(n) <what>" unless path names a regular file (through a link
// too). what: e.g. "database file".
void RequireRegularFile(const std::string& path, const std::string& what);
// Reads page_size bytes of page `page_number` (1-based) as stored; false on a
// short read.
[[nodiscard]] bool ReadRawPage(std::istream& file, uint32_t page_size, uint32_t page_number,
                               uint8_t* page);

enum class Access {
  kRead,    // read-only; nothing in the file changes
  kWrite,   // read-write, the file must exist; journaled, so a failure rolls
            // back
  kCreate,  // like kWrite, creating the file and the image table when missing
};

// Opens path with the image databases' connection settings and password (a plain file, when
// allowed, is opened without one), and reads its schema, so a wrong password or a damaged first
// page fails here. Throws CommandError "<path>: <reason>". Whether the file at path looks like a
// database: SQLite's plain header, or a page size in the header that the file's length is a whole
// multiple of (an encrypted one). False for a missing or unreadable file.
bool LooksLikeDatabase(const std::string& path);

// Plays back a rollback journal that a write cut short left beside the file, as any read-write
// opener would; does nothing when there is none or it is not hot. A read-only connection cannot do
// it, and until it is done the pages past the file's old end are not the file's. A password that
// does not decode the journal changes nothing and throws CommandError.
void PlayBackInterruptedWrite(const std::string& path, const base::SecretString& password);

std::unique_ptr<imagedb::Connection> OpenImageFile(const std::string& path,
                                                   const base::SecretString& password,
                                                   Access access, bool allow_plain = true);

// What every command asks of a file's image table.
using imagedb::CountImageRows;
using imagedb::HasImageColumn;
using imagedb::HasImageTable;
using imagedb::kCodeColumn;
using imagedb::kImageColumn;
using imagedb::kImageTable;
using imagedb::kLastEditColumn;

// File name of an exported image: the code with '%', '/', '\', control
// characters and a leading '.' written as %XX, then "." and an extension that
// names the image's format.
std::string ExportFileName(const std::string& code_utf8, const std::string& image);
// name as it is when it has at most max_bytes bytes; else as much of its start as fits (never
// cut inside a %XX or a UTF-8 sequence), "~", 16 hex digits of a hash of code_utf8 and name's
// extension. The same code always gets the same name; codes that share a long start get
// different ones.
std::string FitFileName(const std::string& name, const std::string& code_utf8, size_t max_bytes);
// The code that a file name stands for: the name without its folder and its
// last extension, %XX sequences decoded. nullopt for a name that gives no code.
std::optional<std::string> CodeFromFileName(const std::string& path);
// Number of characters of UTF-8 text.
size_t Utf8Length(const std::string& text);

// A local time (seconds and milliseconds) as a date-time; and the other way round, to the
// millisecond.
imagedb::DateTime DateTimeFromEpoch(std::time_t t, int millisecond = 0);
std::optional<std::time_t> EpochFromDateTime(imagedb::DateTime value, int* millisecond);

// What an imgsync run would do with each source row, asked of the destination without writing
// to it: the lookup the run makes, and for a destination the run would migrate, the stamp its
// old rows would get.
class RunPlanner {
 public:
  // dest: nullptr for a missing or empty destination, where every row is an insert.
  explicit RunPlanner(imagedb::Connection* dest);
  // Whether the destination lacks IMG_LASTEDIT, which the run adds first.
  bool migrates() const { return migrates_; }
  // The time the migration gives every existing row: about now, to two seconds.
  imagedb::DateTime stamp() const { return stamp_; }
  // The run's decision for code, and the destination's time for it (0 when it has none).
  sync::RowAction Decide(const std::string& code, imagedb::DateTime source_time,
                         imagedb::DateTime* dest_time);

 private:
  bool has_table_ = false;
  bool migrates_ = false;
  imagedb::DateTime stamp_ = 0;
  imagedb::Query lookup_;
};

}  // namespace imgsync::imgdb

#endif  // IMGSYNC_TOOLS_IMGDB_IMAGE_FILE_H_
