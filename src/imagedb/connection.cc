#include "imagedb/connection.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "codec/codec.h"
#include "imagedb/database_error.h"
#include "platform/env.h"

namespace imgsync::imagedb {
namespace {

// One log for every connection; a connection installs its trace hook only if the log is set when
// it opens.
Connection::StatementLog& GlobalStatementLog() {
  static Connection::StatementLog log;
  return log;
}

const char* Spelled(LockingMode mode) {
  return mode == LockingMode::kNormal ? "Normal" : "Exclusive";
}

const char* Spelled(Synchronous mode) {
  switch (mode) {
    case Synchronous::kOff:
      return "OFF";
    case Synchronous::kNormal:
      return "NORMAL";
    case Synchronous::kFull:
      return "FULL";
  }
  return "OFF";
}

const char* Spelled(JournalMode mode) { return mode == JournalMode::kWal ? "WAL" : "DELETE"; }

// The statements of the open sequence after the key, in the order they are sent.
std::vector<std::string> OpenPragmas(const ConnectionSettings& settings) {
  std::vector<std::string> statements;
  if (settings.open_mode == OpenMode::kCreateUtf8) {
    statements.push_back("PRAGMA encoding = \"UTF-8\"");
  }
  statements.push_back("PRAGMA cache_size = " + std::to_string(settings.cache_size));
  statements.push_back(std::string("PRAGMA locking_mode = ") + Spelled(settings.locking_mode));
  statements.push_back(std::string("PRAGMA synchronous = ") + Spelled(settings.synchronous));
  statements.push_back(std::string("PRAGMA journal_mode = ") + Spelled(settings.journal_mode));
  statements.push_back(std::string("PRAGMA foreign_keys = ") +
                       (settings.foreign_keys ? "On" : "Off"));
  statements.push_back("PRAGMA page_size = " + std::to_string(settings.page_size));
  statements.push_back("PRAGMA temp_store=" + std::to_string(settings.temp_store));
  return statements;
}

}  // namespace

// ---------------------------------------------------------------- Connection

void Connection::SetStatementLogForTesting(StatementLog log) {
  GlobalStatementLog() = std::move(log);
}

Connection::Connection() = default;

Connection::~Connection() {
  try {
    // Close commits a transaction begun by a Transaction and tells clients it is closing; its
    // errors are dropped here.
    Close();
  } catch (...) {
    // Destructors never throw; a caller that cares closes explicitly first.
  }
  std::vector<ConnectionClient*> clients;
  // The list is swapped out first so a client that unregisters from its callback does not change
  // the vector being walked.
  clients.swap(clients_);
  for (ConnectionClient* client : clients) client->ConnectionReleased();
}

void Connection::Configure(ConnectionSettings settings) { settings_ = std::move(settings); }

const std::string& Connection::path() const {
  static const std::string kNone;
  return settings_ ? settings_->path : kNone;
}

int Connection::TraceCallback(unsigned type, void* context, void*, void* x) {
  const StatementLog& log = GlobalStatementLog();
  // context is the Connection given to sqlite3_trace_v2, and x the statement's SQL text.
  if (type == SQLITE_TRACE_STMT && log && x != nullptr) {
    const auto* self = static_cast<const Connection*>(context);
    log(self->path(), static_cast<const char*>(x));
  }
  return 0;
}

void Connection::Open() {
  if (active()) return;
  if (!settings_) throw DatabaseError("Conexão sem definição", kLayerError);
  const ConnectionSettings& settings = *settings_;
  static std::once_flag memory_statistics;
  std::call_once(memory_statistics, [] {
    // SQLite counts every allocation under one process-wide mutex for statistics that nothing
    // here reads: about a tenth of the work per row when copying small images. It can only be
    // turned off before SQLite starts; once started (by a host program), it stays as it is.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
  codec::RegisterCodecVfs();
  const std::string path = platform::Env::Default()->PathForDatabaseEngine(settings.path);
  const int flags = settings.open_mode == OpenMode::kReadOnly
                        ? SQLITE_OPEN_READONLY
                        : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // The handle is owned before rc is checked, because SQLite may return one even on failure; it
  // must still be closed, and the error message is read from it.
  db_.reset(raw);
  try {
    if (rc != SQLITE_OK) throw SqliteError(raw, rc);
    if (GlobalStatementLog()) sqlite3_trace_v2(raw, SQLITE_TRACE_STMT, &TraceCallback, this);
    sqlite3_extended_result_codes(raw, 1);
    state_ = TransactionState{};

    const base::SecretString& password = settings.password;
    if (!password.empty() &&
        sqlite3_key(raw, password.data(), static_cast<int>(password.size())) != 0) {
      throw SqliteError(raw, SQLITE_ERROR);
    }
    for (const std::string& statement : OpenPragmas(settings)) RunToCompletion(statement);
  } catch (...) {
    db_.reset();
    state_ = TransactionState{};
    throw;
  }
}

void Connection::CloseClients() {
  // A copy, since a client may unregister while it is told of the close.
  std::vector<ConnectionClient*> clients = clients_;
  for (ConnectionClient* client : clients) client->ConnectionClosing();
}

void Connection::Close() {
  if (!active()) return;
  CloseClients();
  std::exception_ptr error;
  // Only a transaction begun by a Transaction is committed; one begun by SQL text has no opener
  // and is rolled back by SQLite when the handle closes.
  if (state_.open && state_.opener != nullptr) {
    try {
      CommitTransaction();
    } catch (...) {
      error = std::current_exception();
    }
  }
  // The handle is closed and the state cleared even when the commit failed; the error is rethrown
  // afterwards.
  db_.reset();
  state_ = TransactionState{};
  if (error) std::rethrow_exception(error);
}

void Connection::CloseWithoutCommit() {
  if (!active()) return;
  CloseClients();
  db_.reset();
  state_ = TransactionState{};
}

void Connection::LockExclusively() {
  if (state_.open) {
    throw DatabaseError("Bloqueio exclusivo pedido dentro de uma transação", SQLITE_MISUSE);
  }
  // Taking and then releasing an exclusive lock fails with a busy error while another connection
  // holds the file; under locking_mode Exclusive, SQLite keeps the lock after the COMMIT.
  SendTransactionStatement("BEGIN EXCLUSIVE");
  SendTransactionStatement("COMMIT");
}

sqlite3* Connection::handle() {
  if (!active()) throw DatabaseError("Conexão fechada", SQLITE_MISUSE);
  return db_.get();
}

StatementPtr Connection::Prepare(std::string_view utf8_sql) {
  sqlite3* db = handle();
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc =
      sqlite3_prepare_v2(db, utf8_sql.data(), static_cast<int>(utf8_sql.size()), &raw, &tail);
  // raw is null when the text holds no statement, for example only blanks; callers treat that as
  // nothing to run.
  StatementPtr stmt(raw);
  if (rc != SQLITE_OK) throw SqliteError(db, rc);
  // Only blanks and ';' may follow the first statement, so a second command, or even a trailing
  // SQL comment, is refused.
  if (tail != nullptr) {
    for (const char* p = tail; p < utf8_sql.data() + utf8_sql.size(); ++p) {
      if (*p != ' ' && *p != ';' && *p != '\t' && *p != '\r' && *p != '\n') {
        throw DatabaseError("O texto traz mais de um comando: " + std::string(utf8_sql),
                            SQLITE_MISUSE);
      }
    }
  }
  return stmt;
}

bool Connection::Step(sqlite3_stmt* stmt) {
  sqlite3* db = handle();
  const int rc = sqlite3_step(stmt);
  // Synced after every step, because the SQL itself may BEGIN, COMMIT or ROLLBACK.
  SyncTransactionState();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  DatabaseError error = SqliteError(db, rc);
  sqlite3_reset(stmt);
  throw error;
}

void Connection::RunToCompletion(const std::string& utf8_sql) {
  StatementPtr stmt = Prepare(utf8_sql);
  if (stmt == nullptr) return;
  while (Step(stmt.get())) {
  }
}

int64_t Connection::ExecSQL(const std::string& sql) {
  // This entry converts from the ANSI code page; RunToCompletion takes text already in UTF-8.
  StatementPtr stmt = Prepare(platform::Env::Default()->AnsiToUtf8(sql));
  if (stmt == nullptr) return 0;
  while (Step(stmt.get())) {
  }
  // sqlite3_changes64 counts the rows of the last INSERT, UPDATE or DELETE finished on the
  // connection.
  return sqlite3_changes64(db_.get());
}

void Connection::SyncTransactionState() {
  if (!db_) return;
  const bool autocommit = sqlite3_get_autocommit(db_.get()) != 0;
  // Example: ExecSQL("BEGIN") with counter 3 leaves open true, serial 4 and no opener, so Close
  // and OpenedCurrent treat it as no Transaction's.
  if (!autocommit && !state_.open) {
    state_.open = true;
    state_.serial = ++state_.counter;
    state_.opener = nullptr;
  } else if (autocommit && state_.open) {
    state_.open = false;
    state_.opener = nullptr;
  }
}

void Connection::SendTransactionStatement(const std::string& sql) {
  sqlite3* db = handle();
  StatementPtr stmt = Prepare(sql);
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
  }
  // Callers update the state only after success; on failure it is synced with what SQLite kept,
  // such as a COMMIT that failed and left the transaction open.
  if (rc != SQLITE_DONE) {
    DatabaseError error = SqliteError(db, rc);
    stmt.reset();
    SyncTransactionState();
    throw error;
  }
}

void Connection::StartTransaction(const Transaction* by, std::string_view isolation_word) {
  handle();
  // The counter rises before the BEGIN is sent, so a failed BEGIN still uses up its serial.
  const int serial = ++state_.counter;
  SendTransactionStatement("BEGIN " + std::string(isolation_word) + " TRANSACTION t_" +
                           std::to_string(serial));
  state_.open = true;
  state_.serial = serial;
  state_.opener = by;
}

void Connection::CommitTransaction() {
  // Commits whatever transaction is open, whoever began it.
  if (!state_.open) return;
  SendTransactionStatement("COMMIT TRANSACTION t_" + std::to_string(state_.serial));
  state_.open = false;
  state_.opener = nullptr;
}

void Connection::RollbackTransaction() {
  if (!state_.open) return;
  SendTransactionStatement("ROLLBACK TRANSACTION t_" + std::to_string(state_.serial));
  state_.open = false;
  state_.opener = nullptr;
}

void Connection::Register(ConnectionClient* client) {
  if (std::find(clients_.begin(), clients_.end(), client) == clients_.end()) {
    clients_.push_back(client);
  }
}

void Connection::Unregister(ConnectionClient* client) {
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
}

// ---------------------------------------------------------------- Transaction

Transaction::~Transaction() {
  try {
    SetConnection(nullptr);
  } catch (...) {
    // Destructors never throw; the release that cares detaches explicitly first.
  }
  // Still set only when SetConnection threw, so the registration is dropped anyway.
  if (connection_ != nullptr) connection_->Unregister(this);
}

void Transaction::SetConnection(Connection* connection) {
  if (connection == connection_) return;
  if (connection_ != nullptr) {
    // Its own open transaction is committed before it leaves the old connection; if that throws,
    // the old connection and registration stay.
    if (OpenedCurrent()) connection_->CommitTransaction();
    connection_->Unregister(this);
  }
  connection_ = connection;
  if (connection_ != nullptr) connection_->Register(this);
}

bool Transaction::IsOpen() const {
  // True for any open transaction on the connection, not only one this object began; Commit and
  // Rollback act on that too.
  return connection_ != nullptr && connection_->active() && connection_->transaction_state().open;
}

bool Transaction::OpenedCurrent() const {
  return IsOpen() && connection_->transaction_state().opener == this;
}

void Transaction::Start() {
  if (connection_ == nullptr || !connection_->active()) {
    throw DatabaseError("Transação sem conexão ativa", SQLITE_MISUSE);
  }
  // Read committed, the default isolation, starts as DEFERRED.
  connection_->StartTransaction(this, "DEFERRED");
}

void Transaction::Commit() {
  if (IsOpen()) connection_->CommitTransaction();
}

void Transaction::Rollback() {
  if (IsOpen()) connection_->RollbackTransaction();
}

}  // namespace imgsync::imagedb
