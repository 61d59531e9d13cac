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
#include <string_view>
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
  Field FieldByName(std::string_view name);

  // The current row's value as FieldByName reads it, without copying it out of SQLite:
  // storage_class is the field's, bytes what Field::Bytes() would hold (empty for NULL and
  // numbers). The bytes stay valid until this view reads another value, moves (First, Next,
  // Locate), closes, or something writes through its connection: made to hand an image
  // straight to a view on another connection (SetFieldBlobBorrowed), with no copy of its
  // own.
  struct PeekedValue {
    int storage_class = SQLITE_NULL;
    std::string_view bytes;
    bool IsNull() const { return storage_class == SQLITE_NULL; }
  };
  PeekedValue PeekField(std::string_view name);

  // Positions the view on the row whose `field` equals value exactly (binary comparison).
  // False, and nothing changes, when there is none. Reading fields and Edit then work on
  // that row; the walk itself goes on from where it was.
  bool Locate(std::string_view field, std::string_view value, TextForm form);

  // --- changes: Insert or Edit, set fields, then Post (or Cancel) ---
  State state() const { return state_; }
  void Insert();
  // Edits the current row; throws when there is none.
  void Edit();
  void SetFieldText(std::string_view field, std::string_view value, TextForm form);
  void SetFieldDateTime(std::string_view field, DateTime value);
  // Takes the bytes over; an empty value is stored as an empty BLOB, not as NULL.
  void SetFieldBlob(std::string_view field, std::string bytes);
  // The same without taking the bytes: they are read by Post and must stay valid until
  // the row is posted or cancelled (PeekField's bytes from a view on another connection).
  void SetFieldBlobBorrowed(std::string_view field, std::string_view bytes);
  void SetFieldNull(std::string_view field);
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
    bool borrowed;  // the value is `view`, owned by the caller; else `bytes`
    std::string_view view;
  };
  // A prepared INSERT or UPDATE for one sequence of assigned columns, so that a row written
  // like the one before finds its statement without building the text again.
  struct WriteStatement {
    State state;
    std::vector<int> columns;
    sqlite3_stmt* stmt;  // owned by statements_
  };
  int ColumnIndex(std::string_view name) const;  // throws FieldNotFoundError
  // Throws DatabaseError "Tabela fechada" unless Open has run: every walk, search and write
  // needs the statements Open prepares.
  void RequireOpen() const;
  Connection& Conn();
  StatementPtr PrepareOrThrow(const std::string& sql);
  sqlite3_stmt* Cached(const std::string& sql);
  sqlite3_stmt* WriteStatementFor();
  std::string WriteText() const;
  void EnsureFirstFetched();
  void Fetch();
  // The statement holding the current row's value of column (stepped; reset by
  // ReleasePeeked), and the value's index in it; null when there is no current row.
  sqlite3_stmt* StepToValue(Column& column, int* index);
  void ReleasePeeked();
  Assignment& Slot(std::string_view field, int type);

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
  std::vector<WriteStatement> writes_;
  // A lazy column's statement left on its row so that PeekField's bytes stay valid.
  sqlite3_stmt* peeked_ = nullptr;
  State state_ = State::kBrowse;
  int64_t edit_rowid_ = 0;
  // Only the first assignment_count_ are the row's; the others keep their buffers for the
  // next row.
  std::vector<Assignment> assignments_;
  size_t assignment_count_ = 0;
};

}  // namespace imgsync::imagedb

#endif  // IMGSYNC_IMAGEDB_TABLE_VIEW_H_
