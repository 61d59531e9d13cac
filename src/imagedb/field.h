// One column value of a result row, copied out of SQLite so that it outlives the statement.
#ifndef IMGSYNC_IMAGEDB_FIELD_H_
#define IMGSYNC_IMAGEDB_FIELD_H_

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imagedb/value_forms.h"

namespace imgsync::imagedb {

class Field {
 public:
  // A NULL value.
  explicit Field(std::string name = std::string()) : name_(std::move(name)) {}
  // The value of column `column` of stmt's current row.
  static Field FromColumn(sqlite3_stmt* stmt, int column, std::string name);
  // Takes the value of that column in place, keeping the name and the buffer, so that a
  // result read again and again reuses its memory.
  void ReadColumn(sqlite3_stmt* stmt, int column);
  // Sets the name; a no-op when it is the same.
  void SetName(std::string_view name) {
    if (name_ != name) name_.assign(name);
  }

  const std::string& name() const { return name_; }
  bool IsNull() const { return type_ == SQLITE_NULL; }
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int storage_class() const { return type_; }

  // Text in the system's 8-bit code page (characters it lacks come back replaced).
  std::string AsString() const;
  // The stored text unconverted (UTF-8); numbers in SQLite's text form; "" for NULL.
  std::string AsUtf8() const&;
  // The same, taken from a field about to go away (the usual FieldByName(...).AsUtf8()):
  // the text is moved out, not copied.
  std::string AsUtf8() &&;
  int64_t AsInteger() const;
  // The value read as a date-time by the stored value forms; no value reads as 0.
  DateTime AsDateTime() const { return DateTimeValue().value_or(0.0); }
  std::optional<DateTime> DateTimeValue() const;
  // The stored bytes (text or BLOB), byte for byte.
  const std::string& Bytes() const { return bytes_; }
  // Hands the stored bytes over without copying; the field is left empty.
  std::string TakeBytes() { return std::move(bytes_); }

 private:
  std::string name_;
  int type_ = SQLITE_NULL;
  int64_t integer_ = 0;
  double real_ = 0;
  std::string bytes_;
};

}  // namespace imgsync::imagedb

#endif  // IMGSYNC_IMAGEDB_FIELD_H_
