/*
 * Tests how ConnectImageDatabase opens or creates the SQLite image database. A missing file is
 * created with its settings and the image table, and an existing database is opened without
 * changing a byte. Unusable paths and folders that refuse writes leave an inactive, non-null
 * connection and no file. An empty path resolves to Images.sqlite beside the database named in the
 * installation's main configuration. StatementRecorder captures the statements that connections
 * run while it lives, and Take() empties it, so each check sees only the statements since the last
 * one.
 */
#include "sync/open_image_database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "environment/connection_data.h"
#include "imagedb/image_database.h"
#include "platform/env.h"
#include "support/db_fixture.h"
#include "support/install_fixture.h"
#include "support/refusing_env.h"
#include "support/statement_recorder.h"
#include "support/test_support.h"

namespace imgsync::sync {
namespace {

using imagedb::Connection;
using imagedb::kImageTableStatement;
using test_support::kOpenSequence;
using test_support::StatementRecorder;
using ::testing::IsEmpty;

TEST(ConnectImageDatabase, CreatesMissingFileWithSettingsAndTable) {
  test_support::TempDir dir;
  const std::string path = dir.File("new.sqlite");
  StatementRecorder log;
  std::unique_ptr<Connection> conn;
  // The connection comes back through the out parameter, and the return value reports success; the
  // file does not exist yet, so this call must create it.
  ASSERT_TRUE(ConnectImageDatabase(conn, path));
  ASSERT_TRUE(conn->active());
  EXPECT_EQ(conn->path(), path);

  // A new file gets the open-time statements followed by the table statement, which runs only when
  // the file is created.
  std::vector<std::string> expected = kOpenSequence;
  expected.push_back(kImageTableStatement);
  EXPECT_EQ(log.Take(), expected);

  // Closing re-runs nothing; re-opening runs the PRAGMAs again but not the table statement.
  conn->Close();
  EXPECT_FALSE(conn->active());
  conn->Open();
  // Take() emptied the log at the earlier check, so this compares only what the re-open ran.
  EXPECT_EQ(log.Take(), kOpenSequence);
  // The connection is released before a second handle reads the file, so the checks below see what
  // was written to disk.
  conn.reset();

  test_support::DbHandle db(path);
  // The page size of 1024 and the UTF-8 encoding were set at creation and are read back from the
  // file itself.
  EXPECT_EQ(db.Int("PRAGMA page_size"), 1024);
  EXPECT_EQ(db.Text("PRAGMA encoding"), "UTF-8");
  // The stored CREATE statement is compared as exact text, spacing and quoting included.
  EXPECT_EQ(db.Text("SELECT sql FROM sqlite_master WHERE name = 'imagens'"),
            "CREATE TABLE \"imagens\" (\"IMG_CODIGO\" Varchar(15) Primary Key NOT NULL DEFAULT "
            "(null), \"IMG_LASTEDIT\" DATETIME,\"IMG_IMAGEM\" BLOB)");
}

TEST(ConnectImageDatabase, ExistingDatabasesAreLeftAsTheyAre) {
  test_support::TempDir dir;
  // Both table shapes that MakeImageDatabase can build are opened, and neither may be altered.
  for (auto shape :
       {test_support::TableShape::kCurrent, test_support::TableShape::kWithoutLastEdit}) {
    const std::string path = dir.File(shape == test_support::TableShape::kCurrent ? "a" : "b");
    test_support::MakeImageDatabase(path, {{"A1", "2013-05-02", "xyz"}}, shape);
    const std::string before = test_support::ReadAll(path);
    std::unique_ptr<Connection> conn;
    ASSERT_TRUE(ConnectImageDatabase(conn, path));
    conn.reset();
    // The file is compared whole against its earlier bytes, so even added settings or tables would
    // fail this check.
    EXPECT_TRUE(test_support::ReadAll(path) == before) << "file changed";
  }
}

TEST(ConnectImageDatabase, FailsWithoutTouchingAnythingOnBadFiles) {
  test_support::TempDir dir;
  // 3000 bytes of text make a non-empty file that is not a database.
  test_support::WriteAll(dir.File("text.sqlite"), std::string(3000, 'x'));
  ::mkdir(dir.File("folder.sqlite").c_str(), 0755);
  const std::string cases[] = {
      dir.File("text.sqlite"),       // no database
      dir.File("folder.sqlite"),     // a folder
      dir.File("no/such/x.sqlite"),  // missing folder
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    const std::string before = test_support::ReadAll(path);
    std::unique_ptr<Connection> conn;
    EXPECT_FALSE(ConnectImageDatabase(conn, path));
    // Even on failure a Connection object exists and can be asked for its state; only active()
    // tells success.
    ASSERT_NE(conn, nullptr);
    EXPECT_FALSE(conn->active());
    conn.reset();
    EXPECT_TRUE(test_support::ReadAll(path) == before) << "file changed";
  }
  // Failing on a path under missing folders creates neither the folders nor the file.
  EXPECT_FALSE(platform::Env::Default()->FileExists(dir.File("no/such/x.sqlite")));
}

TEST(ConnectImageDatabase, MissingFileInUnwritableFolderIsNotCreated) {
  test_support::TempDir dir;
  test_support::RefusingEnv env(dir.path());
  // The refusing environment serves as the default only while override_env lives, so the rest of
  // the suite is unaffected.
  platform::ScopedEnvOverride override_env(&env);
  StatementRecorder log;
  std::unique_ptr<Connection> conn;
  EXPECT_FALSE(ConnectImageDatabase(conn, dir.File("x.sqlite")));
  ASSERT_NE(conn, nullptr);
  EXPECT_FALSE(conn->active());
  // Refused before anything is configured: no statement runs, so the log stays empty.
  EXPECT_FALSE(conn->configured());
  EXPECT_THAT(log.statements, IsEmpty());
  EXPECT_FALSE(platform::Env::Default()->FileExists(dir.File("x.sqlite")));
}

// An installation whose main configuration file names a local database file in tmp/cat/:
// the default image database is tmp/cat/Images.sqlite.
class EmptyPathTest : public test_support::InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    // Put writes the server database file and returns its path, which the [DATA] section names;
    // the default image database is derived from that folder.
    test_support::WriteAll(MainConfig(),
                           "[DATA]\npath=" + Put("cat/cat.fdb", "server database") + "\n");
  }
  // Sits in the same folder as the configured cat/cat.fdb.
  std::string DefaultFile() const { return tmp_.File("cat/Images.sqlite"); }
};

TEST_F(EmptyPathTest, OpensOrCreatesImagesSqliteBesideTheConfiguredDatabase) {
  struct Case {
    const char* name;
    bool exists, writable;
    bool connected;
  };
  // Each combination of file existence and folder writability; only a missing file in a read-only
  // folder fails.
  const Case cases[] = {
      {"missing, writable folder: created", false, true, true},
      {"existing, writable folder: opened", true, true, true},
      {"existing, read-only folder: opened", true, false, true},
      {"missing, read-only folder: nothing", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed first so every case starts from the same state, whatever the case before
    // it left.
    std::filesystem::remove(DefaultFile());
    if (c.exists) test_support::MakeImageDatabase(DefaultFile(), {{"A1", "2013-05-02", "xyz"}});
    const std::string before = test_support::ReadAll(DefaultFile());
    // The refusing environment is built every time but installed only for read-only cases.
    // Resetting the optional at the end of the case removes it before the file checks run.
    test_support::RefusingEnv refusing(tmp_.File("cat/"));
    std::optional<platform::ScopedEnvOverride> read_only;
    if (!c.writable) read_only.emplace(&refusing);
    // Were the configuration not found, the bare name would land in the current folder.
    ASSERT_EQ(environment::DefaultImageDatabasePath(), DefaultFile());

    std::unique_ptr<Connection> conn;
    // The empty path chooses the default image database.
    EXPECT_EQ(ConnectImageDatabase(conn, ""), c.connected);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(conn->active(), c.connected);
    // On failure the connection reports an empty path, not the default one.
    EXPECT_EQ(conn->path(), c.connected ? DefaultFile() : "");
    conn.reset();
    read_only.reset();

    // Afterwards the file exists exactly when it was there before or this case created it.
    EXPECT_EQ(std::filesystem::exists(DefaultFile()), c.exists || c.connected);
    if (c.exists) {
      EXPECT_TRUE(test_support::ReadAll(DefaultFile()) == before) << "file changed";
    } else if (c.connected) {
      // A newly created file has the imagens table, with no rows.
      EXPECT_EQ(test_support::DbHandle(DefaultFile()).Int("SELECT count(*) FROM imagens"), 0);
    }
    // Creating or opening the image database never touches the configured server database beside
    // it.
    EXPECT_EQ(test_support::ReadAll(tmp_.File("cat/cat.fdb")), "server database");
  }
}

TEST(FolderPart, UpToAndIncludingTheLastSeparator) {
  // The folder part keeps the trailing separator, so appending a file name gives a full path.
  EXPECT_EQ(FolderPart("/a/b/c.sqlite"), "/a/b/");
  EXPECT_EQ(FolderPart("/c.sqlite"), "/");
  // A bare name has no folder part, so the result is empty.
  EXPECT_EQ(FolderPart("c.sqlite"), "");
  EXPECT_EQ(FolderPart("a/b/"), "a/b/");
}

}  // namespace
}  // namespace imgsync::sync
