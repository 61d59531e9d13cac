// SQL names built from outside text (a table or column name read from a schema).
#ifndef IMGSYNC_BASE_SQL_NAME_H_
#define IMGSYNC_BASE_SQL_NAME_H_

#include <string>

namespace imgsync::base {

// name as a quoted SQL identifier: whatever it holds, it stays one name in the statement.
inline std::string QuoteSqlName(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

}  // namespace imgsync::base

#endif  // IMGSYNC_BASE_SQL_NAME_H_
