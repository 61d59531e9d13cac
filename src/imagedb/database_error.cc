/*
 * Builds DatabaseError values, either from a failed SQLite call (preferring what the page codec
 * recorded) or for a field the result lacks.
 */
#include "imagedb/database_error.h"

#include <sqlite3.h>

#include "codec/codec.h"

static_assert(imgsync::imagedb::kLayerError == SQLITE_ERROR);

namespace imgsync::imagedb {

DatabaseError SqliteError(sqlite3* db, int rc) {
  if (db != nullptr) {
    const char* text = nullptr;
    int length = 0;
    int code = 0;
    // A codec record wins over SQLite's own message, and a negative length gives an empty text.
    if (codec::CodecLastError(db, &text, &length, &code) == 1 && text != nullptr) {
      return DatabaseError(std::string(text, length > 0 ? length : 0), code);
    }
    return DatabaseError(sqlite3_errmsg(db), rc);
  }
  return DatabaseError(sqlite3_errstr(rc), rc);
}

DatabaseError FieldNotFoundError(const std::string& name) {
  return DatabaseError("Campo '" + name + "' não encontrado", kLayerError);
}

}  // namespace imgsync::imagedb
