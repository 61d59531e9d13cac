/*
 * Tests IniFile, which reads and writes keys in sections of a text file. Section and key names
 * match in any letter case, blanks around them are ignored, and for a repeated key or section only
 * the first counts. Lines before any section and lines without "=" are never keys. A missing file
 * or a folder reads as defaults. Writes edit the file in place and keep every other byte, CRLF
 * included, while refused or malformed writes throw IniError and leave the file unchanged.
 */
#include "environment/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "platform/env.h"
#include "support/test_support.h"

namespace imgsync::environment {
namespace {

using test_support::ReadAll;
using test_support::WriteAll;

class IniFileTest : public ::testing::Test {
 protected:
  test_support::TempDir tmp_;
  std::string path_ = tmp_.File("test.ini");
};

// "user" appears only in the repeated [data] section and so reads as the default, which shows that
// only the first matching section is searched.
TEST_F(IniFileTest, ReadsLikeThePrivateProfileCalls) {
  WriteAll(path_,
           "top=before any section\n"
           "; comment\n"
           "  [ Server ]  \n"
           " Active = 1 \t\n"
           "empty=\n"
           "noequals\n"
           "[DATA]\r\n"
           "path=first\r\n"
           "path=second\r\n"
           "[data]\n"
           "path=repeated section\n"
           "user=only in the repeat\n");
  IniFile ini(path_);
  struct Case {
    const char* section;
    const char* key;
    const char* expected;
  } cases[] = {
      {"SERVER", "ACTIVE", "1"},      {"server", "active", "1"}, {"Server", "empty", ""},
      {"Server", "noequals", "dflt"}, {"DATA", "PATH", "first"}, {"DATA", "user", "dflt"},
      {"missing", "path", "dflt"},    {"", "top", "dflt"},       {"Server", "; comment", "dflt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ini.ReadString(c.section, c.key, "dflt"), c.expected) << c.section << "/" << c.key;
  }
  EXPECT_EQ(IniFile(tmp_.File("none.ini")).ReadString("DATA", "path", "dflt"), "dflt");
  EXPECT_EQ(IniFile(tmp_.path()).ReadString("DATA", "path", "dflt"),
            "dflt");  // a folder
}

// Decimal values with a sign and hex values with 0x or 0X are accepted; 0xFFFFFFFF wraps to -1 as
// a 32-bit value. Trailing text, overflow, an empty value or a sign after 0x gives the default 99.
TEST_F(IniFileTest, Integers) {
  struct Case {
    const char* text;
    int expected;
  } cases[] = {{"12", 12},          {"-5", -5},         {"+7", 7},  {"0x1F", 31},
               {"0X1f", 31},        {"0xFFFFFFFF", -1}, {"0x", 99}, {"12abc", 99},
               {"99999999999", 99}, {"yes", 99},        {"", 99},   {"0x-1", 99}};
  // One IniFile is built for all cases while the file is rewritten for each one, so every read
  // must go back to the file.
  IniFile ini(path_);
  for (const Case& c : cases) {
    WriteAll(path_, std::string("[S]\nk=") + c.text + "\n");
    EXPECT_EQ(ini.ReadInteger("S", "k", 99), c.expected) << c.text;
  }
}

TEST_F(IniFileTest, BadFilesReadAsDefaults) {
  // The seed is fixed so the random bytes are the same on every run.
  std::mt19937 rng(7);
  std::string binary(64 * 1024, '\0');
  for (char& c : binary) c = static_cast<char>(rng());
  const std::string long_line(100000, 'x');
  const std::string huge_value = "[S]\nk=" + std::string(100000, 'v') + "\n";
  std::string huge_file;
  while (huge_file.size() < 8 * 1024 * 1024) huge_file += "[A]\nkey=" + long_line + "\n";
  huge_file += "[S]\nk=found\n";

  IniFile ini(path_);
  WriteAll(path_, "");
  EXPECT_EQ(ini.ReadString("S", "k", "d"), "d");
  WriteAll(path_, binary);
  EXPECT_EQ(ini.ReadString("S", "k", "d"), "d");
  WriteAll(path_, long_line + "\n[S]\n" + long_line + "\nk=1\n");
  EXPECT_EQ(ini.ReadString("S", "k", "d"), "1");
  WriteAll(path_, huge_value);
  // Values longer than kMaxValueLength are cut to that length, not rejected.
  EXPECT_EQ(ini.ReadString("S", "k", "d"), std::string(IniFile::kMaxValueLength, 'v'));
  WriteAll(path_, huge_file);
  EXPECT_EQ(ini.ReadString("S", "k", "d"), "found");
}

// Writing "a"/"X" replaces the existing x in [A] and the key takes the new spelling. An empty
// value is written as "z=" and reads back as "", not as the default.
TEST_F(IniFileTest, WritesCreateAndReplaceLeavingOtherLinesAlone) {
  IniFile ini(path_);
  ini.WriteString("A", "x", "1");
  ini.WriteString("A", "y", "2");
  ini.WriteString("B", "z", "");
  ini.WriteString("a", "X", "one");
  EXPECT_EQ(ReadAll(path_), "[A]\nX=one\ny=2\n[B]\nz=\n");
  EXPECT_EQ(ini.ReadString("B", "z", "dflt"), "");

  // A new key goes after the section's last line, before blank lines; CRLF and
  // untouched lines stay byte for byte; no temporary file is left behind.
  WriteAll(path_, "; keep me\r\n[A]\r\nx = 1 \r\n\r\n[B]\r\nnoequals\r\n");
  ini.WriteString("A", "new", "n");
  ini.WriteString("b", "k", "v");
  EXPECT_EQ(ReadAll(path_),
            "; keep me\r\n[A]\r\nx = 1 \r\nnew=n\r\n\r\n[B]\r\nnoequals\r\nk=v\r\n");
  // A count of one entry means only test.ini is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.path()), {}), 1);
}

TEST_F(IniFileTest, RefusedWritesThrowAndChangeNothing) {
  const std::string before = "[A]\nx=1\n";
  IniFile ini(path_);

  WriteAll(path_, before);
  std::filesystem::permissions(
      path_, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  EXPECT_THROW(ini.WriteString("A", "x", "2"),
               IniError);  // read-only, also for root
  EXPECT_EQ(ReadAll(path_), before);
  std::filesystem::permissions(path_, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);

  // Each of these would break the file's line structure: a line break in the value, "=" in the
  // key, "]" in the section, an empty section or a blank key.
  for (auto [section, key, value] : {std::tuple{"A", "x", "2\n[B]"},
                                     {"A", "x=y", "1"},
                                     {"A]", "x", "1"},
                                     {"", "x", "1"},
                                     {"A", " ", "1"}}) {
    EXPECT_THROW(ini.WriteString(section, key, value), IniError) << section << "/" << key;
  }
  EXPECT_EQ(ReadAll(path_), before);

  EXPECT_THROW(IniFile(tmp_.File("no/such/folder.ini")).WriteString("A", "x", "1"), IniError);
  EXPECT_THROW(IniFile(tmp_.path()).WriteString("A", "x", "1"), IniError);
}

// The random bytes come after the repeated sections; only k in the first [S] changes, and the
// second section and the bytes stay exactly as they were.
TEST_F(IniFileTest, WritesKeepRepeatedSectionsAndOddLinesByteForByte) {
  std::mt19937 rng(3);
  std::string binary(4096, '\0');
  for (char& c : binary) c = static_cast<char>(rng());
  binary += "\r\nmixed\r\n\r";  // line breaks of both kinds, unterminated end
  WriteAll(path_, "[S]\nk=1\n[s]\nk=2\n" + binary);
  IniFile ini(path_);
  ini.WriteString("S", "k", "9");
  EXPECT_EQ(ReadAll(path_), "[S]\nk=9\n[s]\nk=2\n" + binary);
  EXPECT_EQ(ini.ReadString("S", "k", ""), "9");

  // The missing final CRLF is added before the new section, which uses CRLF too.
  WriteAll(path_, "[A]\r\nx=1");  // CRLF file without a final line break
  ini.WriteString("B", "y", "2");
  EXPECT_EQ(ReadAll(path_), "[A]\r\nx=1\r\n[B]\r\ny=2\r\n");
}

}  // namespace
}  // namespace imgsync::environment
