// The one error type of the data-access layer.
#ifndef IMGSYNC_IMAGEDB_DATABASE_ERROR_H_
#define IMGSYNC_IMAGEDB_DATABASE_ERROR_H_

#include <stdexcept>
#include <string>

struct sqlite3;

namespace imgsync::imagedb {

// The code of a failure of this layer itself (an unknown field, a query that was not created,
// a connection without a driver): SQLite's generic SQLITE_ERROR, so that no error ever carries
// 0, which reads as success.
inline constexpr int kLayerError = 1;

// Raised by every data-access operation that fails. code() is SQLite's (extended) result
// code, or the page codec's own code (1602, 1603, 1604) when the codec recorded the failure;
// kLayerError for failures of the layer itself.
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
