// The connection to one SQLite database file and its transaction objects.
//
// A connection opens one file with its settings (the open sequence below), again at every
// activation, and keeps one transaction state shared by every transaction object, query
// and table view on it, since SQLite has one transaction per handle. Query and table
// objects register with the connection they work through; the connection closes them when
// it closes and tells them when it goes away. Single-threaded.
#ifndef IMGSYNC_IMAGEDB_CONNECTION_H_
#define IMGSYNC_IMAGEDB_CONNECTION_H_

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_string.h"

namespace imgsync::imagedb {

class Connection;
class Transaction;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Something that works through a connection (query, table view, transaction object).
class ConnectionClient {
 public:
  virtual ~ConnectionClient() = default;
  // The connection is about to close: close and finalize every statement on it.
  virtual void ConnectionClosing() {}
  // The connection object is going away: forget it (it is already closed).
  virtual void ConnectionReleased() = 0;
};

// The connection's transaction state (one per active connection).
struct TransactionState {
  bool open = false;
  int serial = 0;   // of the open transaction
  int counter = 0;  // 0 at activation; one more for every transaction opened or recorded
  // The transaction object that opened the open transaction; null when the state only
  // recorded a transaction that SQLite entered by itself.
  const Transaction* opener = nullptr;
};

// How the file is opened.
enum class OpenMode {
  // Read-write, creating a missing file; PRAGMA encoding = "UTF-8" is sent first, which
  // SQLite applies to a new file only.
  kCreateUtf8,
  kReadOnly,
};

// The values are sent as they are spelled here (see the open sequence).
enum class LockingMode { kNormal, kExclusive };
enum class Synchronous { kOff, kNormal, kFull };
enum class JournalMode { kDelete, kWal };

// Everything a connection opens its file with. Move-only, as the password is.
// ImageDatabaseSettings (image_database.h) gives the values every image database takes.
struct ConnectionSettings {
  // As the program names the file (ANSI); converted for SQLite at each open.
  std::string path;
  OpenMode open_mode = OpenMode::kCreateUtf8;
  // Handed to sqlite3_key right after the open; an empty one keys nothing.
  base::SecretString password;
  // The PRAGMAs, sent in this order after the key.
  int cache_size = 0;
  LockingMode locking_mode = LockingMode::kExclusive;
  Synchronous synchronous = Synchronous::kOff;
  JournalMode journal_mode = JournalMode::kDelete;
  bool foreign_keys = true;
  int page_size = 0;  // applies to a file without content only
  int temp_store = 0;
};

class Connection {
 public:
  // Observer of every statement SQLite starts on any connection (tests): the connection's
  // file path and the statement text as sent.
  using StatementLog = std::function<void(const std::string& database, const std::string& sql)>;
  static void SetStatementLogForTesting(StatementLog log);

  // Not configured: opening fails until Configure gives it its settings.
  Connection();
  // Closes the connection (the open transaction that a transaction object started is
  // committed; a failure there is dropped) and tells every client that it is gone.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Replaces the settings of every later open (the password with them, which the old one
  // is wiped for). An active connection keeps its handle as it is.
  void Configure(ConnectionSettings settings);
  bool configured() const { return settings_.has_value(); }
  // The file of the settings; "" when not configured.
  const std::string& path() const;

  // --- activation ---
  bool active() const { return db_ != nullptr; }
  // The open sequence: sqlite3_open_v2 on the path (flags from the open mode), extended
  // result codes, sqlite3_key with the password when it is not empty, then the PRAGMA
  // statements, each run to completion:
  //   PRAGMA encoding = "UTF-8"        (kCreateUtf8 only)
  //   PRAGMA cache_size = <n>
  //   PRAGMA locking_mode = Normal | Exclusive
  //   PRAGMA synchronous = OFF | NORMAL | FULL
  //   PRAGMA journal_mode = DELETE | WAL
  //   PRAGMA foreign_keys = On | Off
  //   PRAGMA page_size = <n>
  //   PRAGMA temp_store=<n>
  // Does nothing on an active connection. On failure (also when not configured) throws
  // DatabaseError and the connection stays inactive (a file that SQLite created may
  // remain).
  void Open();
  // Closes every query and table object on the connection, commits the open transaction if
  // a transaction object opened it, and closes the handle. The handle is closed even when
  // the commit fails; the commit's error is then thrown. Does nothing when inactive.
  void Close();

  // Closes the handle without committing: SQLite rolls back whatever transaction is open.
  // For a run that must leave nothing of itself behind when even its rollback failed.
  void CloseWithoutCommit();

  // Takes the file's exclusive lock now and keeps it until the connection closes (the
  // exclusive locking mode never gives a lock back), so that no other program can read or
  // write the file meanwhile. Sends BEGIN EXCLUSIVE and COMMIT, which the transaction state
  // does not count. Throws DatabaseError (SQLite's busy error at once when another
  // connection holds the file); the connection must have no open transaction.
  void LockExclusively();

  // Runs one statement (ANSI text; a trailing ';' is allowed) to completion and returns the
  // number of rows it changed. Throws DatabaseError.
  int64_t ExecSQL(const std::string& sql);

  const TransactionState& transaction_state() const { return state_; }

  // --- for the objects that work through the connection ---
  // The open handle; throws DatabaseError when the connection is not active.
  sqlite3* handle();
  // Prepares UTF-8 text; throws DatabaseError. A text with no statement gives null.
  StatementPtr Prepare(std::string_view utf8_sql);
  // Steps stmt once: true for a row, false when done; throws DatabaseError on failure.
  // The transaction state is brought in line with SQLite's afterwards in every case.
  bool Step(sqlite3_stmt* stmt);
  // Sends a transaction statement for transaction object `by` (Start) or on its behalf.
  void StartTransaction(const Transaction* by, std::string_view isolation_word);
  void CommitTransaction();
  void RollbackTransaction();
  void SyncTransactionState();

  void Register(ConnectionClient* client);
  void Unregister(ConnectionClient* client);

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  // Tells every query and table object on the connection that it closes.
  void CloseClients();
  // Runs a transaction statement without the after-statement bookkeeping.
  void SendTransactionStatement(const std::string& sql);
  void RunToCompletion(const std::string& utf8_sql);
  static int TraceCallback(unsigned type, void* context, void* p, void* x);

  std::optional<ConnectionSettings> settings_;
  std::unique_ptr<sqlite3, Closer> db_;
  TransactionState state_;
  std::vector<ConnectionClient*> clients_;  // not owned
};

// A transaction object. It works on the state of the connection it is bound to.
class Transaction : public ConnectionClient {
 public:
  Transaction() = default;
  // Detaches (see SetConnection); an error of that commit is dropped.
  ~Transaction() override;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  Connection* connection() const { return connection_; }
  // Binds to another connection (or none). Detaching from the old one commits the open
  // transaction there when this object opened it; if that commit fails the error is thrown
  // and the object stays bound to the old connection.
  void SetConnection(Connection* connection);

  // Whether the connection's transaction is open, whoever opened it.
  bool IsOpen() const;
  // Whether this object opened the connection's currently open transaction.
  bool OpenedCurrent() const;
  // BEGIN DEFERRED TRANSACTION t_<n>; the connection must be active.
  void Start();
  // COMMIT / ROLLBACK TRANSACTION t_<open serial> of the connection's open transaction.
  void Commit();
  void Rollback();

  void ConnectionReleased() override { connection_ = nullptr; }

 private:
  Connection* connection_ = nullptr;  // not owned
};

}  // namespace imgsync::imagedb

#endif  // IMGSYNC_IMAGEDB_CONNECTION_H_
