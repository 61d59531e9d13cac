/*
 * Copies one column of a statement's current row into a Field and reads it back in the form asked
 * for, converting between storage classes: numbers become text, text becomes an integer or a
 * date-time, and UTF-8 text becomes the 8-bit code page. A Field keeps its storage class, so each
 * reader switches on it.
 */
#include "imagedb/field.h"

#include <cstdlib>

#include "platform/env.h"

namespace imgsync::imagedb {

Field Field::FromColumn(sqlite3_stmt* stmt, int column, std::string name) {
  Field f(std::move(name));
  f.ReadColumn(stmt, column);
  return f;
}

void Field::ReadColumn(sqlite3_stmt* stmt, int column) {
  // The other members are reset so that a reused field carries nothing of its previous value;
  // clear keeps the buffer's capacity.
  type_ = sqlite3_column_type(stmt, column);
  integer_ = 0;
  real_ = 0;
  bytes_.clear();
  switch (type_) {
    case SQLITE_INTEGER:
      integer_ = sqlite3_column_int64(stmt, column);
      break;
    case SQLITE_FLOAT:
      real_ = sqlite3_column_double(stmt, column);
      break;
    case SQLITE_TEXT: {
      const unsigned char* text = sqlite3_column_text(stmt, column);
      // The text pointer is taken before the byte count, so the count is that of the UTF-8 form.
      bytes_.assign(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, column));
      break;
    }
    case SQLITE_BLOB: {
      const void* blob = sqlite3_column_blob(stmt, column);
      const int size = sqlite3_column_bytes(stmt, column);
      // An empty BLOB can come back as a null pointer, so zero bytes leave bytes_ empty instead of
      // assigning from it.
      if (size > 0) bytes_.assign(static_cast<const char*>(blob), size);
      break;
    }
    default:
      break;
  }
}

std::string Field::AsUtf8() && {
  // Only text and BLOB hold bytes worth moving; numbers and NULL fall through to the const form.
  if (type_ == SQLITE_TEXT || type_ == SQLITE_BLOB) return std::move(bytes_);
  return static_cast<const Field&>(*this).AsUtf8();
}

std::string Field::AsUtf8() const& {
  switch (type_) {
    case SQLITE_INTEGER:
      return std::to_string(integer_);
    case SQLITE_FLOAT: {
      char buf[64];
      // 15 significant digits in SQLite's printf, whose ! flag keeps a whole value such as 2
      // reading as 2.0.
      sqlite3_snprintf(sizeof buf, buf, "%!.15g", real_);
      return buf;
    }
    case SQLITE_TEXT:
    case SQLITE_BLOB:
      return bytes_;
    default:
      return std::string();
  }
}

std::string Field::AsString() const {
  // Only TEXT is converted; a BLOB's bytes come back unchanged.
  if (type_ == SQLITE_TEXT) return platform::Env::Default()->Utf8ToAnsi(bytes_);
  return AsUtf8();
}

int64_t Field::AsInteger() const {
  switch (type_) {
    case SQLITE_INTEGER:
      return integer_;
    case SQLITE_FLOAT:
      // Truncates toward zero: 2.9 gives 2.
      return static_cast<int64_t>(real_);
    case SQLITE_TEXT:
      // Reads the leading digits only: "12abc" gives 12, and text without digits gives 0.
      return std::strtoll(bytes_.c_str(), nullptr, 10);
    default:
      return 0;
  }
}

std::optional<DateTime> Field::DateTimeValue() const {
  switch (type_) {
    case SQLITE_INTEGER:
      // Numbers are taken as Julian day numbers; text goes to the value forms' parser.
      return DateTimeFromJulianDay(static_cast<double>(integer_));
    case SQLITE_FLOAT:
      return DateTimeFromJulianDay(real_);
    case SQLITE_TEXT:
      return DateTimeFromText(bytes_);
    default:
      return std::nullopt;
  }
}

}  // namespace imgsync::imagedb
