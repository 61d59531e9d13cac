#include "imagedb/connection.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "base/ascii.h"
#include "codec/codec.h"
#include "imagedb/database_error.h"
#include "platform/env.h"

namespace imgsync::imagedb {
namespace {

Connection::StatementLog& GlobalStatementLog() {
  static Connection::StatementLog log;
  return log;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) {
    --e;
  }
  return std::string(s.substr(b, e - b));
}

// Pieces of a ';'-separated list, cut only at separators outside double quotes.
std::vector<std::string> SplitOutsideQuotes(std::string_view s) {
  std::vector<std::string> pieces;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] == '"') quoted = !quoted;
    if (i == s.size() || (s[i] == ';' && !quoted)) {
      std::string piece = Trim(s.substr(start, i - start));
      if (!piece.empty()) pieces.push_back(std::move(piece));
      start = i + 1;
    }
  }
  return pieces;
}

}  // namespace

// ---------------------------------------------------------------- Connection

void Connection::SetStatementLogForTesting(StatementLog log) {
  GlobalStatementLog() = std::move(log);
}

Connection::Connection() = default;

Connection::~Connection() {
  try {
    Close();
  } catch (...) {
    // Destructors never throw; a caller that cares closes explicitly first.
  }
  std::vector<ConnectionClient*> clients;
  clients.swap(clients_);
  for (ConnectionClient* client : clients) client->ConnectionReleased();
  WipeParams();  // a connection never opened still holds its password line
}

void Connection::WipeParams() {
  for (std::string& line : params_) base::WipeString(line);
  params_.clear();
}

void Connection::ClearParams() {
  WipeParams();
  password_.Wipe();
}

void Connection::AddParam(std::string_view line) {
  if (params_.size() == params_.capacity()) {
    // Growing moves the lines, and a short line is copied out of a buffer inside the old
    // block, which would then be freed with its bytes; so the block is wiped line by line.
    std::vector<std::string> grown;
    grown.reserve(std::max<size_t>(16, 2 * params_.capacity()));
    for (std::string& moved : params_) {
      grown.push_back(std::move(moved));
      base::WipeString(moved);
    }
    params_.swap(grown);
  }
  params_.emplace_back(line);
}

void Connection::SetParam(std::string_view name, std::string_view value) {
  if (base::AsciiEqualsIgnoreCase(name, "password")) password_.Wipe();
  for (std::string& line : params_) {
    const size_t eq = line.find('=');
    if (base::AsciiEqualsIgnoreCase(std::string_view(line).substr(0, eq), name)) {
      base::WipeString(line);
      line.reserve(name.size() + 1 + value.size());
      line.append(name).append("=").append(value);
      return;
    }
  }
  base::SecretString line(name);
  line.Append("=");
  line.Append(value);
  AddParam(line.view());
}

bool Connection::HasParam(std::string_view name) const {
  for (const std::string& line : params_) {
    const size_t eq = line.find('=');
    if (base::AsciiEqualsIgnoreCase(std::string_view(line).substr(0, eq), name)) return true;
  }
  return false;
}

std::string Connection::ParamValue(std::string_view name) const {
  for (const std::string& line : params_) {
    const size_t eq = line.find('=');
    if (base::AsciiEqualsIgnoreCase(std::string_view(line).substr(0, eq), name)) {
      return eq == std::string::npos ? std::string() : line.substr(eq + 1);
    }
  }
  return std::string();
}

void Connection::TakePasswordFromParams() {
  for (std::string& line : params_) {
    const size_t eq = line.find('=');
    if (!base::AsciiEqualsIgnoreCase(std::string_view(line).substr(0, eq), "password")) {
      continue;
    }
    // An empty value is the line an earlier open emptied (setting the line again drops
    // password_), or a caller's empty password (password_ is then empty too).
    if (eq == std::string::npos || eq + 1 == line.size()) return;
    password_ = base::SecretString(std::string_view(line).substr(eq + 1));
    base::SecureZero(line.data() + eq + 1, line.size() - eq - 1);
    line.resize(eq + 1);
    return;
  }
  password_.Wipe();
}

int Connection::TraceCallback(unsigned type, void* context, void*, void* x) {
  const StatementLog& log = GlobalStatementLog();
  if (type == SQLITE_TRACE_STMT && log && x != nullptr) {
    const auto* self = static_cast<const Connection*>(context);
    log(self->ParamValue("Database"), static_cast<const char*>(x));
  }
  return 0;
}

void Connection::Open() {
  if (active()) return;
  TakePasswordFromParams();
  if (!base::AsciiEqualsIgnoreCase(ParamValue("DriverID"), "SQLite")) {
    throw DatabaseError("Conexão sem definição: o parâmetro DriverID não nomeia o SQLite",
                        kLayerError);
  }
  static std::once_flag memory_statistics;
  std::call_once(memory_statistics, [] {
    // SQLite counts every allocation under one process-wide mutex for statistics that nothing
    // here reads: about a tenth of the work per row when copying small images. It can only be
    // turned off before SQLite starts; once started (by a host program), it stays as it is.
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  });
  codec::RegisterCodecVfs();
  const std::string path = platform::Env::Default()->PathForDatabaseEngine(ParamValue("Database"));
  const std::string open_mode = ParamValue("OpenMode");
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (base::AsciiEqualsIgnoreCase(open_mode, "ReadWrite")) flags = SQLITE_OPEN_READWRITE;
  if (base::AsciiEqualsIgnoreCase(open_mode, "ReadOnly")) flags = SQLITE_OPEN_READONLY;

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  db_.reset(raw);
  try {
    if (rc != SQLITE_OK) throw SqliteError(raw, rc);
    if (GlobalStatementLog()) sqlite3_trace_v2(raw, SQLITE_TRACE_STMT, &TraceCallback, this);
    sqlite3_extended_result_codes(raw, 1);
    state_ = TransactionState{};

    if (!password_.empty() &&
        sqlite3_key(raw, password_.data(), static_cast<int>(password_.size())) != 0) {
      throw SqliteError(raw, SQLITE_ERROR);
    }

    auto value_or = [this](std::string_view name, const char* fallback) {
      return HasParam(name) ? ParamValue(name) : std::string(fallback);
    };
    std::vector<std::string> statements;
    if (base::AsciiEqualsIgnoreCase(open_mode, "CreateUTF8")) {
      statements.push_back("PRAGMA encoding = \"UTF-8\"");
    } else if (base::AsciiEqualsIgnoreCase(open_mode, "CreateUTF16")) {
      statements.push_back("PRAGMA encoding = \"UTF-16\"");
    }
    statements.push_back("PRAGMA cache_size = " + value_or("CacheSize", "10000"));
    statements.push_back("PRAGMA locking_mode = " + value_or("LockingMode", "Exclusive"));
    statements.push_back("PRAGMA synchronous = " + value_or("Synchronous", "Off"));
    statements.push_back("PRAGMA journal_mode = " + value_or("JournalMode", "Delete"));
    statements.push_back("PRAGMA foreign_keys = " + value_or("ForeignKeys", "On"));
    for (const std::string& piece : SplitOutsideQuotes(ParamValue("SQLiteAdvanced"))) {
      statements.push_back("PRAGMA " + piece);
    }
    for (const std::string& statement : statements) RunToCompletion(statement);
  } catch (...) {
    db_.reset();
    state_ = TransactionState{};
    throw;
  }
}

void Connection::CloseClients() {
  std::vector<ConnectionClient*> clients = clients_;
  for (ConnectionClient* client : clients) client->ConnectionClosing();
}

void Connection::Close() {
  if (!active()) return;
  CloseClients();
  std::exception_ptr error;
  if (state_.open && state_.opener != nullptr) {
    try {
      CommitTransaction();
    } catch (...) {
      error = std::current_exception();
    }
  }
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
  StatementPtr stmt(raw);
  if (rc != SQLITE_OK) throw SqliteError(db, rc);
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
  StatementPtr stmt = Prepare(platform::Env::Default()->AnsiToUtf8(sql));
  if (stmt == nullptr) return 0;
  while (Step(stmt.get())) {
  }
  return sqlite3_changes64(db_.get());
}

void Connection::SyncTransactionState() {
  if (!db_) return;
  const bool autocommit = sqlite3_get_autocommit(db_.get()) != 0;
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
  if (rc != SQLITE_DONE) {
    DatabaseError error = SqliteError(db, rc);
    stmt.reset();
    SyncTransactionState();
    throw error;
  }
}

void Connection::StartTransaction(const Transaction* by, std::string_view isolation_word) {
  handle();
  const int serial = ++state_.counter;
  SendTransactionStatement("BEGIN " + std::string(isolation_word) + " TRANSACTION t_" +
                           std::to_string(serial));
  state_.open = true;
  state_.serial = serial;
  state_.opener = by;
}

void Connection::CommitTransaction() {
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
  if (connection_ != nullptr) connection_->Unregister(this);
}

void Transaction::SetConnection(Connection* connection) {
  if (connection == connection_) return;
  if (connection_ != nullptr) {
    if (OpenedCurrent()) connection_->CommitTransaction();
    connection_->Unregister(this);
  }
  connection_ = connection;
  if (connection_ != nullptr) connection_->Register(this);
}

bool Transaction::IsOpen() const {
  return connection_ != nullptr && connection_->active() && connection_->transaction_state().open;
}

bool Transaction::OpenedCurrent() const {
  return IsOpen() && connection_->transaction_state().opener == this;
}

void Transaction::Start() {
  if (connection_ == nullptr || !connection_->active()) {
    throw DatabaseError("Transação " + name_ + " sem conexão ativa", SQLITE_MISUSE);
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
