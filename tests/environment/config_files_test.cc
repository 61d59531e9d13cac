/*
 * Tests config-file location and INI reading and writing against a fake install tree from
 * InstallFixture. Marker files under Catalog/Update, and layout.new, decide where onlconnect.ini
 * is looked for. Boolean and integer reads parse values, sections are erased in place, and the
 * driver INI is written only when absent. The tests steer and observe file access through the
 * fixture's env_ fields: documents, refuse_writes, and the per-path write counts in writes.
 */
#include "environment/config_files.h"

#include <gtest/gtest.h>

#include "support/install_fixture.h"

namespace imgsync::environment {
namespace {

using test_support::ReadAll;

class ConfigFiles : public test_support::InstallFixture {};

TEST_F(ConfigFiles, MarkerFilesChooseTheLocation) {
  struct Case {
    const char* name;
    bool layout;
    std::vector<std::string> files;  // relative to tmp
    std::string expected;            // relative to tmp
  } cases[] = {
      {"no markers", false, {}, "windows/onlconnect.ini"},
      {"layout, no markers", true, {}, "appdata/ZPW/onlconnect.ini"},
      {"dirconfig.1", false, {"Catalog/Update/dirconfig.1"}, "Catalog/Update/onlconnect.ini"},
      {"dirconfig.1 in BaseDir",
       true,
       {"appdata/ZPW/dirconfig.1"},
       "Catalog/Update/onlconnect.ini"},
      {"both",
       false,
       {"Catalog/Update/dirconfig.1", "Catalog/Update/dirconfig.2"},
       "docs/onlconnect.ini"},
      {"dirconfig.2 only", false, {"Catalog/Update/dirconfig.2"}, "docs/onlconnect.ini"},
      {"markers in AppDir are not seen with the layout",
       true,
       {"Catalog/Update/dirconfig.1", "Catalog/Update/dirconfig.2"},
       "appdata/ZPW/onlconnect.ini"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With layout.new present, the default moves to appdata/ZPW and markers are looked for there
    // instead of under Catalog/Update, as the table's last case shows.
    if (c.layout) Put("Catalog/Update/layout.new");
    for (const auto& f : c.files) Put(f);
    // Called after the markers are placed, so that the location is worked out from this case's
    // files.
    ResetFoldersForTesting();
    EXPECT_EQ(ConfigFilePath(ConfigLocation::Automatic), tmp_.File(c.expected));
    // AppFolder given the name "ignored" resolves to the same file as Automatic in every case
    // here.
    EXPECT_EQ(OpenIniFile("ignored", ConfigLocation::AppFolder)->path(), tmp_.File(c.expected));
    // Removes this case's markers so that the next case starts from a bare tree.
    std::filesystem::remove(tmp_.File("Catalog/Update/layout.new"));
    for (const auto& f : c.files) std::filesystem::remove(tmp_.File(f));
  }
}

TEST_F(ConfigFiles, FixedLocationsAndExplicitPath) {
  Put("Catalog/Update/layout.new");
  EXPECT_EQ(ConfigFilePath(ConfigLocation::AppFolder), AppDir() + "onlconnect.ini");
  EXPECT_EQ(ConfigFilePath(ConfigLocation::SystemFolder), tmp_.File("appdata/ZPW/onlconnect.ini"));
  EXPECT_EQ(OpenIniFile("/some/where.ini", ConfigLocation::ExplicitPath)->path(),
            "/some/where.ini");
  // With an empty documents folder name, the path falls to the filesystem root.
  env_.documents = "";  // unnamed documents folder: the root
  EXPECT_EQ(ConfigFilePath(ConfigLocation::DocumentsFolder), "/onlconnect.ini");
}

TEST_F(ConfigFiles, ActiveValuesAsBooleans) {
  struct Case {
    const char* value;
    bool active;
  } cases[] = {{"1", true}, {"0x1", true}, {"-5", true}, {"yes", false},
               {"", false}, {"0", false},  {"0x", false}};
  for (const Case& c : cases) {
    test_support::WriteAll(MainConfig(),
                           std::string("[SERVER]\nACTIVE=") + c.value + "\nPORT=3051\n");
    auto ini = OpenIniFile("", ConfigLocation::Automatic);
    EXPECT_EQ(IniReadBool(*ini, kServerActive), c.active) << "ACTIVE=" << c.value;
  }
  auto ini = OpenIniFile("", ConfigLocation::Automatic);
  EXPECT_EQ(IniReadInteger(*ini, kServerPort), 3051);
  // The ini opened earlier sees this rewrite. With no keys left in the file, the port reads 0 and
  // ACTIVE reads false.
  test_support::WriteAll(MainConfig(), "[server]\n");
  EXPECT_EQ(IniReadInteger(*ini, kServerPort), 0);
  EXPECT_FALSE(IniReadBool(*ini, kServerActive));
}

TEST_F(ConfigFiles, EraseSection) {
  struct Case {
    const char* name;
    const char* before;
    // In these cases the header matches in any letter case, and comments and blank lines inside
    // the section are removed with it. Deletion stops at the first line holding '['. CRLF line
    // endings survive.
    const char* after;
  } cases[] = {
      {"lower-case header",
       "[DATA]\npath=x\n[odbc]\nuser=a\n\n; "
       "note\npasswd=b\n[SERVER]\nACTIVE=1\n",
       "[DATA]\npath=x\n[SERVER]\nACTIVE=1\n"},
      {"last section", "[DATA]\npath=x\n[ODBC]\nuser=a\npasswd=b\n", "[DATA]\npath=x\n"},
      {"a value holding [ ends the deletion", "[ODBC]\nuser=a\npasswd=[b\nx=1\n",
       "passwd=[b\nx=1\n"},
      {"CRLF kept", "[ODBC]\r\nuser=a\r\n[DATA]\r\npath=x\r\n", "[DATA]\r\npath=x\r\n"},
  };
  // One IniFile is reused while the file under it is rewritten for each case.
  environment::IniFile ini(MainConfig());
  for (const Case& c : cases) {
    test_support::WriteAll(MainConfig(), c.before);
    IniEraseSection(ini, "ODBC");
    EXPECT_EQ(ReadAll(MainConfig()), c.after) << c.name;
  }
}

TEST_F(ConfigFiles, EraseOfAMissingSectionDoesNotRewrite) {
  const std::string text = "[DATA]\npath=x\n[ODBCX]\n";
  test_support::WriteAll(MainConfig(), text);
  environment::IniFile ini(MainConfig());
  IniEraseSection(ini, "ODBC");
  // A section that is absent causes no write at all. Here "[ODBCX]" does not count as a match for
  // "ODBC".
  EXPECT_EQ(env_.writes[MainConfig()], 0);
  EXPECT_EQ(ReadAll(MainConfig()), text);
  environment::IniFile missing(tmp_.File("missing.ini"));
  // Erasing from a file that does not exist throws IniError.
  EXPECT_THROW(IniEraseSection(missing, "ODBC"), environment::IniError);
}

TEST_F(ConfigFiles, EnsureDriverIni) {
  const std::string path = AppDir() + "addrivers.ini";
  // When the fixture refuses writes, EnsureDriverIni reports false.
  env_.refuse_writes = true;
  EXPECT_FALSE(EnsureDriverIni());
  env_.refuse_writes = false;

  EXPECT_TRUE(EnsureDriverIni());
  // The generated file points VendorLib at FBCLIENT.DLL in the app folder.
  EXPECT_EQ(ReadAll(path), "[ZPW]\nBaseDriverID=IB\nVendorLib=" + AppDir() + "FBCLIENT.DLL\n");

  test_support::WriteAll(path, "anything\n");
  env_.writes.clear();
  // An existing file is left as it is whatever it holds, and no write is made.
  EXPECT_TRUE(EnsureDriverIni());
  EXPECT_EQ(ReadAll(path), "anything\n");
  EXPECT_TRUE(env_.writes.empty());
}

// Every key the program uses is in the table once, with a section and key of
// its own.
TEST(ConfigKeys, TableEntriesAreDistinct) {
  // Compares every pair of entries once (j > i), so each duplicate is reported once.
  for (size_t i = 0; i < std::size(kConfigSettings); ++i) {
    for (size_t j = i + 1; j < std::size(kConfigSettings); ++j) {
      const auto& a = kConfigSettings[i];
      const auto& b = kConfigSettings[j];
      EXPECT_FALSE(a.file == b.file && a.section == b.section && a.key == b.key)
          << a.section << "/" << a.key;
    }
  }
}

}  // namespace
}  // namespace imgsync::environment
