// Query objects: one statement text on one connection, with a transaction object of its
// own, and the four operations that manage them.
#ifndef IMGSYNC_IMAGEDB_QUERY_H_
#define IMGSYNC_IMAGEDB_QUERY_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imagedb/connection.h"
#include "imagedb/field.h"

namespace imgsync::imagedb {

// Opening runs the statement and fetches its whole result at once (the statement is reset
// right after), so an open query holds no SQLite statement in progress; results of this
// system are one row. Walk large tables with TableView instead.
class Query : public ConnectionClient {
 public:
  Query() = default;
  // Closes; releases its transaction object (which commits what it opened, see Transaction).
  ~Query() override;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Connection* connection() const { return connection_; }
  // Works through another connection from now on (closes first). The transaction object
  // is left as it is.
  void SetConnection(Connection* connection);

  Transaction* transaction() const { return transaction_.get(); }
  void SetTransaction(std::unique_ptr<Transaction> transaction);
  // Detaches and frees the transaction object; a failing commit on detach is thrown and the
  // object is kept.
  void ReleaseTransaction();

  const std::string& text() const { return text_; }
  // Replaces the statement text (ANSI) and forgets parameter values; closes first.
  void SetText(const std::string& text);
  // Value of the statement parameter `index` (1-based) as UTF-8 text, bound at Open.
  void SetParamUtf8(int index, std::string value);

  // Runs the statement and fetches its rows; throws DatabaseError (the query stays closed).
  void Open();
  void Close();
  bool active() const { return active_; }
  // Never true here: this layer has no deferred-update mode.
  bool HasPendingChanges() const { return false; }

  bool Eof() const { return !active_ || row_ >= row_count_; }
  bool IsEmpty() const { return row_count_ == 0; }
  void Next() {
    if (row_ < row_count_) ++row_;
  }
  int FieldCount() const { return static_cast<int>(names_.size()); }
  const std::string& FieldName(int index) const { return names_.at(index); }
  // The current row's value of that column (NULL past the last row); throws
  // FieldNotFoundError when the result has no column of that name (ASCII case ignored).
  Field FieldByName(std::string_view name) const;

  void ConnectionClosing() override;
  void ConnectionReleased() override;

 private:
  // The current row's value of column c (NULL past the last row).
  Field FieldAt(size_t c) const;

  Connection* connection_ = nullptr;  // not owned
  std::unique_ptr<Transaction> transaction_;
  std::string text_;
  std::vector<std::optional<std::string>> params_;
  StatementPtr stmt_;  // kept prepared between openings of the same text
  bool active_ = false;
  std::vector<std::string> names_;
  // The fetched rows one after another, names_.size() values each. The values are kept from
  // one opening to the next and read into again, so that a query opened once per row
  // allocates nothing for its result (see Close for large values).
  std::vector<Field> values_;
  size_t row_count_ = 0;
  size_t row_ = 0;
};

// Prepares query (creating it when query is empty) on connection with text, gives it its own
// transaction object where needed and starts that transaction unless the connection's is
// open already. False on any error; query then holds the object as far as it got.
[[nodiscard]] bool PrepareQuery(Connection& connection, std::unique_ptr<Query>& query,
                                const std::string& text);
// Closes query and replaces its text; starts nothing. False on any error (also when query
// is empty).
[[nodiscard]] bool SetQueryText(Connection& connection, std::unique_ptr<Query>& query,
                                const std::string& text, bool replace_transaction);
// What ReleaseQuery does with the connection's open transaction (the numbers are the
// mode values the query layer has always taken).
enum class ReleaseMode { kCommit = 0, kRollback = 1, kLeaveOpen = 2 };

// Ends query: commits or rolls back the connection's open transaction, or leaves it, as
// mode says; then the query and its transaction object are released and query is emptied.
// True for an empty query. False on an error, and query is then left as it was.
[[nodiscard]] bool ReleaseQuery(std::unique_ptr<Query>& query, ReleaseMode mode);
// Replaces query's transaction object with a new one bound to the query's connection.
// Catches nothing.
void AttachOwnTransaction(Query& query);

}  // namespace imgsync::imagedb

#endif  // IMGSYNC_IMAGEDB_QUERY_H_
