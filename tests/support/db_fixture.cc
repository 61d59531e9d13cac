/*
 * Builds and reads image-database files through a raw SQLite handle. DbHandle opens a file,
 * registers the codec VFS and applies the program's image password before any statement runs.
 * Every helper here reports failure by throwing std::runtime_error with the SQL or path and
 * SQLite's message. MakeImageDatabase creates the table in one of three shapes and inserts the
 * rows inside one transaction. ReadImageRows reads them back by column name, so all three shapes
 * come back as ImageRow values, and ImageBytes supplies repeatable image contents.
 */
#include "support/db_fixture.h"

#include <stdexcept>

#include "codec/codec.h"
#include "environment/image_password.h"
#include "imagedb/image_table.h"

namespace imgsync::test_support {
namespace {

// The statement goes straight into SqliteStmt so it is finalized on every path; a prepare error
// throws with the SQL text and the connection's message.
SqliteStmt Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db));
  }
  return SqliteStmt(raw);
}

bool EqualsIgnoreCase(const std::string& a, const char* b) {
  return sqlite3_stricmp(a.c_str(), b) == 0;
}

}  // namespace

DbHandle::DbHandle(const std::string& path) {
  // Runs before sqlite3_open_v2, so the VFS it registers is in place when the file is opened.
  codec::RegisterCodecVfs();
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // The handle is owned before rc is checked. If the constructor then throws, db_ is already
  // constructed and its destructor releases whatever handle the open returned.
  db_.reset(raw);
  if (rc != SQLITE_OK) throw std::runtime_error("open " + path + ": " + sqlite3_errstr(rc));
  // Keyed right after opening and before any statement, with the password the program uses for
  // image databases, so the file is read and written as the program would.
  const base::SecretString password = environment::ImageDatabasePassword();
  if (sqlite3_key(raw, password.data(), static_cast<int>(password.size())) != 0) {
    throw std::runtime_error("key " + path + ": " + sqlite3_errmsg(raw));
  }
}

void DbHandle::Exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = sql + ": " + (error ? error : "?");
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

std::string DbHandle::Text(const std::string& sql) {
  SqliteStmt stmt = Prepare(db_.get(), sql);
  const int rc = sqlite3_step(stmt.get());
  // A NULL first value and a statement with no row both yield the text "NULL"; only a step that
  // ends in an error throws.
  if (rc == SQLITE_ROW && sqlite3_column_type(stmt.get(), 0) != SQLITE_NULL) {
    return reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_.get()));
  }
  return "NULL";
}

int64_t DbHandle::Int(const std::string& sql) {
  SqliteStmt stmt = Prepare(db_.get(), sql);
  // Unlike Text, a query with no row throws here, since there is no number to return.
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
    throw std::runtime_error(sql + ": " + sqlite3_errmsg(db_.get()));
  }
  return sqlite3_column_int64(stmt.get(), 0);
}

void MakeImageDatabase(const std::string& path, const std::vector<ImageRow>& rows,
                       TableShape shape) {
  DbHandle db(path);
  // SQLite applies page_size only before the first table of a new file is created, so it must
  // precede CREATE TABLE; the info case expects these 1024-byte pages.
  db.Exec("PRAGMA page_size = 1024");
  switch (shape) {
    case TableShape::kCurrent:
      db.Exec(imagedb::kImageTableStatement);
      break;
    case TableShape::kWithoutLastEdit:
      db.Exec(imagedb::kOlderImageTableStatement);
      break;
    case TableShape::kLowerCaseLastEdit:
      db.Exec(
          "CREATE TABLE \"imagens\" (\"IMG_CODIGO\" Varchar(15) Primary Key NOT NULL DEFAULT "
          "(null), \"img_lastedit\" DATETIME,\"IMG_IMAGEM\" BLOB)");
      break;
  }
  db.Exec("BEGIN");
  // The older shape has no IMG_LASTEDIT, so its insert names two columns and never uses parameter
  // 2.
  const bool with_lastedit = shape != TableShape::kWithoutLastEdit;
  SqliteStmt insert = Prepare(
      db.get(), with_lastedit ? "INSERT INTO imagens VALUES (?1, ?2, ?3)"
                              : "INSERT INTO imagens (IMG_CODIGO, IMG_IMAGEM) VALUES (?1, ?3)");
  for (const ImageRow& row : rows) {
    // SQLITE_STATIC is enough because the row strings outlive the step, and the bindings are
    // cleared before the next row.
    sqlite3_bind_text(insert.get(), 1, row.code.data(), static_cast<int>(row.code.size()),
                      SQLITE_STATIC);
    // When left unbound, parameter 2 stays NULL, which is how nullopt and the older shape are
    // stored.
    if (with_lastedit && row.lastedit) {
      sqlite3_bind_text(insert.get(), 2, row.lastedit->data(),
                        static_cast<int>(row.lastedit->size()), SQLITE_STATIC);
    }
    if (row.image) {
      sqlite3_bind_blob(insert.get(), 3, row.image->data(), static_cast<int>(row.image->size()),
                        SQLITE_STATIC);
      // sqlite3_bind_blob with a null pointer binds NULL, so an empty image is rebound as a
      // zero-length BLOB to keep it distinct from a missing one.
      if (row.image->empty()) sqlite3_bind_zeroblob(insert.get(), 3, 0);
    }
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
      throw std::runtime_error("insert " + row.code + ": " + sqlite3_errmsg(db.get()));
    }
    sqlite3_reset(insert.get());
    // Without clearing, a row lacking lastedit or image would reuse the previous row's values.
    sqlite3_clear_bindings(insert.get());
  }
  db.Exec("COMMIT");
}

std::vector<ImageRow> ReadImageRows(const std::string& path) {
  DbHandle db(path);
  SqliteStmt stmt = Prepare(db.get(), "SELECT * FROM Imagens ORDER BY IMG_CODIGO");
  std::vector<ImageRow> rows;
  const int columns = sqlite3_column_count(stmt.get());
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    ImageRow row;
    for (int c = 0; c < columns; ++c) {
      const std::string name = sqlite3_column_name(stmt.get(), c);
      const bool null = sqlite3_column_type(stmt.get(), c) == SQLITE_NULL;
      // Columns are matched by name ignoring case, so the lower-case "img_lastedit" is found, and
      // a table without the column leaves lastedit nullopt.
      if (EqualsIgnoreCase(name, imagedb::kCodeColumn)) {
        row.code = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c));
      } else if (EqualsIgnoreCase(name, imagedb::kLastEditColumn) && !null) {
        row.lastedit = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), c));
      } else if (EqualsIgnoreCase(name, imagedb::kImageColumn) && !null) {
        const void* blob = sqlite3_column_blob(stmt.get(), c);
        const int size = sqlite3_column_bytes(stmt.get(), c);
        // A zero-length BLOB may come back with a null pointer, so size 0 becomes an empty string,
        // never nullopt.
        row.image = size > 0 ? std::string(static_cast<const char*>(blob), size) : std::string();
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string ImageBytes(int seed, size_t size) {
  std::string out(size, '\0');
  uint32_t x = 2463534242u ^ static_cast<uint32_t>(seed * 2654435761u);
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each byte is the low 8 bits of the shift-xor state. Every index with i % 7 == 3 is forced to
    // zero, so size 11 has zeros at 3 and 10 whatever the seed.
    out[i] = static_cast<char>(i % 7 == 3 ? 0 : x & 0xFF);
  }
  return out;
}

}  // namespace imgsync::test_support
