// Runs the built imgdb.exe ($IMGDB_BINARY, else this build's) on encrypted files that the
// built imgsync.exe wrote, as a script or a user at a console would.
// clang-format off
#include "platform/win32/windows_api.h"  // first: the Windows headers, tamed
// clang-format on

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "environment/image_password.h"
#include "platform/env.h"
#include "win32/support/run_exe.h"

namespace imgsync::test_support {
namespace {

ExeResult Imgdb(const std::vector<std::string>& args, const ExeOptions& options = {}) {
  return RunExe(ImgdbExe(), args, options);
}

// A file's last-write time as the local wall clock shows it, to the second.
std::string LocalWriteTime(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return "<no file>";
  SYSTEMTIME utc, local;
  ::FileTimeToSystemTime(&data.ftLastWriteTime, &utc);
  ::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.wYear, local.wMonth,
                local.wDay, local.wHour, local.wMinute, local.wSecond);
  return text;
}

TEST(ImgdbExeTest, InfoAndListDescribeAFileWrittenByImgsync) {
  TempDir dir;
  std::vector<ImageRow> rows = SampleRows();
  rows.push_back({"NOTIME", std::nullopt, std::nullopt});
  const std::string db = WrittenByImgsyncExe(dir, "images.db", rows);

  ExeResult r = Imgdb({"info", db});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(Field(r.out, "file"), db);
  EXPECT_EQ(Field(r.out, "page size"), "1024");
  EXPECT_EQ(Field(r.out, "reserved bytes"), "32");
  EXPECT_EQ(Field(r.out, "cipher"), "aes-256");
  EXPECT_EQ(Field(r.out, "rows"), "5");
  EXPECT_EQ(Field(r.out, "last-edit column"), "yes");
  const size_t size = ReadAll(db).size();
  EXPECT_EQ(Field(r.out, "file size"), std::to_string(size));
  EXPECT_EQ(Field(r.out, "pages"), std::to_string(size / 1024));

  // The run wrote a missing source time as the date-time 0 (1899-12-30).
  r = Imgdb({"list", db});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out,
            ".hidden\t2015-06-30 23:59:59.000\t20\n"
            "A001\t2013-05-02 14:07:09.250\t3000\n"
            "A002\t2013-05-02 00:00:00.000\t1\n"
            "B/1%x\t2014-01-01 08:00:00.000\t5000\n"
            "NOTIME\t1899-12-30 00:00:00.000\t-\n");
  r = Imgdb({"list", db, "--since", "2014-01-01 08:00", "--json"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out,
            "[\n  {\"code\": \".hidden\", \"lastedit\": \"2015-06-30 23:59:59.000\", "
            "\"size\": 20},\n"
            "  {\"code\": \"B/1%x\", \"lastedit\": \"2014-01-01 08:00:00.000\", "
            "\"size\": 5000}\n"
            "]\n");
}

// A page that fails its tag is damage once another page has passed its tag under the same
// password; only when none passes may the password be the fault.
TEST(ImgdbExeTest, VerifyPassesAGoodFileAndNamesADamagedPage) {
  TempDir dir;
  std::vector<ImageRow> rows;
  for (int i = 0; i < 40; ++i) {
    rows.push_back({"C" + std::to_string(100 + i), "2020-01-01", ImageBytes(i, 700)});
  }
  const std::string db = WrittenByImgsyncExe(dir, "images.db", rows);
  const ExeResult good = Imgdb({"verify", db});
  EXPECT_EQ(good.exit_code, 0u) << good.out << good.err;
  EXPECT_NE(good.out.find(" 0 failed"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("integrity check: ok"), std::string::npos) << good.out;

  const std::string intact = ReadAll(db);
  ASSERT_GT(intact.size() / 1024, 9u);
  WriteAll(dir.File("wrong"), "not the password\r\n");
  const std::string damaged = "damaged: its tag does not match";
  struct Case {
    const char* what;
    std::vector<size_t> flipped;  // offsets of bytes changed in the ciphertext
    std::string password_file;    // empty: the installation's
    std::vector<std::string> page_lines;
    std::string error;
  } cases[] = {
      {"one page damaged", {8 * 1024 + 500}, "", {"page 9: " + damaged}, "verification failed"},
      {"page 1 damaged", {700}, "", {"page 1: " + damaged}, "verification failed"},
      {"wrong password", {}, dir.File("wrong"), {}, "Invalid password is specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = intact;
    for (size_t offset : c.flipped) bytes[offset] ^= 0x01;
    WriteAll(db, bytes);
    std::vector<std::string> args{"verify", db};
    if (!c.password_file.empty()) args.insert(args.end(), {"--password-file", c.password_file});
    const ExeResult r = Imgdb(args);
    EXPECT_EQ(r.exit_code, 1u);
    std::vector<std::string> page_lines;
    for (const std::string& line : Lines(r.out)) {
      if (line.rfind("page ", 0) == 0) page_lines.push_back(line.substr(0, line.find(" (")));
    }
    EXPECT_EQ(page_lines, c.page_lines) << r.out;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    ExpectOneErrorLine(r, c.what);
  }
}

TEST(ImgdbExeTest, SyncWritesWhatImgsyncWritesAndReportsTheOutcome) {
  TempDir dir;
  const std::vector<ImageRow> source_rows = {
      {"NEW", "2013-01-01", ImageBytes(1, 700)},
      {"OLDER", "2013-05-02 14:07:09.250", ImageBytes(2, 300)},
      {"SAME", "2013-05-02", "s"},
  };
  const std::vector<ImageRow> dest_rows = {{"OLDER", "2013-05-01", "d1"},
                                           {"SAME", "2013-05-02", "d2"},
                                           {"ONLYDEST", "2013-01-01", "d3"}};
  const std::string source = dir.File("source.db");
  MakeImageDatabase(source, source_rows);
  const std::string by_imgsync = dir.File("by imgsync.db"), by_sync = dir.File("by sync.db");
  MakeImageDatabase(by_imgsync, dest_rows);
  MakeImageDatabase(by_sync, dest_rows);
  const std::string source_bytes = ReadAll(source);

  ExeOptions console;
  console.env = {{"IMGSYNC_CONSOLE", "1"}};
  ASSERT_EQ(RunExe(ImgsyncExe(), {source, by_imgsync}, console).exit_code, 0u);
  const ExeResult run = Imgdb({"sync", source, by_sync});
  EXPECT_EQ(run.exit_code, 0u) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(Lines(run.out).size(), 1u) << run.out;
  EXPECT_EQ(run.out.rfind("inserted 1, updated 1, skipped 1, migrated no, 1000 bytes, ", 0), 0u)
      << run.out;
  EXPECT_EQ(ReadImageRows(by_sync), ReadImageRows(by_imgsync));
  EXPECT_EQ(ReadAll(source), source_bytes);

  const ExeResult again = Imgdb({"sync", source, by_sync, "--json"});
  EXPECT_EQ(again.exit_code, 0u) << again.err;
  EXPECT_EQ(again.out.rfind("{\"ok\": true, \"inserted\": 0, \"updated\": 0, \"skipped\": 3, ", 0),
            0u)
      << again.out;

  // A destination that is no database: exit status 1, the reason on standard error, the
  // file untouched.
  const std::string damaged = dir.File("damaged.db");
  WriteAll(damaged, std::string(4096, 'x'));
  const ExeResult failed = Imgdb({"sync", source, damaged});
  EXPECT_EQ(failed.exit_code, 1u);
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err.rfind("imgdb sync: DD->", 0), 0u) << failed.err;
  ExpectOneErrorLine(failed, "not a database");
  EXPECT_EQ(ReadAll(damaged), std::string(4096, 'x'));
}

// Each file gets its row's last-edit time (the local wall clock, to the second), and import
// takes that time back with the bytes.
TEST(ImgdbExeTest, ExportAndImportKeepImagesAndTheirTimes) {
  TempDir dir;
  const std::vector<ImageRow> rows = {
      {"WINTER", "2014-01-01 08:00:00", ImageBytes(1, 5000)},
      {"SUMMER", "2015-06-30 23:59:59", ImageBytes(2, 20)},
      {"B/1%x", "2013-05-02 14:07:09", ImageBytes(3, 3000)},
  };
  const std::string db = WrittenByImgsyncExe(dir, "images.db", rows);
  ExeResult r = Imgdb({"export", db, "--all", dir.File("out")});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  const std::map<std::string, std::string> files = {{"WINTER", dir.File("out\\WINTER.bin")},
                                                    {"SUMMER", dir.File("out\\SUMMER.bin")},
                                                    {"B/1%x", dir.File("out\\B%2F1%25x.bin")}};
  for (const ImageRow& row : rows) {
    EXPECT_TRUE(ReadAll(files.at(row.code)) == *row.image) << row.code;
    EXPECT_EQ(LocalWriteTime(files.at(row.code)), *row.lastedit) << row.code;
  }

  const std::string copy = dir.File("copy.db");
  std::vector<std::string> args{"import", copy};
  for (const auto& [code, path] : files) args.push_back(path);
  r = Imgdb(args);
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  std::map<std::string, ImageRow> back;
  for (const ImageRow& row : ReadImageRows(copy)) back[row.code] = row;
  ASSERT_EQ(back.size(), rows.size());
  for (const ImageRow& row : rows) {
    EXPECT_TRUE(back[row.code].image == row.image) << row.code;
    EXPECT_EQ(back[row.code].lastedit, *row.lastedit + ".000") << row.code;
  }

  // One image to standard output, byte for byte: no line ends added to its 0x0A bytes.
  r = Imgdb({"export", db, "WINTER", "-"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_NE(rows[0].image->find('\n'), std::string::npos);
  EXPECT_TRUE(r.out_bytes == *rows[0].image) << r.out_bytes.size() << " bytes";
}

TEST(ImgdbExeTest, BadCommandLinesAndFailuresAreOneLineWithTheirExitStatus) {
  TempDir dir;
  const std::string db = WrittenByImgsyncExe(dir, "images.db", SampleRows());
  WriteAll(dir.File("empty"), "");
  struct Case {
    std::vector<std::string> args;
    unsigned long exit_code;
  } cases[] = {
      {{"frobnicate"}, 2},
      {{"info"}, 2},
      {{"list", db, "--password", "secret"}, 2},
      {{"list", db, "--since", "yesterday"}, 2},
      {{"list", db, "--bogus"}, 2},
      {{"sync", db}, 2},
      {{"sync", db, db, "--password-file", "x"}, 2},
      {{"info", dir.File("missing.db")}, 1},
      {{"info", dir.path()}, 1},
      {{"list", db, "--password-file", dir.File("empty")}, 1},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    const ExeResult r = Imgdb(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << what << r.err;
    ExpectOneErrorLine(r, what);
  }
}

// --ask-password reads from the console itself, as a user types at a terminal window, and
// shows nothing of what is typed; with no console there is nobody to ask.
TEST(ImgdbExeTest, AskPasswordReadsTheConsoleWithoutEcho) {
  TempDir dir;
  const std::string db = WrittenByImgsyncExe(dir, "images.db", SampleRows());
  const std::string password = platform::Env::Default()->AnsiToUtf8(
      std::string(environment::ImageDatabasePassword().view()));
  const std::string typo = "not" + password;

  ExeOptions typed;
  typed.limit_ms = 30000;
  typed.typed = password + "\r";
  ExeResult r = Imgdb({"list", db, "--ask-password"}, typed);
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(Lines(r.out).size(), 4u) << r.out;
  EXPECT_NE(r.console.find("Password:"), std::string::npos) << r.console;
  EXPECT_EQ(r.console.find(password), std::string::npos) << "the password was echoed";

  typed.typed = typo + "\r";
  r = Imgdb({"list", db, "--ask-password"}, typed);
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_NE(r.err.find("Invalid password"), std::string::npos) << r.err;
  EXPECT_EQ(r.console.find(typo), std::string::npos) << "the password was echoed";

  r = Imgdb({"list", db, "--ask-password"});
  EXPECT_EQ(r.exit_code, 1u);
  EXPECT_NE(r.err.find("no terminal"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace imgsync::test_support
