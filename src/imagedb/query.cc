#include "imagedb/query.h"

#include <cstdio>
#include <cstdlib>

#include "base/ascii.h"
#include "imagedb/database_error.h"
#include "platform/env.h"

namespace imgsync::imagedb {

Query::~Query() {
  Close();
  stmt_.reset();
  transaction_.reset();
  if (connection_ != nullptr) connection_->Unregister(this);
}

void Query::SetConnection(Connection* connection) {
  if (connection == connection_) return;
  Close();
  stmt_.reset();
  if (connection_ != nullptr) connection_->Unregister(this);
  connection_ = connection;
  if (connection_ != nullptr) connection_->Register(this);
}

void Query::SetTransaction(std::unique_ptr<Transaction> transaction) {
  ReleaseTransaction();
  transaction_ = std::move(transaction);
}

void Query::ReleaseTransaction() {
  if (transaction_ == nullptr) return;
  transaction_->SetConnection(nullptr);
  transaction_.reset();
}

void Query::SetText(const std::string& text) {
  Close();
  if (text != text_) stmt_.reset();
  text_ = text;
  params_.clear();
}

void Query::SetParamUtf8(int index, std::string value) {
  if (index < 1) throw DatabaseError("Parâmetro inválido", SQLITE_RANGE);
  if (params_.size() < static_cast<size_t>(index)) params_.resize(index);
  params_[index - 1] = std::move(value);
}

void Query::Open() {
  if (active_) return;
  if (connection_ == nullptr) throw DatabaseError("Consulta sem conexão", SQLITE_MISUSE);
  if (text_.empty()) throw DatabaseError("Comando vazio", SQLITE_MISUSE);
  if (stmt_ == nullptr) {
    stmt_ = connection_->Prepare(platform::Env::Default()->AnsiToUtf8(text_));
    if (stmt_ == nullptr) throw DatabaseError("Comando vazio", SQLITE_MISUSE);
  }
  sqlite3_stmt* stmt = stmt_.get();
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (size_t i = 0; i < params_.size(); ++i) {
    if (!params_[i]) continue;
    const int rc = sqlite3_bind_text(stmt, static_cast<int>(i + 1), params_[i]->data(),
                                     static_cast<int>(params_[i]->size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) throw SqliteError(connection_->handle(), rc);
  }
  names_.clear();
  rows_.clear();
  row_ = 0;
  const int columns = sqlite3_column_count(stmt);
  for (int c = 0; c < columns; ++c) names_.emplace_back(sqlite3_column_name(stmt, c));
  try {
    while (connection_->Step(stmt)) {
      std::vector<Field> row;
      row.reserve(columns);
      for (int c = 0; c < columns; ++c) row.push_back(Field::FromColumn(stmt, c, names_[c]));
      rows_.push_back(std::move(row));
    }
  } catch (...) {
    rows_.clear();
    throw;
  }
  sqlite3_reset(stmt);
  active_ = true;
}

void Query::Close() {
  active_ = false;
  rows_.clear();
  row_ = 0;
  if (stmt_ != nullptr) sqlite3_reset(stmt_.get());
}

Field Query::FieldByName(const std::string& name) const {
  for (size_t c = 0; c < names_.size(); ++c) {
    if (base::AsciiEqualsIgnoreCase(names_[c], name)) {
      if (Eof()) return Field(names_[c]);
      return rows_[row_][c];
    }
  }
  throw FieldNotFoundError(name);
}

void Query::ConnectionClosing() {
  Close();
  stmt_.reset();
}

void Query::ConnectionReleased() {
  Close();
  stmt_.reset();
  connection_ = nullptr;
}

// ---------------------------------------------------------------- operations

std::string NewTransactionName() {
  const int number = std::rand() % 99999;
  const platform::LocalTime now = platform::Env::Default()->Now();
  char buf[48];
  std::snprintf(buf, sizeof buf, "tr%d%02d%02d%02d%03d", number, now.hour, now.minute, now.second,
                now.millisecond);
  return buf;
}

void AttachOwnTransaction(Query& query) {
  query.ReleaseTransaction();
  auto transaction = std::make_unique<Transaction>(NewTransactionName());
  transaction->SetConnection(query.connection());
  query.SetTransaction(std::move(transaction));
}

bool PrepareQuery(Connection& connection, std::unique_ptr<Query>& query, const std::string& text) {
  try {
    if (query == nullptr) {
      query = std::make_unique<Query>();
      query->SetConnection(&connection);
      AttachOwnTransaction(*query);
    }
    Query& q = *query;
    q.Close();
    if (q.connection() != &connection) {
      q.SetConnection(&connection);
      q.ReleaseTransaction();
      AttachOwnTransaction(q);
    }
    q.set_macro_create(false);
    q.set_macro_expand(false);
    q.SetText(text);
    if (q.transaction() == nullptr) AttachOwnTransaction(q);
    if (!q.transaction()->IsOpen()) q.transaction()->Start();
    return true;
  } catch (...) {
    return false;
  }
}

bool SetQueryText(Connection& connection, std::unique_ptr<Query>& query, const std::string& text,
                  bool replace_transaction) {
  try {
    if (query == nullptr) return false;
    Query& q = *query;
    q.Close();
    if (q.connection() != &connection) {
      q.SetConnection(&connection);
      if (replace_transaction) q.ReleaseTransaction();
      if (q.transaction() == nullptr) AttachOwnTransaction(q);
    }
    q.SetText(text);
    return true;
  } catch (...) {
    return false;
  }
}

bool ReleaseQuery(std::unique_ptr<Query>& query, ReleaseMode mode) {
  if (query == nullptr) return true;
  try {
    Query& q = *query;
    Transaction* transaction = q.transaction();
    if (mode == ReleaseMode::kCommit) {
      if (transaction != nullptr && transaction->IsOpen()) transaction->Commit();
    } else if (mode == ReleaseMode::kRollback) {
      if (transaction != nullptr && transaction->IsOpen()) transaction->Rollback();
    }
    q.Close();
    // Detach before freeing, so that a failing commit is seen here and not in a destructor.
    q.ReleaseTransaction();
    query.reset();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace imgsync::imagedb
