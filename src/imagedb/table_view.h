// A table view: walks one table row by row in the order of its key and inserts and edits
// rows. Only one row is in memory at a time, and columns declared BLOB are read from the
// file only when asked for, one value at a time, so a walk over a large image table stays
// small whatever the table's size.
#ifndef IMGSYNC_IMAGEDB_TABLE_VIEW_H_
#define IMGSYNC_IMAGEDB_TABLE_VIEW_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "imagedb/connection.h"
#include "imagedb/field.h"

namespace imgsync::imagedb {

class TableView : public ConnectionClient {
 public:
  // How a text value handed to the view is encoded.
  enum class TextForm { kAnsi, kUtf8 };
  enum class State { kBrowse, kInsert, kEdit };

  TableView() = default;
  ~TableView() override;
  TableView(const TableView&) = delete;
  TableView& operator=(const TableView&) = delete;

  void SetConnection(Connection* connection);
  void SetTableName(std::string name);

  // Reads the table's columns and prepares the walk; the first row is fetched when first
  // asked for. Throws DatabaseError (for example when the table does not exist).
  void Open();
  // Abandons a row being inserted or edited and finalizes every statement.
  void Close();
  bool active() const { return active_; }

  // --- walk, in key order ---
  void First();
  void Next();
  bool Eof();
  bool IsEmpty();
  // The current row's value (the walked row, or the row found by Locate). Throws
  // FieldNotFoundError for a column the table lacks (ASCII case ignored).
  Field FieldByName(const std::string& name);

  // Positions the view on the row whose `field` equals value exactly (binary comparison).
  // False, and nothing changes, when there is none. Reading fields and Edit then work on
  // that row; the walk itself goes on from where it was.
  bool Locate(const std::string& field, const std::string& value, TextForm form);

  // --- changes: Insert or Edit, set fields, then Post (or Cancel) ---
  State state() const { return state_; }
  void Insert();
  // Edits the current row; throws when there is none.
  void Edit();
  void SetFieldText(const std::string& field, const std::string& value, TextForm form);
  void SetFieldDateTime(const std::string& field, DateTime value);
  // Takes the bytes over; an empty value is stored as an empty BLOB, not as NULL.
  void SetFieldBlob(const std::string& field, std::string bytes);
  void SetFieldNull(const std::string& field);
  // Writes the row: one INSERT of the columns set, or one UPDATE of them addressed by the
  // row's rowid. Throws DatabaseError; the row then stays in insert or edit mode.
  void Post();
  void Cancel();

  void ConnectionClosing() override { Close(); }
  void ConnectionReleased() override;

 private:
  struct Column {
    std::string name;
    bool lazy;  // declared BLOB: read only on demand
    int walk_index;
    // Prepared on first use and kept until Close: a walk reads and locates once per row.
    StatementPtr read_by_rowid;
    StatementPtr locate;
  };
  struct Assignment {
    int column;
    int type;  // SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL
    std::string bytes;
  };
  int ColumnIndex(const std::string& name) const;  // throws FieldNotFoundError
  Connection& Conn();
  StatementPtr PrepareOrThrow(const std::string& sql);
  sqlite3_stmt* Cached(const std::string& sql);
  void EnsureFirstFetched();
  void Fetch();
  void Assign(const std::string& field, int type, std::string bytes);
  std::string Quoted(const std::string& identifier) const;

  Connection* connection_ = nullptr;  // not owned
  std::string table_;
  std::string quoted_table_;  // UTF-8, set by Open
  bool active_ = false;
  std::vector<Column> columns_;
  std::string order_by_;
  StatementPtr walk_;
  bool fetched_ = false;  // the walk has fetched (or tried) its current row
  bool walk_has_row_ = false;
  std::optional<int64_t> located_rowid_;
  std::map<std::string, StatementPtr> statements_;  // by UTF-8 text
  State state_ = State::kBrowse;
  int64_t edit_rowid_ = 0;
  std::vector<Assignment> assignments_;
};

}  // namespace imgsync::imagedb

#endif  // IMGSYNC_IMAGEDB_TABLE_VIEW_H_
