// The connection to one SQLite database file and its transaction objects.
//
// A connection holds an ordered list of name=value parameters (names matched without
// regard to ASCII letter case), opens the file with them (the open sequence below), and
// keeps one transaction state shared by every transaction object, query and table view on
// it, since SQLite has one transaction per handle. Query and table objects register with
// the connection they work through; the connection closes them when it closes and tells
// them when it goes away. Single-threaded.
#ifndef IMGSYNC_IMAGEDB_CONNECTION_H_
#define IMGSYNC_IMAGEDB_CONNECTION_H_

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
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

class Connection {
 public:
  // Observer of every statement SQLite starts on any connection (tests): the connection's
  // "Database" parameter and the statement text as sent.
  using StatementLog = std::function<void(const std::string& database, const std::string& sql)>;
  static void SetStatementLogForTesting(StatementLog log);

  Connection();
  // Closes the connection (the open transaction that a transaction object started is
  // committed; a failure there is dropped) and tells every client that it is gone.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // --- parameter list ---
  // The list holds the "password" value only until Open takes it (see Open). Lines that
  // leave the list are zeroed first, since one of them may be the password.
  const std::vector<std::string>& params() const { return params_; }
  // Also forgets the password that Open took from the list.
  void ClearParams();
  void AddParam(std::string_view line);
  // Gives the first line with that name the value (appends "name=value" when there is
  // none). Setting "password" replaces the password that Open took from the list.
  void SetParam(std::string_view name, std::string_view value);
  bool HasParam(std::string_view name) const;
  // The value of the first line with that name; "" when the list holds none.
  std::string ParamValue(std::string_view name) const;

  bool login_prompt() const { return login_prompt_; }
  void set_login_prompt(bool on) { login_prompt_ = on; }

  // --- activation ---
  bool active() const { return db_ != nullptr; }
  // The open sequence: sqlite3_open_v2 on the "Database" path (read-write, create), extended
  // result codes, sqlite3_key with the "password" value when it is not empty, then the
  // PRAGMA statements. Does nothing on an active connection. On failure throws DatabaseError
  // and the connection stays inactive (a file that SQLite created may remain).
  //
  // The password does not stay in the list: Open moves the value of the first "password"
  // line into a wiped buffer of the connection, leaving the line as "password=", whether
  // the open then succeeds or not. Later opens (after a Close, or a failure) key with that
  // buffer while the line stays so; ClearParams or SetParam("password", ...) replace it.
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
  // Moves a value of the first "password" line into password_ and empties the line.
  void TakePasswordFromParams();
  void WipeParams();

  std::vector<std::string> params_;
  // The key of every open: taken from the list by Open, held until the list's password line
  // is set again, the list is cleared or the connection goes away.
  base::SecretString password_;
  bool login_prompt_ = true;
  std::unique_ptr<sqlite3, Closer> db_;
  TransactionState state_;
  std::vector<ConnectionClient*> clients_;  // not owned
};

// A named transaction object. It works on the state of the connection it is bound to.
class Transaction : public ConnectionClient {
 public:
  explicit Transaction(std::string name) : name_(std::move(name)) {}
  // Detaches (see SetConnection); an error of that commit is dropped.
  ~Transaction() override;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  const std::string& name() const { return name_; }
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
  std::string name_;
  Connection* connection_ = nullptr;  // not owned
};

}  // namespace imgsync::imagedb

#endif  // IMGSYNC_IMAGEDB_CONNECTION_H_
