/*
 * Tests how a database connection text is split into host, port, database and kind, and how
 * connection data is loaded from the main configuration file. WindowsConnection runs the parsing
 * against a fake Windows environment put in place through ScopedEnvOverride, so the executable
 * folder is C:\Catalog\Update\. LoadConnection works on a real temporary installation: it writes
 * the main configuration file, calls LoadConnectionData and checks the credentials, host and image
 * database path. It also covers moving an older odbc section into DATA and falling back to the
 * initial values when loading fails.
 */
#include "environment/connection_data.h"

#include <gtest/gtest.h>

#include "base/ascii.h"
#include "environment/config_files.h"
#include "environment/credentials.h"
#include "support/install_fixture.h"

namespace imgsync::environment {
namespace {

using test_support::ReadAll;
using test_support::WriteAll;

// Every one of these files must be present in the executable folder before a database string is
// classed as Embedded; the test at 114 shows that seven of the eight are not enough.
const char* const kEmbeddedFiles[] = {"firebird.conf",     "firebird.msg",    "fbclient.dll",
                                      "icudt30.dll",       "icuin30.dll",     "icuuc30.dll",
                                      "intl\\fbintl.conf", "intl\\fbintl.dll"};

class WindowsConnection : public ::testing::Test {
 protected:
  // Folder values are computed once and cached, so resetting before and after each test makes the
  // executable folder come from this fixture's fake environment and leaves nothing behind for the
  // next test.
  void SetUp() override { ResetFoldersForTesting(); }
  void TearDown() override { ResetFoldersForTesting(); }
  void AddEmbeddedFiles() {
    for (const char* f : kEmbeddedFiles) env_.AddFile("C:\\Catalog\\Update\\" + std::string(f));
  }
  // env_ is declared before override_ because members are built in order and destroyed in reverse,
  // so the override that points at env_ is lifted before env_ goes away.
  test_support::WindowsEnv env_;
  platform::ScopedEnvOverride override_{&env_};
};

// ClassifyHost returns whether the database is local and writes the kind through the pointer; the
// trailing number on each case is the rule that decides it, e.g. "LocalHost/3051:..." is TcpHost
// and local, so the host comparison ignores letter case.
TEST_F(WindowsConnection, ClassifyHostRulesInOrder) {
  struct Case {
    const char* text;
    HostKind kind;
    bool local;
  } cases[] = {
      {"", HostKind::LocalPath, false},                            // 1
      {" \t\r\n", HostKind::LocalPath, false},                     // 1
      {"srv@C:\\cat.fdb", HostKind::AtSignHost, false},            // 2
      {" 127.0.0.1:C:\\cat.fdb", HostKind::TcpHost, true},         // 4
      {"LocalHost/3051:C:\\cat.fdb", HostKind::TcpHost, true},     // 4
      {"10.0.0.1:C:\\cat.fdb", HostKind::TcpHost, false},          // 5
      {"9srv", HostKind::TcpHost, false},                          // 5
      {"data\\cat.fdb", HostKind::BackslashHost, false},           // 6
      {"srv\\C:\\cat.fdb", HostKind::BackslashHost, false},        // 6
      {"server/3051:D:\\Cat\\cat.fdb", HostKind::TcpHost, false},  // 7
      {"srv:C:\\cat.fdb", HostKind::TcpHost, false},               // 7: "\" after ":"
      {"C:\\Cat\\cat.fdb", HostKind::LocalPath, true},             // 8
      {"\\\\srv\\share\\cat.fdb", HostKind::LocalPath, true},      // 8: UNC
      {"cat.fdb", HostKind::LocalPath, true},                      // 8
      {"/srv/cat.fdb", HostKind::LocalPath, true},                 // 8
  };
  for (const Case& c : cases) {
    // Seeded with a kind that no case in the table expects, so a call that left the kind unset
    // would fail.
    HostKind kind = HostKind::Embedded;
    EXPECT_EQ(ClassifyHost(c.text, &kind), c.local) << c.text;
    EXPECT_EQ(kind, c.kind) << c.text;
  }
  // Rule 3 comes after "@" and before everything else.
  AddEmbeddedFiles();
  // Once every embedded file exists, TCP, backslash and path forms all become Embedded and local;
  // only the "@" form in the check after the loop still wins, because rule 2 comes first.
  for (const char* text : {"127.0.0.1:x", "srv:C:\\x", "C:\\x", "data\\x"}) {
    HostKind kind = HostKind::LocalPath;
    EXPECT_TRUE(ClassifyHost(text, &kind));
    EXPECT_EQ(kind, HostKind::Embedded) << text;
  }
  HostKind kind = HostKind::LocalPath;
  EXPECT_FALSE(ClassifyHost("srv@x", &kind));
  EXPECT_EQ(kind, HostKind::AtSignHost);
}

// Only C:\Cat\cat.fdb exists in the fake environment. A port that is not a number ("/x") falls
// back to 3050 and is dropped from the connection string. The image path is the database's folder
// plus Images.sqlite, e.g. D:\Cat\cat.fdb gives D:\Cat\Images.sqlite. An empty input gives an
// empty connection string and a bare Images.sqlite.
TEST_F(WindowsConnection, ConnectionStrings) {
  env_.AddFile("C:\\Cat\\cat.fdb");
  struct Case {
    const char* input;
    const char* host;
    int port;
    const char* database;
    bool local;
    HostKind kind;
    const char* connection_string;
    const char* image_path;
  } cases[] = {
      {"C:\\Cat\\cat.fdb", "127.0.0.1", 3050, "C:\\Cat\\cat.fdb", true, HostKind::TcpHost,
       "127.0.0.1:C:\\Cat\\cat.fdb", "C:\\Cat\\Images.sqlite"},
      {"server/3051:D:\\Cat\\cat.fdb", "server", 3051, "D:\\Cat\\cat.fdb", false, HostKind::TcpHost,
       "server/3051:D:\\Cat\\cat.fdb", "D:\\Cat\\Images.sqlite"},
      {"server/x:D:\\Cat\\cat.fdb", "server", 3050, "D:\\Cat\\cat.fdb", false, HostKind::TcpHost,
       "server:D:\\Cat\\cat.fdb", "D:\\Cat\\Images.sqlite"},
      {"data\\cat.fdb", "data", 3050, "cat.fdb", false, HostKind::TcpHost, "data:cat.fdb",
       "Images.sqlite"},
      {"srv@C:\\cat.fdb", "srv", 3050, "C:\\cat.fdb", false, HostKind::TcpHost, "srv:C:\\cat.fdb",
       "C:\\Images.sqlite"},
      {"\\\\srv\\share\\cat.fdb", "127.0.0.1", 3050, "\\\\srv\\share\\cat.fdb", true,
       HostKind::TcpHost, "127.0.0.1:\\\\srv\\share\\cat.fdb", "\\\\srv\\share\\Images.sqlite"},
      {"LocalHost:C:\\Cat\\missing.fdb", "127.0.0.1", 3050, "LocalHost:C:\\Cat\\missing.fdb", true,
       HostKind::TcpHost, "127.0.0.1:LocalHost:C:\\Cat\\missing.fdb",
       "LocalHost:C:\\Cat\\Images.sqlite"},
      {"", "", 3050, "", false, HostKind::LocalPath, "", "Images.sqlite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // A fresh object for each case, so no parsed field carries over from the previous input.
    TDadosConexao data;
    data.SetConnectionString(c.input);
    EXPECT_EQ(data.Host(), c.host);
    EXPECT_EQ(data.Port(), c.port);
    EXPECT_EQ(data.Database(), c.database);
    EXPECT_EQ(data.IsLocal(), c.local);
    EXPECT_EQ(data.Kind(), c.kind);
    EXPECT_EQ(data.ConnectionString(), c.connection_string);
    EXPECT_EQ(DefaultImageDatabasePath(data, platform::kWindowsPaths), c.image_path);
  }
}

TEST_F(WindowsConnection, EmbeddedServerFilesMakeTheDatabaseTheWholeString) {
  for (size_t present = 0; present < std::size(kEmbeddedFiles); ++present) {
    EXPECT_FALSE(HasEmbeddedServerFiles("")) << present << " of the files";
    env_.AddFile("C:\\Catalog\\Update\\" + std::string(kEmbeddedFiles[present]));
  }
  EXPECT_TRUE(HasEmbeddedServerFiles(""));
  EXPECT_FALSE(HasEmbeddedServerFiles("C:\\Other\\"));

  TDadosConexao data;
  data.SetConnectionString("C:\\Cat\\cat.fdb");
  EXPECT_EQ(data.Kind(), HostKind::Embedded);
  EXPECT_TRUE(data.IsLocal());
  EXPECT_EQ(data.ConnectionString(), "C:\\Cat\\cat.fdb");
  EXPECT_EQ(data.ConnectionString(), data.Database());
}

// Loading from a real main configuration file (the Windows folder's, no marker
// files).
class LoadConnection : public test_support::InstallFixture {
 protected:
  // The LoadConnection fixture's own env_, AppDir, MainConfig and Put act on the temporary
  // installation, not on the fake Windows environment above.
  std::unique_ptr<TDadosConexao> Load() { return LoadConnectionData(); }
  std::string DefaultUser() { return DecodeCredential(kDataUser.default_value); }
  std::string DefaultPassword() { return DecodeCredential(kDataPassword.default_value); }
  // These are the values of a TDadosConexao that nothing was loaded into: empty host and database,
  // port 3050, not local and TcpHost, with fixed literal credentials.
  void ExpectInitialValues(const TDadosConexao& d) {
    EXPECT_EQ(d.User(), "SYSDBA");
    EXPECT_EQ(d.Password(), "bluefjord");
    EXPECT_EQ(d.Host(), "");
    EXPECT_EQ(d.Database(), "");
    EXPECT_EQ(d.Port(), 3050);
    EXPECT_FALSE(d.IsLocal());
    EXPECT_EQ(d.Kind(), HostKind::TcpHost);
  }
};

// Put takes forward slashes, so the Windows separators in the list are converted first. Even with
// every embedded file present, having no configuration file gives the initial values and does not
// create addrivers.ini.
TEST_F(LoadConnection, NoConfigurationFileGivesTheInitialValues) {
  for (const char* f : kEmbeddedFiles) {
    std::string name = f;
    std::replace(name.begin(), name.end(), '\\', '/');
    Put("Catalog/Update/" + name);
  }
  ExpectInitialValues(*Load());
  EXPECT_EQ(DefaultImageDatabasePath(), "Images.sqlite");
  EXPECT_FALSE(std::filesystem::exists(AppDir() + "addrivers.ini"));
}

TEST_F(LoadConnection, LocalDatabaseFileAndBuiltInCredentials) {
  const std::string db = Put("cat/cat.fdb");
  WriteAll(MainConfig(), "[DATA]\npath=" + db + "\n");
  auto d = Load();
  EXPECT_EQ(d->Host(), "127.0.0.1");
  EXPECT_EQ(d->Database(), db);
  EXPECT_TRUE(d->IsLocal());
  EXPECT_EQ(d->ConnectionString(), "127.0.0.1:" + db);
  EXPECT_EQ(d->User(), DefaultUser());
  EXPECT_EQ(d->Password(), DefaultPassword());
  EXPECT_EQ(DefaultImageDatabasePath(), tmp_.File("cat/Images.sqlite"));
  EXPECT_TRUE(std::filesystem::exists(AppDir() + "addrivers.ini"));
}

// Each decoded character takes four stored characters, so a 9-character user is stored as 36
// characters and an 11-character password as 44.
TEST_F(LoadConnection, BuiltInDefaultsHaveTheirStoredLengths) {
  EXPECT_EQ(DefaultUser().size(), 9u);
  EXPECT_EQ(DefaultPassword().size(), 11u);
  EXPECT_EQ(std::string(kDataUser.default_value).size(), 9u * 4);
  EXPECT_EQ(std::string(kDataPassword.default_value).size(), 11u * 4);
}

// A lowercase odbc section is also recognised. After loading, the file holds no plain-text user
// and no ODBC section in any letter case, and DATA holds the encoded credentials with the path
// unchanged.
TEST_F(LoadConnection, OlderOdbcCredentialsMoveToData) {
  WriteAll(MainConfig(), "[odbc]\nuser=alice\npasswd=s3cret\n[DATA]\npath=srv:/db/cat.fdb\n");
  auto d = Load();
  EXPECT_EQ(d->User(), "alice");
  EXPECT_EQ(d->Password(), "s3cret");
  const std::string text = ReadAll(MainConfig());
  EXPECT_EQ(text.find("alice"), std::string::npos);
  EXPECT_EQ(base::AsciiUpper(text).find("ODBC"), std::string::npos);
  environment::IniFile ini(MainConfig());
  EXPECT_EQ(IniReadString(ini, kDataUser), EncodeCredential("alice"));
  EXPECT_EQ(IniReadString(ini, kDataPassword), EncodeCredential("s3cret"));
  EXPECT_EQ(IniReadString(ini, kDataPath), "srv:/db/cat.fdb");

  env_.writes.clear();  // a second load finds nothing to move
  auto again = Load();
  EXPECT_EQ(again->User(), "alice");
  EXPECT_EQ(again->Password(), "s3cret");
  // env_.writes counts writes per file, so zero here shows that the second load moved nothing.
  EXPECT_EQ(env_.writes[MainConfig()], 0);
}

TEST_F(LoadConnection, OdbcWithOnlyAUserNameLeavesTheDefaultPassword) {
  WriteAll(MainConfig(), "[ODBC]\nuser=bob\n");
  auto d = Load();
  EXPECT_EQ(d->User(), "bob");
  EXPECT_EQ(d->Password(), DefaultPassword());
  environment::IniFile ini(MainConfig());
  EXPECT_EQ(IniReadString(ini, "DATA", "passwd", "missing"), "");
}

// A DATA user that cannot be decoded makes the whole load fall back to the initial values, so the
// valid path is ignored too and the image path is bare.
TEST_F(LoadConnection, ErrorsFallBackToTheInitialValues) {
  const std::string db = Put("cat/cat.fdb");
  // An undecodable user name.
  WriteAll(MainConfig(), "[DATA]\nuser=97,98,\npath=" + db + "\n");
  ExpectInitialValues(*Load());
  EXPECT_EQ(DefaultImageDatabasePath(), "Images.sqlite");

  // A refused move: the file stays as it was.
  const std::string odbc = "[ODBC]\nuser=alice\n[DATA]\npath=" + db + "\n";
  WriteAll(MainConfig(), odbc);
  // With owner-read only, the move of the odbc values cannot be written, so the load falls back to
  // the initial values and the file stays unchanged byte for byte.
  std::filesystem::permissions(MainConfig(), std::filesystem::perms::owner_read);
  ExpectInitialValues(*Load());
  EXPECT_EQ(ReadAll(MainConfig()), odbc);
}

TEST_F(LoadConnection, BadConfigurationFilesDoNotCrash) {
  std::string binary(70000, '\0');
  // A fixed byte pattern (i * 7919 mod 251, so values 0 to 250, NUL included), so every run tests
  // the same content.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7919 % 251);
  // In the last case the first DATA has an empty path and the repeated DATA has an undecodable
  // user; because only the first section is read, the user stays the built-in default and no error
  // occurs.
  const std::string files[] = {
      "",
      binary,
      std::string(100000, 'x') + "\n[DATA]\n" + std::string(100000, '=') + "\n",
      "[DATA]\nuser\npasswd\npath\n",
      "[DATA]\npath=\n[DATA]\nuser=97,98,\n",  // only the first DATA counts
  };
  for (const std::string& f : files) {
    WriteAll(MainConfig(), f);
    auto d = Load();
    EXPECT_EQ(d->User(), DefaultUser());
    EXPECT_EQ(d->Password(), DefaultPassword());
  }
}

}  // namespace
}  // namespace imgsync::environment
