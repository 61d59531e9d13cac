// The one error type of the data-access layer.
#ifndef IMGSYNC_IMAGEDB_DATABASE_ERROR_H_
#define IMGSYNC_IMAGEDB_DATABASE_ERROR_H_

#include <sqlite3.h>

#include <stdexcept>
#include <string>

namespace imgsync::imagedb {

// Raised by every data-access operation that fails. code() is SQLite's (extended) result
// code, or the page codec's own code (1602, 1603, 1604) when the codec recorded the failure;
// 0 for failures of the layer itself (an unknown field, a missing connection).
class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// The error for a failed SQLite call on db with result code rc: the codec's recorded text and
// code when it has one, else SQLite's message for the handle.
DatabaseError SqliteError(sqlite3* db, int rc);

// "Campo '<name>' não encontrado": a field that the data set does not have.
DatabaseError FieldNotFoundError(const std::string& name);

}  // namespace imgsync::imagedb

#endif  // IMGSYNC_IMAGEDB_DATABASE_ERROR_H_
