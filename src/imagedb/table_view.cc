#include "imagedb/table_view.h"

#include "base/ascii.h"
#include "imagedb/database_error.h"
#include "platform/env.h"

namespace imgsync::imagedb {
namespace {

bool ContainsIgnoreAsciiCase(std::string_view haystack, std::string_view needle) {
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (base::AsciiEqualsIgnoreCase(haystack.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

}  // namespace

TableView::~TableView() {
  Close();
  if (connection_ != nullptr) connection_->Unregister(this);
}

void TableView::SetConnection(Connection* connection) {
  if (connection == connection_) return;
  Close();
  if (connection_ != nullptr) connection_->Unregister(this);
  connection_ = connection;
  if (connection_ != nullptr) connection_->Register(this);
}

void TableView::SetTableName(std::string name) {
  Close();
  table_ = std::move(name);
}

Connection& TableView::Conn() {
  if (connection_ == nullptr) throw DatabaseError("Tabela sem conexão", SQLITE_MISUSE);
  return *connection_;
}

std::string TableView::Quoted(const std::string& identifier) const {
  std::string out = "\"";
  for (char c : identifier) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

StatementPtr TableView::PrepareOrThrow(const std::string& sql) {
  StatementPtr stmt = Conn().Prepare(sql);
  if (stmt == nullptr) throw DatabaseError("Comando vazio", SQLITE_MISUSE);
  return stmt;
}

sqlite3_stmt* TableView::Cached(const std::string& sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) it = statements_.emplace(sql, PrepareOrThrow(sql)).first;
  return it->second.get();
}

void TableView::Open() {
  if (active_) return;
  Connection& conn = Conn();
  sqlite3* db = conn.handle();
  const std::string table = platform::Env::Default()->AnsiToUtf8(table_);
  quoted_table_ = Quoted(table);
  // Column names and declared types come from the prepared statement; it is never run.
  StatementPtr probe = conn.Prepare("SELECT * FROM " + quoted_table_);
  columns_.clear();
  std::string walk_columns = "rowid";
  std::string key_columns;
  const int count = sqlite3_column_count(probe.get());
  int walk_index = 1;
  for (int c = 0; c < count; ++c) {
    const std::string name = sqlite3_column_name(probe.get(), c);
    const char* declared = sqlite3_column_decltype(probe.get(), c);
    const bool lazy = declared != nullptr && ContainsIgnoreAsciiCase(declared, "BLOB");
    columns_.push_back({name, lazy, lazy ? -1 : walk_index, nullptr, nullptr});
    if (!lazy) {
      walk_columns += ", " + Quoted(name);
      ++walk_index;
    }
    int primary_key = 0;
    if (sqlite3_table_column_metadata(db, nullptr, table.c_str(), name.c_str(), nullptr, nullptr,
                                      nullptr, &primary_key, nullptr) == SQLITE_OK &&
        primary_key != 0) {
      key_columns += (key_columns.empty() ? "" : ", ") + Quoted(name);
    }
  }
  order_by_ = key_columns.empty() ? "rowid" : key_columns;
  walk_ =
      conn.Prepare("SELECT " + walk_columns + " FROM " + quoted_table_ + " ORDER BY " + order_by_);
  fetched_ = false;
  walk_has_row_ = false;
  located_rowid_.reset();
  state_ = State::kBrowse;
  active_ = true;
}

void TableView::Close() {
  Cancel();
  located_rowid_.reset();
  fetched_ = false;
  walk_has_row_ = false;
  walk_.reset();
  for (Column& column : columns_) {
    column.read_by_rowid.reset();
    column.locate.reset();
  }
  statements_.clear();
  active_ = false;
}

void TableView::ConnectionReleased() {
  Close();
  connection_ = nullptr;
}

void TableView::Fetch() {
  if (!active_) throw DatabaseError("Tabela fechada", SQLITE_MISUSE);
  fetched_ = true;
  walk_has_row_ = false;
  walk_has_row_ = Conn().Step(walk_.get());
}

void TableView::EnsureFirstFetched() {
  if (!fetched_) Fetch();
}

void TableView::First() {
  if (!active_) throw DatabaseError("Tabela fechada", SQLITE_MISUSE);
  located_rowid_.reset();
  sqlite3_reset(walk_.get());
  Fetch();
}

void TableView::Next() {
  located_rowid_.reset();
  EnsureFirstFetched();
  if (walk_has_row_) Fetch();
}

bool TableView::Eof() {
  EnsureFirstFetched();
  return !walk_has_row_;
}

bool TableView::IsEmpty() {
  if (!active_) throw DatabaseError("Tabela fechada", SQLITE_MISUSE);
  sqlite3_stmt* stmt = Cached("SELECT 1 FROM " + quoted_table_ + " LIMIT 1");
  const bool has_row = Conn().Step(stmt);
  sqlite3_reset(stmt);
  return !has_row;
}

int TableView::ColumnIndex(const std::string& name) const {
  for (size_t c = 0; c < columns_.size(); ++c) {
    if (base::AsciiEqualsIgnoreCase(columns_[c].name, name)) return static_cast<int>(c);
  }
  throw FieldNotFoundError(name);
}

Field TableView::FieldByName(const std::string& name) {
  if (!active_) throw DatabaseError("Tabela fechada", SQLITE_MISUSE);
  Column& column = columns_[ColumnIndex(name)];
  std::optional<int64_t> rowid = located_rowid_;
  if (!rowid) {
    EnsureFirstFetched();
    if (!walk_has_row_) return Field(column.name);
    if (!column.lazy) return Field::FromColumn(walk_.get(), column.walk_index, column.name);
    rowid = sqlite3_column_int64(walk_.get(), 0);
  }
  if (column.read_by_rowid == nullptr) {
    column.read_by_rowid = PrepareOrThrow("SELECT " + Quoted(column.name) + " FROM " +
                                          quoted_table_ + " WHERE rowid = ?1");
  }
  sqlite3_stmt* stmt = column.read_by_rowid.get();
  sqlite3_bind_int64(stmt, 1, *rowid);
  Field field(column.name);
  try {
    if (Conn().Step(stmt)) field = Field::FromColumn(stmt, 0, column.name);
  } catch (...) {
    sqlite3_reset(stmt);
    throw;
  }
  sqlite3_reset(stmt);
  return field;
}

bool TableView::Locate(const std::string& field, const std::string& value, TextForm form) {
  if (!active_) throw DatabaseError("Tabela fechada", SQLITE_MISUSE);
  Column& column = columns_[ColumnIndex(field)];
  const std::string text =
      form == TextForm::kAnsi ? platform::Env::Default()->AnsiToUtf8(value) : value;
  if (column.locate == nullptr) {
    column.locate = PrepareOrThrow("SELECT rowid FROM " + quoted_table_ + " WHERE " +
                                   Quoted(column.name) + " = ?1 COLLATE BINARY LIMIT 1");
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
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (found) located_rowid_ = rowid;
  return found;
}

void TableView::Insert() {
  if (!active_) throw DatabaseError("Tabela fechada", SQLITE_MISUSE);
  Cancel();
  state_ = State::kInsert;
}

void TableView::Edit() {
  if (!active_) throw DatabaseError("Tabela fechada", SQLITE_MISUSE);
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

void TableView::Assign(const std::string& field, int type, std::string bytes) {
  if (state_ == State::kBrowse) {
    throw DatabaseError("A tabela não está em modo de inserção ou edição", SQLITE_MISUSE);
  }
  const int column = ColumnIndex(field);
  for (Assignment& a : assignments_) {
    if (a.column == column) {
      a.type = type;
      a.bytes = std::move(bytes);
      return;
    }
  }
  assignments_.push_back({column, type, std::move(bytes)});
}

void TableView::SetFieldText(const std::string& field, const std::string& value, TextForm form) {
  Assign(field, SQLITE_TEXT,
         form == TextForm::kAnsi ? platform::Env::Default()->AnsiToUtf8(value) : value);
}

void TableView::SetFieldDateTime(const std::string& field, DateTime value) {
  Assign(field, SQLITE_TEXT, DateTimeToText(value));
}

void TableView::SetFieldBlob(const std::string& field, std::string bytes) {
  Assign(field, SQLITE_BLOB, std::move(bytes));
}

void TableView::SetFieldNull(const std::string& field) { Assign(field, SQLITE_NULL, {}); }

void TableView::Post() {
  if (state_ == State::kBrowse) return;
  const std::string& table = quoted_table_;
  std::string sql;
  if (state_ == State::kInsert) {
    if (assignments_.empty()) {
      sql = "INSERT INTO " + table + " DEFAULT VALUES";
    } else {
      std::string names, markers;
      for (size_t i = 0; i < assignments_.size(); ++i) {
        names += (i ? ", " : "") + Quoted(columns_[assignments_[i].column].name);
        markers += (i ? ", ?" : "?") + std::to_string(i + 1);
      }
      sql = "INSERT INTO " + table + " (" + names + ") VALUES (" + markers + ")";
    }
  } else {
    if (assignments_.empty()) {
      Cancel();
      return;
    }
    std::string sets;
    for (size_t i = 0; i < assignments_.size(); ++i) {
      sets += (i ? ", " : "") + Quoted(columns_[assignments_[i].column].name) + " = ?" +
              std::to_string(i + 1);
    }
    sql = "UPDATE " + table + " SET " + sets + " WHERE rowid = ?" +
          std::to_string(assignments_.size() + 1);
  }
  sqlite3_stmt* stmt = Cached(sql);
  Connection& conn = Conn();
  auto unbind = [stmt] {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  };
  int rc = SQLITE_OK;
  for (size_t i = 0; i < assignments_.size() && rc == SQLITE_OK; ++i) {
    const Assignment& a = assignments_[i];
    const int index = static_cast<int>(i + 1);
    if (a.type == SQLITE_NULL) {
      rc = sqlite3_bind_null(stmt, index);
    } else if (a.type == SQLITE_TEXT) {
      rc = sqlite3_bind_text64(stmt, index, a.bytes.data(), a.bytes.size(), SQLITE_STATIC,
                               SQLITE_UTF8);
    } else if (a.bytes.empty()) {
      rc = sqlite3_bind_zeroblob(stmt, index, 0);
    } else {
      rc = sqlite3_bind_blob64(stmt, index, a.bytes.data(), a.bytes.size(), SQLITE_STATIC);
    }
  }
  if (rc == SQLITE_OK && state_ == State::kEdit) {
    rc = sqlite3_bind_int64(stmt, static_cast<int>(assignments_.size() + 1), edit_rowid_);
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
  unbind();
  if (state_ == State::kEdit && sqlite3_changes64(conn.handle()) != 1) {
    throw DatabaseError("O registro a alterar não existe mais", SQLITE_NOTFOUND);
  }
  Cancel();
}

void TableView::Cancel() {
  state_ = State::kBrowse;
  assignments_.clear();
  edit_rowid_ = 0;
}

}  // namespace imgsync::imagedb
