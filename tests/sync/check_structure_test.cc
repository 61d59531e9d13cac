/*
 * Tests CheckStructure, which adds a missing IMG_LASTEDIT column to the image table and stamps
 * every existing row, reporting the migration as one status. The statement log hook records each
 * SQL statement a connection runs, so the tests can assert the exact transaction and statements. A
 * fixed-clock Env pins the stamp. Other cases cover tables that already have the column, which
 * stay byte-for-byte unchanged, an empty table, how the stamp relates to the file's write time,
 * and a connection that was never opened.
 */
#include "sync/check_structure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <sstream>

#include "platform/env.h"
#include "support/db_fixture.h"
#include "support/fake_progress_view.h"
#include "support/test_support.h"
#include "sync/open_image_database.h"

namespace imgsync::sync {
namespace {

using test_support::ImageRow;
using test_support::TableShape;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The clock stands at an odd second: 2013-05-02 14:07:09 local time.
class FixedClockEnv : public platform::EnvWrapper {
 public:
  FixedClockEnv() : EnvWrapper(platform::Env::Default()) {}
  // The odd second 9 shows the stamp being taken at an even second: 14:07:09 is written as
  // 14:07:08 below.
  platform::LocalTime Now() override { return {2013, 5, 2, 14, 7, 9, 0}; }
};

TEST(CheckStructure, AddsAndStampsTheMissingColumnOnce) {
  test_support::TempDir dir;
  const std::string path = dir.File("old.sqlite");
  test_support::MakeImageDatabase(path, {{"a", std::nullopt, "1"}, {"b", std::nullopt, "2"}},
                                  TableShape::kWithoutLastEdit);
  FixedClockEnv env;
  platform::ScopedEnvOverride override_env(&env);
  std::vector<std::string> log;
  imagedb::Connection::SetStatementLogForTesting(
      [&log](const std::string&, const std::string& sql) {
        if (sql.rfind("PRAGMA", 0) != 0) log.push_back(sql);
      });
  std::unique_ptr<imagedb::Connection> conn;
  ASSERT_TRUE(sync::ConnectImageDatabase(conn, path));
  // Cleared after connecting, so the statements run while opening the database are not part of the
  // comparison.
  log.clear();
  FakeProgressView view;
  EXPECT_TRUE(CheckStructure(*conn, view));
  EXPECT_TRUE(conn->active());
  EXPECT_THAT(view.statuses, ElementsAre("Faltando LASTEDIT"));
  // The column and the stamp are one transaction, the probe's, committed by the close: a
  // migration cut short leaves no old row without its stamp.
  EXPECT_THAT(log, ElementsAre("BEGIN DEFERRED TRANSACTION t_1", "Select * from imagens Limit 1;",
                               "ALTER TABLE \"main\".\"Imagens\" ADD COLUMN \"IMG_LASTEDIT\" "
                               "DATETIME DEFAULT CURRENT_DATETIME",
                               "Update \"Imagens\" Set \"IMG_LASTEDIT\" = '2013-05-02 14:07:08';",
                               "COMMIT TRANSACTION t_1"));
  // Found present now: no second migration.
  log.clear();
  view.statuses.clear();
  // The column is now found, so nothing is run and no status is shown.
  EXPECT_TRUE(CheckStructure(*conn, view));
  EXPECT_THAT(view.statuses, IsEmpty());
  conn.reset();
  imagedb::Connection::SetStatementLogForTesting(nullptr);

  EXPECT_THAT(test_support::ReadImageRows(path),
              ElementsAre(ImageRow{"a", "2013-05-02 14:07:08", "1"},
                          ImageRow{"b", "2013-05-02 14:07:08", "2"}));
  test_support::DbHandle db(path);
  db.Exec("INSERT INTO imagens (IMG_CODIGO) VALUES ('c')");
  // A row inserted later gets the text CURRENT_DATETIME itself from the column's default, not a
  // time.
  EXPECT_EQ(db.Text("SELECT IMG_LASTEDIT FROM imagens WHERE IMG_CODIGO = 'c'"), "CURRENT_DATETIME");
}

TEST(CheckStructure, LeavesTablesThatHaveTheColumnAndMigratesEmptyOnes) {
  test_support::TempDir dir;
  // A lower-case column name counts as present. An empty table without the column is still
  // migrated, because it has no rows to stamp.
  const struct {
    TableShape shape;
    std::vector<ImageRow> rows;
    bool migrates;
  } cases[] = {
      {TableShape::kLowerCaseLastEdit, {{"a", "2013-01-01", "x"}}, false},
      {TableShape::kCurrent, {}, false},
      {TableShape::kWithoutLastEdit, {}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string path = dir.File("d" + std::to_string(n++));
    test_support::MakeImageDatabase(path, c.rows, c.shape);
    // The whole file is read beforehand, to prove that a table left alone is not written at all.
    const std::string before = test_support::ReadAll(path);
    std::unique_ptr<imagedb::Connection> conn;
    ASSERT_TRUE(sync::ConnectImageDatabase(conn, path));
    FakeProgressView view;
    bool migrated = false;
    EXPECT_TRUE(CheckStructure(*conn, view, &migrated));
    EXPECT_EQ(migrated, c.migrates);
    conn.reset();
    if (c.migrates) {
      EXPECT_THAT(view.statuses, ElementsAre("Faltando LASTEDIT"));
      EXPECT_EQ(test_support::DbHandle(path).Int(
                    "SELECT count(*) FROM pragma_table_info('imagens') WHERE name='IMG_LASTEDIT'"),
                1);
    } else {
      EXPECT_THAT(view.statuses, IsEmpty());
      EXPECT_TRUE(test_support::ReadAll(path) == before) << "file changed";
    }
  }
}

// The stamp is the time of the migration, whatever time the old file carried.
TEST(CheckStructure, StampIsTheTimeOfTheMigrationWithEvenSeconds) {
  test_support::TempDir dir;
  const std::string path = dir.File("old.sqlite");
  test_support::MakeImageDatabase(path, {{"a", std::nullopt, "1"}}, TableShape::kWithoutLastEdit);
  // Moves the file's write time back 400 days, so a stamp taken from the old file time would fail
  // the checks below.
  std::filesystem::last_write_time(
      path, std::filesystem::last_write_time(path) - std::chrono::hours(24 * 400));
  std::unique_ptr<imagedb::Connection> conn;
  ASSERT_TRUE(sync::ConnectImageDatabase(conn, path));
  FakeProgressView view;
  ASSERT_TRUE(CheckStructure(*conn, view));
  conn.reset();
  const std::string stamp = *test_support::ReadImageRows(path)[0].lastedit;
  std::tm parts = {};
  std::istringstream in(stamp);
  in >> std::get_time(&parts, "%Y-%m-%d %H:%M:%S");
  // Exactly 19 characters means seconds with no fractional part.
  ASSERT_TRUE(!in.fail() && stamp.size() == 19) << stamp;
  EXPECT_EQ(parts.tm_sec % 2, 0) << stamp;
  // -1 lets mktime work out daylight saving for the local time that was parsed.
  parts.tm_isdst = -1;
  std::time_t written = 0;
  ASSERT_TRUE(platform::Env::Default()->FileLastWriteTime(path, &written));
  // The close after the migration writes the file at or after the stamp. The 3-second window
  // covers rounding down to an even second plus a slow run.
  EXPECT_LE(written - std::mktime(&parts), 3) << stamp;
  EXPECT_GE(written - std::mktime(&parts), 0) << stamp;
}

TEST(CheckStructure, ClosedConnectionIsRefused) {
  // Default-constructed and never opened: it is refused before any status is shown.
  imagedb::Connection conn;
  FakeProgressView view;
  EXPECT_FALSE(CheckStructure(conn, view));
  EXPECT_THAT(view.statuses, IsEmpty());
}

}  // namespace
}  // namespace imgsync::sync
