/*
 * Query objects run one statement at Open and copy every row into a flat vector of Fields, which
 * FieldByName then reads at the current row. A query registers with its connection, which calls
 * ConnectionClosing when it closes and ConnectionReleased when it goes away. Each query owns a
 * Transaction object bound to the same connection. The free functions create, retarget and end
 * queries and turn errors into a false return; they set the connection first, then the transaction
 * object, then the text, and start the transaction last.
 */
#include "imagedb/query.h"

#include "base/ascii.h"
#include "imagedb/database_error.h"
#include "platform/env.h"

namespace imgsync::imagedb {

Query::~Query() {
  // The statement is finalized before unregistering; freeing the transaction object detaches it,
  // which commits what it opened.
  Close();
  stmt_.reset();
  transaction_.reset();
  if (connection_ != nullptr) connection_->Unregister(this);
}

void Query::SetConnection(Connection* connection) {
  // For the same connection, the prepared statement and the open result are kept.
  if (connection == connection_) return;
  Close();
  // A statement prepared on one handle cannot run on another, so it is finalized here.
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
  // The prepared statement survives only when the text is unchanged; parameter values are dropped
  // either way.
  if (text != text_) stmt_.reset();
  text_ = text;
  params_.clear();
}

void Query::SetParamUtf8(int index, std::string value) {
  if (index < 1) throw DatabaseError("Parâmetro inválido", SQLITE_RANGE);
  // Grows with empty slots: setting index 3 first gives three entries, and the first two stay
  // unbound, which reads as NULL at Open.
  if (params_.size() < static_cast<size_t>(index)) params_.resize(index);
  params_[index - 1] = std::move(value);
}

void Query::Open() {
  if (active_) return;
  if (connection_ == nullptr) throw DatabaseError("Consulta sem conexão", SQLITE_MISUSE);
  if (text_.empty()) throw DatabaseError("Comando vazio", SQLITE_MISUSE);
  // Prepared lazily from the text converted to UTF-8; a text with no statement gives null.
  if (stmt_ == nullptr) {
    stmt_ = connection_->Prepare(platform::Env::Default()->AnsiToUtf8(text_));
    if (stmt_ == nullptr) throw DatabaseError("Comando vazio", SQLITE_MISUSE);
  }
  sqlite3_stmt* stmt = stmt_.get();
  // Resetting and clearing undo any earlier run, so no old parameter value reaches this one.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  // Bound without a copy: params_ is not touched while the statement runs, and every
  // opening clears the bindings and binds again before its first step.
  for (size_t i = 0; i < params_.size(); ++i) {
    if (!params_[i]) continue;
    const int rc = sqlite3_bind_text(stmt, static_cast<int>(i + 1), params_[i]->data(),
                                     static_cast<int>(params_[i]->size()), SQLITE_STATIC);
    if (rc != SQLITE_OK) {
      DatabaseError error = SqliteError(connection_->handle(), rc);
      sqlite3_clear_bindings(stmt);
      throw error;
    }
  }
  row_count_ = 0;
  row_ = 0;
  const size_t columns = static_cast<size_t>(sqlite3_column_count(stmt));
  // Names are read at every opening; SetName below copies a name only when it changed.
  names_.resize(columns);
  for (size_t c = 0; c < columns; ++c) names_[c].assign(sqlite3_column_name(stmt, c));
  try {
    while (connection_->Step(stmt)) {
      const size_t first = row_count_ * columns;
      // values_ only grows, and entries past row_count_ rows keep older values but are never read,
      // because FieldAt stays below row_count_.
      if (values_.size() < first + columns) values_.resize(first + columns);
      for (size_t c = 0; c < columns; ++c) {
        Field& value = values_[first + c];
        value.SetName(names_[c]);
        value.ReadColumn(stmt, static_cast<int>(c));
      }
      ++row_count_;
    }
  } catch (...) {
    // A failed step leaves the query with no rows; active_ was never set, so it stays closed.
    row_count_ = 0;
    sqlite3_clear_bindings(stmt);
    throw;
  }
  // Reset at once so that no statement stays in progress on the connection once the rows are
  // copied.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  active_ = true;
}

void Query::Close() {
  active_ = false;
  row_count_ = 0;
  row_ = 0;
  // Kept buffers are for the small results a query is opened for again and again (one row
  // here); a large one gives its memory back.
  constexpr size_t kKeptValues = 64;
  constexpr size_t kKeptBytes = 4096;
  // For example, 65 values, or one value whose buffer holds more than 4096 bytes, drops all of
  // values_.
  bool large = values_.size() > kKeptValues;
  for (size_t i = 0; i < values_.size() && !large; ++i) {
    large = values_[i].Bytes().capacity() > kKeptBytes;
  }
  if (large) values_.clear();
  if (stmt_ != nullptr) sqlite3_reset(stmt_.get());
}

Field Query::FieldByName(std::string_view name) const {
  for (size_t c = 0; c < names_.size(); ++c) {
    // The exact spelling, the usual case, is taken without folding.
    if (names_[c] == name || base::AsciiEqualsIgnoreCase(names_[c], name)) return FieldAt(c);
  }
  throw FieldNotFoundError(std::string(name));
}

Field Query::FieldAt(size_t c) const {
  // Past the last row, a NULL Field that keeps the column's name.
  if (Eof()) return Field(names_[c]);
  // Values are row-major: in a 3-column result, row 2, column 1 is index 7.
  return values_[row_ * names_.size() + c];
}

void Query::ConnectionClosing() {
  // The connection pointer stays, so the query can prepare again once the connection is reopened.
  Close();
  stmt_.reset();
}

void Query::ConnectionReleased() {
  Close();
  stmt_.reset();
  // The connection is gone, so no Unregister is sent later.
  connection_ = nullptr;
}

// ---------------------------------------------------------------- operations

void AttachOwnTransaction(Query& query) {
  query.ReleaseTransaction();
  auto transaction = std::make_unique<Transaction>();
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
    // A query moved to another connection gets a fresh transaction object bound there; the old one
    // detaches, committing what it opened.
    if (q.connection() != &connection) {
      q.SetConnection(&connection);
      q.ReleaseTransaction();
      AttachOwnTransaction(q);
    }
    q.SetText(text);
    // Covers a query whose transaction object was released elsewhere.
    if (q.transaction() == nullptr) AttachOwnTransaction(q);
    // Starts only when no transaction is open, since the connection has one transaction shared by
    // all its objects.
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
      // Without replace_transaction, an existing object stays bound to the old connection.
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
      // Commits whatever transaction is open on the connection, whoever opened it.
      if (transaction != nullptr && transaction->IsOpen()) transaction->Commit();
    } else if (mode == ReleaseMode::kRollback) {
      if (transaction != nullptr && transaction->IsOpen()) transaction->Rollback();
    }
    q.Close();
    // Detach before freeing, so that a failing commit is seen here and not in a destructor.
    q.ReleaseTransaction();
    // The pointer is emptied only after every earlier step succeeded.
    query.reset();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace imgsync::imagedb
