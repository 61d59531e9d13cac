#include "imagedb/connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/secret_string.h"
#include "environment/image_password.h"
#include "imagedb/database_error.h"
#include "imagedb/image_database.h"
#include "imagedb/query.h"
#include "platform/env.h"
#include "support/db_fixture.h"
#include "support/open_image_db.h"
#include "support/statement_recorder.h"
#include "support/test_support.h"

namespace imgsync::imagedb {
namespace {

using test_support::OpenImageDb;
using test_support::StatementRecorder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Whether conn opens and reads its file's schema (a connection keyed wrongly or not at all
// fails on page 1); leaves it closed.
bool OpensAndReads(Connection& conn) {
  // Open alone can succeed with a wrong key. The count over imagens forces the first page to be
  // read, and that read is where a badly keyed file fails.
  try {
    conn.Open();
    conn.ExecSQL("SELECT count(*) FROM imagens");
    conn.Close();
    return true;
  } catch (const DatabaseError&) {
    // Closing without a commit after a failure leaves conn closed for the next step, and commits
    // nothing that the failed attempt started.
    conn.CloseWithoutCommit();
    return false;
  }
}

// The password keys every open of the settings it came with: after a close, after a failed
// open, until other settings replace it.
TEST(ConnectionSettings, PasswordKeysEveryOpenUntilReplaced) {
  test_support::TempDir dir;
  const std::string path = dir.File("p.sqlite");
  test_support::MakeImageDatabase(path, {{"A1", "2013-05-02", "xyz"}});
  const base::SecretString password = environment::ImageDatabasePassword();
  const base::SecretString wrong("not the one");
  const base::SecretString none;
  Connection conn;
  struct Step {
    const char* what;
    const base::SecretString* configure;  // null: the settings stay
    bool opens;
  };
  const Step steps[] = {
      {"the installation's password", &password, true},
      {"held for the next open", nullptr, true},
      {"another password", &wrong, false},
      {"still that one after a failed open", nullptr, false},
      {"no password", &none, false},
      {"the right one again", &password, true},
  };
  // All steps share one connection in the order listed. A step with null settings reuses the
  // previous ones, which shows that the password survives both a close and a failed open.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.configure != nullptr) conn.Configure(ImageDatabaseSettings(path, *step.configure));
    EXPECT_EQ(OpensAndReads(conn), step.opens);
  }
}

// Each setting reaches SQLite in its place in the sequence and takes effect in the file;
// a read-only connection sends no encoding and changes nothing.
TEST(ConnectionSettings, OpenSequenceFollowsTheSettings) {
  test_support::TempDir dir;
  const std::string existing = dir.File("existing.sqlite");
  test_support::MakeImageDatabase(existing, {{"A1", "2013-05-02", "xyz"}});
  const std::string before = test_support::ReadAll(existing);
  StatementRecorder log;
  {
    ConnectionSettings settings =
        ImageDatabaseSettings(existing, environment::ImageDatabasePassword());
    settings.open_mode = OpenMode::kReadOnly;
    Connection conn;
    conn.Configure(std::move(settings));
    conn.Open();
    // begin() + 1 drops the sequence's first statement, because the read-only open leaves that one
    // out.
    std::vector<std::string> expected(test_support::kOpenSequence.begin() + 1,
                                      test_support::kOpenSequence.end());
    EXPECT_EQ(log.Take(), expected);
    try {
      conn.ExecSQL("DELETE FROM imagens");
      ADD_FAILURE() << "no error";
    } catch (const DatabaseError& e) {
      // SQLite keeps the primary result code in the low 8 bits of an extended code, so masking
      // with 0xff turns any read-only variant into SQLITE_READONLY.
      EXPECT_EQ(e.code() & 0xff, SQLITE_READONLY);
    }
  }
  // A byte-for-byte comparison shows that not even a header or journal write reached the file.
  EXPECT_TRUE(test_support::ReadAll(existing) == before) << "file changed";
  // This discards the statements of the first connection's close, so the next check sees only the
  // second open.
  log.Take();

  const std::string created = dir.File("created.sqlite");
  ConnectionSettings settings =
      ImageDatabaseSettings(created, environment::ImageDatabasePassword());
  settings.cache_size = 20;
  settings.locking_mode = LockingMode::kNormal;
  settings.synchronous = Synchronous::kOff;
  settings.journal_mode = JournalMode::kWal;
  settings.foreign_keys = false;
  settings.page_size = 4096;
  settings.temp_store = 2;
  Connection conn;
  conn.Configure(std::move(settings));
  conn.Open();
  // The encoding is sent first and page_size before any table exists. SQLite applies a new page
  // size only to a database that has no content yet.
  EXPECT_THAT(log.Take(), ElementsAre("PRAGMA encoding = \"UTF-8\"", "PRAGMA cache_size = 20",
                                      "PRAGMA locking_mode = Normal", "PRAGMA synchronous = OFF",
                                      "PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = Off",
                                      "PRAGMA page_size = 4096", "PRAGMA temp_store=2"));
  conn.ExecSQL(kImageTableStatement);
  conn.Close();
  test_support::DbHandle db(created);
  EXPECT_EQ(db.Int("PRAGMA page_size"), 4096);
  // WAL mode is stored in the file itself, so a separate handle reports "wal".
  EXPECT_EQ(db.Text("PRAGMA journal_mode"), "wal");
}

// Each test gets a freshly opened t.sqlite. The open's own statements are taken from the log so
// that every test starts with an empty record.
class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = OpenImageDb(dir_.File("t.sqlite"));
    log_.Take();
  }
  test_support::TempDir dir_;
  StatementRecorder log_;
  std::unique_ptr<Connection> conn_;
};

// Trace: the first prepare begins t_1; the second joins it with its own Transaction object and
// sends nothing. Releasing the second with kLeaveOpen does not commit because it did not begin
// t_1, and releasing the first does commit t_1.
TEST_F(TransactionTest, PrepareStartsOnceAndOnlyTheOpenerCommitsOnRelease) {
  std::unique_ptr<Query> first, second;
  ASSERT_TRUE(PrepareQuery(*conn_, first, "Select Count(*) Total from Imagens;"));
  ASSERT_NE(first->transaction(), nullptr);
  EXPECT_EQ(first->transaction()->connection(), conn_.get());
  EXPECT_THAT(log_.Take(), ElementsAre("BEGIN DEFERRED TRANSACTION t_1"));

  ASSERT_TRUE(PrepareQuery(*conn_, second, "Select 1"));
  EXPECT_NE(second->transaction(), first->transaction());
  EXPECT_THAT(log_.Take(), IsEmpty());
  ASSERT_TRUE(ReleaseQuery(second, ReleaseMode::kLeaveOpen));
  // ReleaseQuery also resets the caller's pointer.
  EXPECT_EQ(second, nullptr);
  EXPECT_THAT(log_.Take(), IsEmpty());
  EXPECT_TRUE(conn_->transaction_state().open);

  // Re-preparing the same object keeps its transaction object.
  const Transaction* own = first->transaction();
  ASSERT_TRUE(PrepareQuery(*conn_, first, "Select 2"));
  EXPECT_EQ(first->transaction(), own);
  EXPECT_THAT(log_.Take(), IsEmpty());

  ASSERT_TRUE(ReleaseQuery(first, ReleaseMode::kLeaveOpen));
  EXPECT_THAT(log_.Take(), ElementsAre("COMMIT TRANSACTION t_1"));
  EXPECT_FALSE(conn_->transaction_state().open);
  // Releasing a pointer that is already null succeeds and sends nothing.
  EXPECT_TRUE(ReleaseQuery(first, ReleaseMode::kLeaveOpen));  // empty reference
  EXPECT_THAT(log_.Take(), IsEmpty());

  // The serial goes on counting on the same activation.
  ASSERT_TRUE(PrepareQuery(*conn_, first, ""));
  // The serial is kept on the connection, so the next begin is t_2 even though the query text is
  // empty.
  EXPECT_THAT(log_.Take(), ElementsAre("BEGIN DEFERRED TRANSACTION t_2"));
}

TEST_F(TransactionTest, ReleaseModesCommitRollBackOrLeaveAlone) {
  std::unique_ptr<Query> opener, other;
  ASSERT_TRUE(PrepareQuery(*conn_, opener, "Select 1"));
  ASSERT_TRUE(PrepareQuery(*conn_, other, "Select 1"));
  log_.Take();
  ASSERT_TRUE(ReleaseQuery(other, ReleaseMode::kCommit));  // commits whoever opened it
  EXPECT_THAT(log_.Take(), ElementsAre("COMMIT TRANSACTION t_1"));
  ASSERT_TRUE(ReleaseQuery(opener, ReleaseMode::kLeaveOpen));  // nothing left to commit
  EXPECT_THAT(log_.Take(), IsEmpty());

  // A query that begins its own transaction and is released with kRollback sends the BEGIN and
  // ROLLBACK for the same serial, t_2.
  ASSERT_TRUE(PrepareQuery(*conn_, opener, "Select 1"));
  ASSERT_TRUE(ReleaseQuery(opener, ReleaseMode::kRollback));
  EXPECT_THAT(log_.Take(),
              ElementsAre("BEGIN DEFERRED TRANSACTION t_2", "ROLLBACK TRANSACTION t_2"));
}

TEST_F(TransactionTest, SetQueryTextStartsNothingAndQueriesWork) {
  std::unique_ptr<Query> q;
  ASSERT_TRUE(PrepareQuery(*conn_, q, ""));
  // Preparing empty text succeeds, but there is nothing to run, so opening it throws.
  EXPECT_THROW(q->Open(), DatabaseError);
  log_.Take();
  // Swapping in new text only replaces the statement. The log below holds just the query itself,
  // with no BEGIN.
  ASSERT_TRUE(SetQueryText(*conn_, q, "Select Count(*) Total\nfrom Imagens;", false));
  q->Open();
  // Lookup ignores case, so "total" finds the column, while FieldName keeps the spelling of the
  // SQL ("Total").
  EXPECT_EQ(q->FieldByName("total").AsInteger(), 0);
  EXPECT_EQ(q->FieldCount(), 1);
  EXPECT_EQ(q->FieldName(0), "Total");
  try {
    q->FieldByName("IMG_LASTEDIT");
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "Campo 'IMG_LASTEDIT' não encontrado");
  }
  EXPECT_THAT(log_.Take(), ElementsAre("Select Count(*) Total\nfrom Imagens;"));
  std::unique_ptr<Query> none;
  // With no query object there is nothing to give the text to, so the call fails instead of
  // creating one.
  EXPECT_FALSE(SetQueryText(*conn_, none, "Select 1", false));
}

TEST_F(TransactionTest, CloseCommitsAndReopenStartsAfresh) {
  std::unique_ptr<Query> q;
  ASSERT_TRUE(PrepareQuery(*conn_, q, "Select 1"));
  conn_->ExecSQL("INSERT INTO imagens (IMG_CODIGO) VALUES ('a')");
  log_.Take();
  // Closing commits the transaction that the query began and leaves the query inactive.
  conn_->Close();
  EXPECT_THAT(log_.Take(), ElementsAre("COMMIT TRANSACTION t_1"));
  EXPECT_FALSE(q->active());
  conn_->Open();
  log_.Take();
  // Its transaction was committed by the close.
  ASSERT_TRUE(ReleaseQuery(q, ReleaseMode::kLeaveOpen));
  EXPECT_THAT(log_.Take(), IsEmpty());

  ASSERT_TRUE(PrepareQuery(*conn_, q, "Select 1"));
  EXPECT_THAT(log_.Take(), ElementsAre("BEGIN DEFERRED TRANSACTION t_1"));
  // Releasing the connection commits too; the query then has no connection any more.
  conn_.reset();
  EXPECT_THAT(log_.Take(), ElementsAre("COMMIT TRANSACTION t_1"));
  EXPECT_EQ(q->connection(), nullptr);
  EXPECT_EQ(q->transaction()->connection(), nullptr);
  EXPECT_TRUE(ReleaseQuery(q, ReleaseMode::kLeaveOpen));
  // The row inserted before the first close is in the file, so that close did commit it.
  EXPECT_EQ(test_support::DbHandle(dir_.File("t.sqlite")).Int("SELECT count(*) FROM imagens"), 1);
}

TEST_F(TransactionTest, StateKeepsInStepWithSqlite) {
  // The state follows raw statements passed through ExecSQL as well: BEGIN marks the transaction
  // open with serial 1, and "COMMIT;" closes it.
  conn_->ExecSQL("BEGIN");
  EXPECT_TRUE(conn_->transaction_state().open);
  EXPECT_EQ(conn_->transaction_state().serial, 1);
  // A query finds the transaction open and starts none of its own.
  std::unique_ptr<Query> q;
  log_.Take();
  ASSERT_TRUE(PrepareQuery(*conn_, q, "Select 1"));
  EXPECT_THAT(log_.Take(), IsEmpty());
  conn_->ExecSQL("COMMIT;");
  EXPECT_FALSE(conn_->transaction_state().open);
  ASSERT_TRUE(ReleaseQuery(q, ReleaseMode::kLeaveOpen));
  // Only the COMMIT sent by hand appears. The release adds nothing because the transaction is
  // already closed.
  EXPECT_THAT(log_.Take(), ElementsAre("COMMIT;"));
  ASSERT_TRUE(PrepareQuery(*conn_, q, "Select 1"));
  EXPECT_THAT(log_.Take(), ElementsAre("BEGIN DEFERRED TRANSACTION t_2"));
}

// Under the rollback journal a rollback really undoes, also rows beyond what the page cache
// holds; and a connection that closes without a commit leaves nothing of its transaction.
TEST_F(TransactionTest, RollbackAndCloseWithoutCommitUndoEveryRow) {
  // 200 rows of 4000 bytes each make about 800 KB, far more than 50 cache pages can hold, so pages
  // reach the file before the rollback.
  const std::string image(4000, 'x');
  auto insert_rows = [&](int n) {
    for (int i = 0; i < n; ++i) {
      conn_->ExecSQL("INSERT INTO imagens (IMG_CODIGO, IMG_IMAGEM) VALUES ('" + std::to_string(i) +
                     "', '" + image + "')");
    }
  };
  conn_->ExecSQL("PRAGMA cache_size = 50");  // so that pages spill before the end
  std::unique_ptr<Query> q;
  ASSERT_TRUE(PrepareQuery(*conn_, q, "Select 1"));
  insert_rows(200);
  ASSERT_TRUE(ReleaseQuery(q, ReleaseMode::kRollback));

  ASSERT_TRUE(PrepareQuery(*conn_, q, "Select 1"));
  insert_rows(200);
  // The second batch of 200 rows is still uncommitted here. Closing without a commit must discard
  // it and leave the file whole, which integrity_check confirms.
  conn_->CloseWithoutCommit();
  EXPECT_FALSE(conn_->active());
  EXPECT_FALSE(q->active());
  test_support::DbHandle db(dir_.File("t.sqlite"));
  EXPECT_EQ(db.Int("SELECT count(*) FROM imagens"), 0);
  EXPECT_EQ(db.Text("PRAGMA integrity_check"), "ok");
}

// The lock is taken at once and kept: another connection can neither read nor write, and
// one that holds the file makes the claim fail at once, with no transaction counted.
TEST_F(TransactionTest, LockExclusivelyHoldsTheFileFromNowOn) {
  const std::string path = dir_.File("t.sqlite");
  // The BEGIN EXCLUSIVE and COMMIT pair is not counted: counter stays 0 and no transaction is left
  // open.
  conn_->LockExclusively();
  EXPECT_THAT(log_.Take(), ElementsAre("BEGIN EXCLUSIVE", "COMMIT"));
  EXPECT_FALSE(conn_->transaction_state().open);
  EXPECT_EQ(conn_->transaction_state().counter, 0);
  std::unique_ptr<Connection> other;
  EXPECT_THROW(OpenImageDb(path), DatabaseError) << "the open reads the locked file";

  conn_->Close();
  other = OpenImageDb(path);
  std::unique_ptr<Query> reading;
  ASSERT_TRUE(PrepareQuery(*other, reading, "Select Count(*) Total from Imagens;"));
  // The open read cursor holds a shared lock on the file, so the exclusive claim gets SQLITE_BUSY,
  // and the state is left closed.
  reading->Open();  // holds the file for reading
  conn_->Open();
  try {
    conn_->LockExclusively();
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.code() & 0xff, SQLITE_BUSY);
  }
  EXPECT_FALSE(conn_->transaction_state().open);
}

TEST_F(TransactionTest, ExecReportsChangesAndErrors) {
  // ExecSQL returns the number of rows changed: one statement inserting two rows gives 2.
  EXPECT_EQ(conn_->ExecSQL("INSERT INTO imagens (IMG_CODIGO) VALUES ('a'), ('b');"), 2);
  try {
    conn_->ExecSQL("INSERT INTO imagens (IMG_CODIGO) VALUES ('a')");
    ADD_FAILURE() << "no error";
  } catch (const DatabaseError& e) {
    // Here the full extended code is compared, not the masked one, so the primary-key violation is
    // told apart from other constraint failures.
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("UNIQUE"));
  }
  // Text that holds two statements is refused rather than run in part.
  EXPECT_THROW(conn_->ExecSQL("Select 1; Select 2"), DatabaseError);
}

}  // namespace
}  // namespace imgsync::imagedb
