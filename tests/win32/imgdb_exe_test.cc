// Runs the built imgdb.exe ($IMGDB_BINARY, else this build's) on encrypted files that the
// built imgsync.exe wrote, as a script or a user at a console would.
// clang-format off
#include "platform/win32/windows_api.h"  // first: the Windows headers, tamed
// clang-format on

#include <gtest/gtest.h>

#include <cstdio>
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

// The cases shared with the POSIX imgdb (tests/support/imgdb_cases.h).
TEST(ImgdbExeTest, InfoDescribesFilesWrittenByImgsyncAndOlderOnes) {
  imgdb_cases::InfoDescribesFilesWrittenByImgsyncAndOlderOnes(BuiltExes());
}

TEST(ImgdbExeTest, VerifyPassesAGoodFileAndTellsDamageFromAWrongPassword) {
  imgdb_cases::VerifyPassesAGoodFileAndTellsDamageFromAWrongPassword(BuiltExes());
}

TEST(ImgdbExeTest, ListGivesCodeTimeAndSizeInCodeOrder) {
  imgdb_cases::ListGivesCodeTimeAndSizeInCodeOrder(BuiltExes());
}

TEST(ImgdbExeTest, SyncWritesWhatImgsyncWritesAndReportsTheOutcome) {
  imgdb_cases::SyncWritesWhatImgsyncWritesAndReportsTheOutcome(BuiltExes());
}

TEST(ImgdbExeTest, EveryErrorIsOneLineWithItsExitStatus) {
  imgdb_cases::EveryErrorIsOneLineWithItsExitStatus(BuiltExes());
}

// Each file gets its row's last-edit time as the local wall clock shows it, to the second.
TEST(ImgdbExeTest, ExportAndImportKeepImagesAndTheirTimes) {
  imgdb_cases::ExportAndImportKeepImagesAndTheirTimes(BuiltExes());
  TempDir dir;
  const std::vector<ImageRow> rows = {
      {"WINTER", "2014-01-01 08:00:00", ImageBytes(1, 5000)},
      {"SUMMER", "2015-06-30 23:59:59", ImageBytes(2, 20)},
  };
  const std::string db = WrittenByImgsyncExe(dir, "images.db", rows);
  const ExeResult r = Imgdb({"export", db, "--all", dir.File("out")});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  for (const ImageRow& row : rows) {
    EXPECT_EQ(LocalWriteTime(dir.File("out\\" + row.code + ".bin")), *row.lastedit) << row.code;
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
