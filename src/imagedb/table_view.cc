/*
 * Gives a cursor over one SQLite table of a Connection, through which the table's rows are read,
 * found, inserted and edited. Open reads the columns from a probe statement and prepares one walk
 * that selects rowid and every column not declared BLOB, in key order or else rowid order. BLOB
 * columns are read one value at a time by rowid. Locate sets a rowid that takes the place of the
 * walked row for reads and Edit until the view moves. Insert or Edit, then the SetField calls,
 * then Post collect values in reused slots and run a cached INSERT or UPDATE. The view registers
 * with its connection so that closing the connection closes the view first.
 */
#include "imagedb/table_view.h"

#include "base/ascii.h"
#include "base/sql_name.h"
#include "imagedb/database_error.h"
#include "platform/env.h"

namespace imgsync::imagedb {
namespace {

using base::QuoteSqlName;

// A plain scan over every start position: a needle longer than the haystack finds nothing, and an
// empty needle matches at position 0.
bool ContainsIgnoreAsciiCase(std::string_view haystack, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (base::AsciiEqualsIgnoreCase(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

}  // namespace

TableView::~TableView() {
  // Closing comes before unregistering, so the statements are finalized while the connection is
  // still attached.
  Close();
  if (connection_ != nullptr) connection_->Unregister(this);
}

void TableView::SetConnection(Connection* connection) {
  // Setting the same connection again keeps the open statements. Any other connection closes the
  // view, because its statements belong to the old connection.
  if (connection == connection_) return;
  Close();
  if (connection_ != nullptr) connection_->Unregister(this);
  connection_ = connection;
  if (connection_ != nullptr) connection_->Register(this);
}

void TableView::SetTableName(std::string name) {
  // A new name closes the view, and Open must run again before the view can be used.
  Close();
  table_ = std::move(name);
}

Connection& TableView::Conn() {
  if (connection_ == nullptr) throw DatabaseError("Tabela sem conexão", SQLITE_MISUSE);
  return *connection_;
}

void TableView::RequireOpen() const {
  if (!active_) throw DatabaseError("Tabela fechada", SQLITE_MISUSE);
}

StatementPtr TableView::PrepareOrThrow(const std::string& sql) {
  // A null statement is turned into an error here, so the statements this view keeps are never
  // null.
  StatementPtr stmt = Conn().Prepare(sql);
  if (stmt == nullptr) throw DatabaseError("Comando vazio", SQLITE_MISUSE);
  return stmt;
}

sqlite3_stmt* TableView::Cached(const std::string& sql) {
  auto it = statements_.find(sql);
  // If preparing throws, nothing is added to the map. The raw pointer returned stays valid until
  // Close clears statements_.
  if (it == statements_.end()) it = statements_.emplace(sql, PrepareOrThrow(sql)).first;
  return it->second.get();
}

void TableView::Open() {
  // An open view is left as it is. Columns are read again only after Close.
  if (active_) return;
  Connection& conn = Conn();
  sqlite3* db = conn.handle();
  // The name is held in the system code page and converted here, because SQLite takes names as
  // UTF-8.
  const std::string table = platform::Env::Default()->AnsiToUtf8(table_);
  quoted_table_ = QuoteSqlName(table);
  // Column names and declared types come from the prepared statement; it is never run.
  StatementPtr probe = conn.Prepare("SELECT * FROM " + quoted_table_);
  columns_.clear();
  // Column 0 of the walk is always rowid, which is why walk indexes start at 1. For columns id
  // INTEGER, img BLOB, name TEXT, the walk selects "rowid, id, name": id gets 1, img gets -1
  // (lazy), and name gets 2.
  std::string walk_columns = "rowid";
  std::string key_columns;
  const int count = sqlite3_column_count(probe.get());
  int walk_index = 1;
  for (int c = 0; c < count; ++c) {
    const std::string name = sqlite3_column_name(probe.get(), c);
    const char* declared = sqlite3_column_decltype(probe.get(), c);
    // A column with no declared type (sqlite3_column_decltype gives null) is never lazy. A type
    // such as "longblob" is lazy, because the match ignores case.
    const bool lazy = declared != nullptr && ContainsIgnoreAsciiCase(declared, "BLOB");
    columns_.push_back({name, lazy, lazy ? -1 : walk_index, nullptr, nullptr});
    if (!lazy) {
      walk_columns += ", " + QuoteSqlName(name);
      ++walk_index;
    }
    int primary_key = 0;
    // If the metadata lookup fails, the column is not treated as a key column. Columns of a
    // composite key are joined in table column order.
    if (sqlite3_table_column_metadata(db, nullptr, table.c_str(), name.c_str(), nullptr, nullptr,
                                      nullptr, &primary_key, nullptr) == SQLITE_OK &&
        primary_key != 0) {
      key_columns += (key_columns.empty() ? "" : ", ") + QuoteSqlName(name);
    }
  }
  order_by_ = key_columns.empty() ? "rowid" : key_columns;
  walk_ =
      conn.Prepare("SELECT " + walk_columns + " FROM " + quoted_table_ + " ORDER BY " + order_by_);
  // The first row is not stepped here. Eof, Next or a field read fetches it on first use.
  fetched_ = false;
  walk_has_row_ = false;
  located_rowid_.reset();
  state_ = State::kBrowse;
  active_ = true;
}

void TableView::Close() {
  // Order matters here. Cancel drops borrowed views. ReleasePeeked resets peeked_ while the column
  // statement it points to still exists. writes_ goes before statements_ because its pointers are
  // owned by statements_. Column names stay, and their statements are finalized.
  Cancel();
  ReleasePeeked();
  located_rowid_.reset();
  fetched_ = false;
  walk_has_row_ = false;
  walk_.reset();
  for (Column& column : columns_) {
    column.read_by_rowid.reset();
    column.locate.reset();
  }
  writes_.clear();
  statements_.clear();
  active_ = false;
}

void TableView::ConnectionReleased() {
  // Close runs while connection_ is still set. Clearing it afterwards keeps the destructor from
  // unregistering from a connection that is already gone.
  Close();
  connection_ = nullptr;
}

void TableView::Fetch() {
  RequireOpen();
  fetched_ = true;
  walk_has_row_ = false;
  // If Step throws, the view counts as fetched with no row, so Eof reports the end.
  walk_has_row_ = Conn().Step(walk_.get());
}

void TableView::EnsureFirstFetched() {
  if (!fetched_) Fetch();
}

void TableView::First() {
  RequireOpen();
  ReleasePeeked();
  located_rowid_.reset();
  // Resetting the walk runs its query again from the first row in key order.
  sqlite3_reset(walk_.get());
  Fetch();
}

void TableView::Next() {
  ReleasePeeked();
  // Dropping the located rowid returns reads to the walked row. Once the walk has no row, it is
  // not stepped again.
  located_rowid_.reset();
  EnsureFirstFetched();
  if (walk_has_row_) Fetch();
}

bool TableView::Eof() {
  EnsureFirstFetched();
  return !walk_has_row_;
}

bool TableView::IsEmpty() {
  RequireOpen();
  // This query does not depend on the walk position. The cached statement is reset after each use
  // so the next call runs it again.
  sqlite3_stmt* stmt = Cached("SELECT 1 FROM " + quoted_table_ + " LIMIT 1");
  const bool has_row = Conn().Step(stmt);
  sqlite3_reset(stmt);
  return !has_row;
}

// Returns the first match in table column order. An exact match wins at that column, otherwise
// ASCII case is ignored.
int TableView::ColumnIndex(std::string_view name) const {
  for (size_t c = 0; c < columns_.size(); ++c) {
    // The exact spelling, the usual case, is taken without folding.
    if (columns_[c].name == name || base::AsciiEqualsIgnoreCase(columns_[c].name, name)) {
      return static_cast<int>(c);
    }
  }
  throw FieldNotFoundError(std::string(name));
}

void TableView::ReleasePeeked() {
  if (peeked_ == nullptr) return;
  // Resetting the statement frees the row that bytes returned by PeekField point into.
  sqlite3_reset(peeked_);
  peeked_ = nullptr;
}

sqlite3_stmt* TableView::StepToValue(Column& column, int* index) {
  // The located row comes before the walked row. A column the walk already selected is read
  // straight from the walk statement with no further query. A lazy column takes the rowid from
  // walk column 0 and runs its own query by rowid.
  std::optional<int64_t> rowid = located_rowid_;
  if (!rowid) {
    EnsureFirstFetched();
    if (!walk_has_row_) return nullptr;
    if (!column.lazy) {
      *index = column.walk_index;
      return walk_.get();
    }
    rowid = sqlite3_column_int64(walk_.get(), 0);
  }
  if (column.read_by_rowid == nullptr) {
    column.read_by_rowid = PrepareOrThrow("SELECT " + QuoteSqlName(column.name) + " FROM " +
                                          quoted_table_ + " WHERE rowid = ?1");
  }
  sqlite3_stmt* stmt = column.read_by_rowid.get();
  // The rowid is bound again on every call. Between calls the statement is left stepped (peeked_)
  // or reset.
  sqlite3_bind_int64(stmt, 1, *rowid);
  bool found = false;
  try {
    found = Conn().Step(stmt);
  } catch (...) {
    sqlite3_reset(stmt);
    throw;
  }
  // The row can be gone since it was walked or located, for example after a delete. The value then
  // reads as no row.
  if (!found) {
    sqlite3_reset(stmt);
    return nullptr;
  }
  // The statement stays on its row so the caller can read the value. ReleasePeeked resets it.
  peeked_ = stmt;
  *index = 0;
  return stmt;
}

Field TableView::FieldByName(std::string_view name) {
  RequireOpen();
  ReleasePeeked();
  Column& column = columns_[ColumnIndex(name)];
  int index = 0;
  sqlite3_stmt* stmt = StepToValue(column, &index);
  // With no current row, the result is a Field that carries only the column name.
  if (stmt == nullptr) return Field(column.name);
  Field field = Field::FromColumn(stmt, index, column.name);
  // The value has been copied into the Field, so the lazy statement can be released at once.
  ReleasePeeked();
  return field;
}

TableView::PeekedValue TableView::PeekField(std::string_view name) {
  RequireOpen();
  // The last peek is released first, so bytes from an earlier PeekField become invalid here.
  ReleasePeeked();
  Column& column = columns_[ColumnIndex(name)];
  int index = 0;
  sqlite3_stmt* stmt = StepToValue(column, &index);
  PeekedValue value;
  if (stmt == nullptr) return value;
  value.storage_class = sqlite3_column_type(stmt, index);
  const void* data = nullptr;
  // Text or blob is fetched before sqlite3_column_bytes, so the byte count matches the form that
  // was read. NULL and numbers leave data null, and bytes stay empty.
  if (value.storage_class == SQLITE_TEXT) data = sqlite3_column_text(stmt, index);
  if (value.storage_class == SQLITE_BLOB) data = sqlite3_column_blob(stmt, index);
  const int size = data == nullptr ? 0 : sqlite3_column_bytes(stmt, index);
  if (size > 0) value.bytes = std::string_view(static_cast<const char*>(data), size);
  return value;
}

bool TableView::Locate(std::string_view field, std::string_view value, TextForm form) {
  RequireOpen();
  Column& column = columns_[ColumnIndex(field)];
  ReleasePeeked();
  std::string converted;
  // converted lives until this function returns, and the statement is reset and unbound before
  // that, so binding with SQLITE_STATIC is enough.
  if (form == TextForm::kAnsi) converted = platform::Env::Default()->AnsiToUtf8(std::string(value));
  const std::string_view text = form == TextForm::kAnsi ? std::string_view(converted) : value;
  if (column.locate == nullptr) {
    column.locate = PrepareOrThrow("SELECT rowid FROM " + quoted_table_ + " WHERE " +
                                   QuoteSqlName(column.name) + " = ?1 COLLATE BINARY LIMIT 1");
  }
  sqlite3_stmt* stmt = column.locate.get();
  sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  bool found = false;
  int64_t rowid = 0;
  try {
    found = Conn().Step(stmt);
    if (found) rowid = sqlite3_column_int64(stmt, 0);
  } catch (...) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    throw;
  }
  // Resetting and clearing on both paths keeps the cached statement from holding the caller's text
  // after this call.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // A miss leaves the previous located row, or the walk position, as it was.
  if (found) located_rowid_ = rowid;
  return found;
}

void TableView::Insert() {
  RequireOpen();
  // Cancel drops any assignments from an earlier insert or edit.
  Cancel();
  state_ = State::kInsert;
}

void TableView::Edit() {
  RequireOpen();
  int64_t rowid = 0;
  if (located_rowid_) {
    rowid = *located_rowid_;
  } else {
    EnsureFirstFetched();
    if (!walk_has_row_) throw DatabaseError("Nenhum registro para editar", SQLITE_MISUSE);
    rowid = sqlite3_column_int64(walk_.get(), 0);
  }
  Cancel();
  edit_rowid_ = rowid;
  state_ = State::kEdit;
}

TableView::Assignment& TableView::Slot(std::string_view field, int type) {
  // Each later SetField call goes through here, so setting a field in browse state throws.
  if (state_ == State::kBrowse) {
    throw DatabaseError("A tabela não está em modo de inserção ou edição", SQLITE_MISUSE);
  }
  const int column = ColumnIndex(field);
  Assignment* slot = nullptr;
  // Setting the same column twice overwrites its slot and keeps its first position. The order in
  // which columns are first set decides the statement's shape.
  for (size_t i = 0; i < assignment_count_ && slot == nullptr; ++i) {
    if (assignments_[i].column == column) slot = &assignments_[i];
  }
  if (slot == nullptr) {
    // Slots past assignment_count_ are reused with their buffers. The vector only grows, and the
    // slot pointer is taken after any growth.
    if (assignment_count_ == assignments_.size()) assignments_.emplace_back();
    slot = &assignments_[assignment_count_++];
    slot->column = column;
  }
  // Type and borrowing are reset on every set. The bytes keep their capacity for the setter to
  // fill.
  slot->type = type;
  slot->borrowed = false;
  slot->view = std::string_view();
  return *slot;
}

void TableView::SetFieldText(std::string_view field, std::string_view value, TextForm form) {
  if (form == TextForm::kAnsi) {
    std::string utf8 = platform::Env::Default()->AnsiToUtf8(std::string(value));
    Slot(field, SQLITE_TEXT).bytes = std::move(utf8);
  } else {
    Slot(field, SQLITE_TEXT).bytes.assign(value);
  }
}

void TableView::SetFieldDateTime(std::string_view field, DateTime value) {
  char text[kDateTimeTextCapacity];
  // The date text is written into a stack buffer and copied into the slot's kept buffer, so a
  // short value usually needs no allocation.
  const size_t length = WriteDateTimeText(value, text);
  Slot(field, SQLITE_TEXT).bytes.assign(text, length);
}

void TableView::SetFieldBlob(std::string_view field, std::string bytes) {
  Slot(field, SQLITE_BLOB).bytes = std::move(bytes);
}

void TableView::SetFieldBlobBorrowed(std::string_view field, std::string_view bytes) {
  Assignment& slot = Slot(field, SQLITE_BLOB);
  // Only the view is kept. Post reads through it, so the caller's bytes must outlive Post or
  // Cancel.
  slot.borrowed = true;
  slot.view = bytes;
}

void TableView::SetFieldNull(std::string_view field) { Slot(field, SQLITE_NULL).bytes.clear(); }

std::string TableView::WriteText() const {
  // Example: an insert of name then img builds "INSERT INTO t (name, img) VALUES (?1, ?2)", with
  // names as QuoteSqlName gives them. An edit of the same columns builds "UPDATE t SET name = ?1,
  // img = ?2 WHERE rowid = ?3".
  const std::string& table = quoted_table_;
  const size_t count = assignment_count_;
  if (state_ == State::kInsert) {
    if (count == 0) return "INSERT INTO " + table + " DEFAULT VALUES";
    std::string names, markers;
    for (size_t i = 0; i < count; ++i) {
      names += (i ? ", " : "") + QuoteSqlName(columns_[assignments_[i].column].name);
      markers += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    return "INSERT INTO " + table + " (" + names + ") VALUES (" + markers + ")";
  }
  std::string sets;
  for (size_t i = 0; i < count; ++i) {
    sets += (i ? ", " : "") + QuoteSqlName(columns_[assignments_[i].column].name) + " = ?" +
            std::to_string(i + 1);
  }
  return "UPDATE " + table + " SET " + sets + " WHERE rowid = ?" + std::to_string(count + 1);
}

sqlite3_stmt* TableView::WriteStatementFor() {
  // A cached statement is reused only for the same state and the same columns in the same order.
  // An edit of name, img does not reuse a statement made for img, name.
  for (const WriteStatement& write : writes_) {
    if (write.state != state_ || write.columns.size() != assignment_count_) continue;
    size_t same = 0;
    while (same < assignment_count_ && write.columns[same] == assignments_[same].column) ++same;
    if (same == assignment_count_) return write.stmt;
  }
  sqlite3_stmt* stmt = Cached(WriteText());
  WriteStatement write{state_, {}, stmt};
  for (size_t i = 0; i < assignment_count_; ++i) write.columns.push_back(assignments_[i].column);
  writes_.push_back(std::move(write));
  return stmt;
}

void TableView::Post() {
  if (state_ == State::kBrowse) return;
  // An edit with nothing set writes nothing and just leaves edit mode.
  if (state_ == State::kEdit && assignment_count_ == 0) {
    Cancel();
    return;
  }
  sqlite3_stmt* stmt = WriteStatementFor();
  Connection& conn = Conn();
  auto unbind = [stmt] {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  };
  int rc = SQLITE_OK;
  for (size_t i = 0; i < assignment_count_ && rc == SQLITE_OK; ++i) {
    const Assignment& a = assignments_[i];
    // Values are bound with SQLITE_STATIC, so the slot buffers and borrowed bytes must stay
    // untouched until unbind. That is why Cancel runs only after the step.
    const std::string_view value = a.borrowed ? a.view : std::string_view(a.bytes);
    const int index = static_cast<int>(i + 1);
    if (a.type == SQLITE_NULL) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (a.type == SQLITE_TEXT) {
      rc = sqlite3_bind_text64(stmt, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
    } else if (value.empty()) {
      rc = sqlite3_bind_zeroblob(stmt, index, 0);
    } else {
      rc = sqlite3_bind_blob64(stmt, index, value.data(), value.size(), SQLITE_STATIC);
    }
  }
  if (rc == SQLITE_OK && state_ == State::kEdit) {
    // The rowid goes in the last parameter, one past the assigned columns, matching WriteText.
    rc = sqlite3_bind_int64(stmt, static_cast<int>(assignment_count_ + 1), edit_rowid_);
  }
  if (rc != SQLITE_OK) {
    unbind();
    throw SqliteError(conn.handle(), rc);
  }
  try {
    conn.Step(stmt);
  } catch (...) {
    unbind();
    throw;
  }
  // The statement is unbound before the check below, so a throw there leaves no dangling binding.
  unbind();
  // The UPDATE addresses the row by rowid, so zero changes means the edited row is no longer
  // there. After this throw the view stays in edit mode.
  if (state_ == State::kEdit && sqlite3_changes64(conn.handle()) != 1) {
    throw DatabaseError("O registro a alterar não existe mais", SQLITE_NOTFOUND);
  }
  Cancel();
}

void TableView::Cancel() {
  state_ = State::kBrowse;
  edit_rowid_ = 0;
  // The slots stay for the next row with the buffers of small values (codes, times); an
  // image's buffer, and any caller's borrowed bytes, are let go with the row.
  constexpr size_t kKeptBytes = 256;
  for (Assignment& a : assignments_) {
    a.borrowed = false;
    a.view = std::string_view();
    if (a.bytes.capacity() > kKeptBytes) {
      std::string().swap(a.bytes);
    } else {
      a.bytes.clear();
    }
  }
  // Only the count is reset. The slots stay for Slot to reuse.
  assignment_count_ = 0;
}

}  // namespace imgsync::imagedb
