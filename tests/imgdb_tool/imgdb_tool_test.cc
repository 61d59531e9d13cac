// Runs the real imgdb binary, imgsync and the system's sqlite3 shell on
// encrypted files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "environment/credentials.h"
#include "environment/image_password.h"
#include "environment/ini_file.h"
#include "imgdb_tool/tool_fixture.h"

namespace imgsync::test_support {
namespace {

namespace fs = std::filesystem;
using environment::IniFile;

TEST(ImgdbToolTest, InfoDescribesFilesWrittenByImgsyncAndOlderOnes) {
  imgdb_cases::InfoDescribesFilesWrittenByImgsyncAndOlderOnes(BuiltPrograms());
}

TEST(ImgdbToolTest, VerifyPassesAGoodFileAndTellsDamageFromAWrongPassword) {
  imgdb_cases::VerifyPassesAGoodFileAndTellsDamageFromAWrongPassword(BuiltPrograms());
}

// A commit that makes a file smaller cuts it only after its journal is finalized. A password
// change killed in between leaves the old file's last pages, still under the old password, past
// the end that the header gives: no part of the database, so verify passes the file as it
// stands and says so. A header that counts more pages than the file holds is a file cut short.
TEST(ImgdbToolTest, VerifyLeavesPagesPastTheDatabasesEndAloneButNotAFileCutShort) {
  TempDir dir;
  std::vector<ImageRow> rows;
  for (int i = 0; i < 30; ++i) {
    rows.push_back({"C" + std::to_string(100 + i), "2020-01-01", ImageBytes(i, 6000)});
  }
  const std::string db = WrittenByImgsync(dir, "images.db", rows);
  // Small images in place of a third of the rows: their pages go to the free list, which the
  // password change leaves behind.
  std::vector<std::string> import_args = {"import", db, "--replace"};
  for (size_t i = 0; i < rows.size(); i += 3) {
    WriteAll(dir.File(rows[i].code + ".jpg"), "small");
    import_args.push_back(dir.File(rows[i].code + ".jpg"));
  }
  ASSERT_EQ(RunImgdb(import_args).exit_code, 0);
  const std::string before = ReadAll(db);
  WriteAll(dir.File("new"), "new password\n");
  ASSERT_EQ(RunImgdb({"rekey", db, "--new-password-file", dir.File("new")}).exit_code, 0);
  const std::string after = ReadAll(db);
  const std::string listed = RunImgdb({"list", db, "--password-file", dir.File("new")}).out;
  const size_t pages = after.size() / 1024;
  ASSERT_LT(pages + 10, before.size() / 1024);

  struct Case {
    const char* what;
    std::string bytes;
    int exit_code;
    std::string line;  // on standard output
  };
  const Case cases[] = {
      {"killed before the cut", after + before.substr(after.size()), 0,
       "pages " + std::to_string(pages + 1) + " to " + std::to_string(before.size() / 1024) +
           ": past the database's end (its header counts " + std::to_string(pages) + " pages)"},
      {"cut short", after.substr(0, after.size() - 5 * 1024), 1,
       "the header counts " + std::to_string(pages) + " pages; the file holds " +
           std::to_string(pages - 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteAll(db, c.bytes);
    const RunResult r = RunImgdb({"verify", db, "--password-file", dir.File("new")});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(ReadAll(db), c.bytes);
    if (c.exit_code != 0) continue;
    EXPECT_NE(r.out.find("pages: " + std::to_string(pages) + " checked, 0 failed"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(RunImgdb({"list", db, "--password-file", dir.File("new")}).out, listed);
    // The old password's pages past the end prove nothing for it.
    const RunResult old = RunImgdb({"verify", db});
    EXPECT_NE(old.err.find("wrong password?"), std::string::npos) << old.out << old.err;
    EXPECT_EQ(ReadAll(db), c.bytes);
  }
}

TEST(ImgdbToolTest, ListGivesCodeTimeAndSizeInCodeOrder) {
  imgdb_cases::ListGivesCodeTimeAndSizeInCodeOrder(BuiltPrograms());
  TempDir dir;
  // Codes that would break a line or a JSON document: control characters, a backslash, and
  // a byte of an 8-bit code page that is no UTF-8.
  const std::string odd = dir.File("odd.db");
  MakeImageDatabase(
      odd, {{std::string("a\nb\tc\\d\0e", 9), "2013-05-02", "x"}, {"caf\xE9", "2013-05-02", "y"}});
  RunResult r = RunImgdb({"list", odd});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "a\\nb\\tc\\\\d\\x00e\t2013-05-02 00:00:00.000\t1\n"
            "caf\xE9\t2013-05-02 00:00:00.000\t1\n");
  r = RunImgdb({"list", odd, "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\"a\\nb\\tc\\\\d\\u0000e\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"caf\\u00e9\""), std::string::npos) << r.out;
}

TEST(ImgdbToolTest, ExportAndImportRoundTripByteForByte) {
  imgdb_cases::ExportAndImportKeepImagesAndTheirTimes(BuiltPrograms());
  TempDir dir;
  const std::vector<ImageRow> rows = SampleRows();
  const std::string db = WrittenByImgsync(dir, "images.db", rows);
  const std::string copy = WrittenByImgsync(dir, "copy.db", rows);
  RunResult r = RunImgdb({"export", copy, "B/1%x", dir.File("one.bin")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadAll(dir.File("one.bin")), *rows[2].image);
  // A full disk behind standard output is a failed export.
  r = RunProgram(
      "sh", {"-c", "exec \"$0\" \"$@\" >/dev/full", ImgdbBinary(), "export", copy, "B/1%x", "-"});
  ExpectOneErrorLine(r, "full disk");
  EXPECT_NE(r.err.find("cannot write the image to standard output"), std::string::npos) << r.err;

  // Never over the database being read, whatever the spelling; over another database only
  // with --force. A new file follows the umask.
  const std::string copy_bytes = ReadAll(copy), db_bytes = ReadAll(db);
  r = RunImgdb({"export", copy, "B/1%x", dir.path() + "/./copy.db", "--force"});
  ExpectOneErrorLine(r, "is the database being read");
  r = RunImgdb({"export", copy, "B/1%x", db});
  ExpectOneErrorLine(r, "is a database (use --force");
  EXPECT_EQ(ReadAll(copy), copy_bytes);
  EXPECT_EQ(ReadAll(db), db_bytes);
  const mode_t old_mask = ::umask(077);
  r = RunImgdb({"export", copy, "B/1%x", dir.File("private.bin")});
  ::umask(old_mask);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(fs::status(dir.File("private.bin")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Importing a code the file holds is refused as a whole unless --replace is
  // given.
  const std::string before = ReadAll(copy);
  WriteAll(dir.File("NEW.jpg"), "new");
  WriteAll(dir.File("A001.jpg"), "replacement");
  r = RunImgdb({"import", copy, dir.File("NEW.jpg"), dir.File("A001.jpg")});
  ExpectOneErrorLine(r, "existing code");
  EXPECT_EQ(ReadAll(copy), before);
  r = RunImgdb({"import", copy, dir.File("NEW.jpg"), dir.File("A001.jpg"), "--replace",
                "--lastedit", "2030-01-02 03:04:05"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, ImageRow> back;
  for (const ImageRow& row : ReadImageRows(copy)) back[row.code] = row;
  EXPECT_EQ(back["A001"].image, "replacement");
  EXPECT_EQ(back["A001"].lastedit, "2030-01-02 03:04:05.000");
  EXPECT_EQ(back["NEW"].image, "new");
}

// One image that cannot be exported must not cost the others theirs: each failure is named,
// and the exit status tells at the end.
TEST(ImgdbToolTest, ExportAllGoesOnPastImagesItCannotWrite) {
  TempDir dir;
  const std::string db = dir.File("images.db");
  const std::string long_code(300, 'L');  // the table does not hold codes to their 15 characters
  // BIG's overflow pages fill most of the file: a byte in its middle page damages BIG alone.
  MakeImageDatabase(db, {{"A1", "2013-01-01", ImageBytes(1, 10)},
                         {"BIG", "2013-01-01", ImageBytes(2, 100 * 1024)},
                         {"EXISTS", "2013-01-01", ImageBytes(3, 10)},
                         {long_code, "2013-01-01", ImageBytes(4, 10)},
                         {"Z9", "2013-01-01", ImageBytes(5, 10)}});
  std::string bytes = ReadAll(db);
  bytes[bytes.size() / 1024 / 2 * 1024 + 300] ^= 0x01;
  WriteAll(db, bytes);
  const std::string out = dir.File("out");
  fs::create_directory(out);
  WriteAll(out + "/EXISTS.bin", "kept");  // not replaced without --force

  const RunResult r = RunImgdb({"export", db, "--all", out});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  std::vector<std::string> failed, notes;
  const std::vector<std::string> err_lines = Lines(r.err);
  for (const std::string& line : err_lines) {
    EXPECT_EQ(line.rfind("imgdb export: ", 0), 0u) << line;
    if (line.find(": not exported: ") != std::string::npos) failed.push_back(line);
    if (line.find("written as ") != std::string::npos) notes.push_back(line);
  }
  ASSERT_EQ(failed.size(), 1u) << r.err;
  EXPECT_NE(failed[0].find("code BIG: "), std::string::npos) << failed[0];
  // Files that exist already are told in one line, however many there are.
  EXPECT_EQ(std::count_if(err_lines.begin(), err_lines.end(),
                          [](const std::string& line) {
                            return line.find(
                                       "1 image was not exported: its file exists "
                                       "already") != std::string::npos;
                          }),
            1)
      << r.err;
  ASSERT_EQ(notes.size(), 1u) << r.err;
  EXPECT_NE(err_lines.back().find("2 images not exported"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("exported 3 images to "), std::string::npos) << r.out;

  // The good ones are written, the long name shortened to fit the file system; a second run
  // gives it the same name.
  EXPECT_EQ(ReadAll(out + "/A1.bin"), ImageBytes(1, 10));
  EXPECT_EQ(ReadAll(out + "/Z9.bin"), ImageBytes(5, 10));
  EXPECT_EQ(ReadAll(out + "/EXISTS.bin"), "kept");
  EXPECT_FALSE(fs::exists(out + "/BIG.bin"));
  std::vector<std::string> long_names;
  for (const auto& entry : fs::directory_iterator(out)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("LLLL", 0) == 0) long_names.push_back(name);
  }
  ASSERT_EQ(long_names.size(), 1u);
  EXPECT_LE(long_names[0].size(), 255u);
  EXPECT_NE(notes[0].find(long_names[0]), std::string::npos) << notes[0];
  EXPECT_EQ(ReadAll(out + "/" + long_names[0]), ImageBytes(4, 10));
  fs::remove(out + "/" + long_names[0]);
  EXPECT_EQ(RunImgdb({"export", db, "--all", out, "--force"}).exit_code, 1);
  EXPECT_EQ(ReadAll(out + "/" + long_names[0]), ImageBytes(4, 10));
}

TEST(ImgdbToolTest, DiffPredictsExactlyWhatTheFollowingImgsyncRunDoes) {
  const std::vector<ImageRow> source_rows = {
      {"NEWCODE", "2013-01-01", "n"},              // missing in dest: insert
      {"OLDER", "2013-05-02 14:07:09.250", "s1"},  // dest older: update
      {"EQUAL", "2013-05-02 14:07:09.250", "s2"},  // same time: skip
      {"NEWER", "2013-05-02", "s3"},               // dest newer: skip
      {"DESTNULL", "1900-01-01", "s4"},            // dest has no time: update
      {"SRCNULL", std::nullopt, "s5"},             // source has no time: skip
      {"FUTURE", "2099-01-01", "s6"},              // newer than any migration stamp
  };
  const std::vector<ImageRow> dest_rows = {
      {"OLDER", "2013-05-02 14:07:09.249", "d1"},
      {"EQUAL", "2013-05-02 14:07:09.250", "d2"},
      {"NEWER", "2013-05-03", "d3"},
      {"DESTNULL", std::nullopt, "d4"},
      {"SRCNULL", "1899-12-30", "d5"},
      {"FUTURE", "2013-01-01", "d6"},
      {"ONLYDEST", "2013-01-01", "d7"},
  };
  struct Case {
    TableShape dest_shape;
    std::set<std::string> inserts, updates;
  };
  const Case cases[] = {
      {TableShape::kCurrent, {"NEWCODE"}, {"DESTNULL", "FUTURE", "OLDER"}},
      // Without the column every dest row gets the run's own time: only FUTURE
      // is newer.
      {TableShape::kWithoutLastEdit, {"NEWCODE"}, {"FUTURE"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string source = dir.File("source.db"), dest = dir.File("dest.db");
    MakeImageDatabase(source, source_rows);
    MakeImageDatabase(dest, dest_rows, c.dest_shape);
    const std::string source_bytes = ReadAll(source), dest_bytes = ReadAll(dest);
    const RunResult r = RunImgdb({"diff", source, dest});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::set<std::string> inserts, updates;
    for (const std::string& line : Lines(r.out)) {
      if (line.rfind("insert ", 0) == 0) inserts.insert(line.substr(7));
      if (line.rfind("update ", 0) == 0) updates.insert(line.substr(7, line.find(' ', 7) - 7));
    }
    EXPECT_EQ(inserts, c.inserts);
    EXPECT_EQ(updates, c.updates);
    EXPECT_NE(r.out.find(std::to_string(c.inserts.size()) + " to insert, " +
                         std::to_string(c.updates.size()) + " to update, " +
                         std::to_string(source_rows.size() - c.inserts.size() - c.updates.size()) +
                         " to skip"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ReadAll(source), source_bytes);
    EXPECT_EQ(ReadAll(dest), dest_bytes);

    // The run itself: rows whose image became the source's are exactly those
    // predicted.
    const RunResult run = RunImgsync({source, dest});
    ASSERT_EQ(run.exit_code, 0);
    std::map<std::string, std::optional<std::string>> before;
    for (const ImageRow& row : dest_rows) before[row.code] = row.image;
    std::set<std::string> inserted, updated;
    for (const ImageRow& row : ReadImageRows(dest)) {
      if (before.count(row.code) == 0) {
        inserted.insert(row.code);
      } else if (row.image != before[row.code]) {
        updated.insert(row.code);
      }
    }
    EXPECT_EQ(inserted, c.inserts);
    EXPECT_EQ(updated, c.updates);
  }
}

// The recovery advice is to sync into an empty file, which imgsync takes as an empty
// database: diff must predict that run, and leave the file empty.
TEST(ImgdbToolTest, DiffIntoAnEmptyFilePredictsEveryRowInsertedAndWritesNothing) {
  TempDir dir;
  const std::string source = dir.File("source.db"), dest = dir.File("empty.db");
  MakeImageDatabase(source, SampleRows());
  WriteAll(dest, "");
  const RunResult r = RunImgdb({"diff", source, dest});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> inserts;
  for (const std::string& line : Lines(r.out)) {
    if (line.rfind("insert ", 0) == 0) inserts.insert(line.substr(7));
  }
  EXPECT_NE(r.out.find("4 to insert, 0 to update, 0 to skip"), std::string::npos) << r.out;
  EXPECT_EQ(fs::file_size(dest), 0u);
  EXPECT_FALSE(fs::exists(dest + "-journal"));

  const RunResult run = RunImgsync({source, dest});
  ASSERT_EQ(run.exit_code, 0);
  std::set<std::string> inserted;
  for (const ImageRow& row : ReadImageRows(dest)) inserted.insert(row.code);
  EXPECT_EQ(inserts, inserted);
  EXPECT_EQ(inserted.size(), SampleRows().size());
}

// imgdb sync writes what imgsync writes, and says how it went in its exit status and one
// line (or one JSON object).
TEST(ImgdbToolTest, SyncWritesWhatImgsyncWritesAndReportsTheOutcome) {
  imgdb_cases::SyncWritesWhatImgsyncWritesAndReportsTheOutcome(BuiltPrograms());
}

// imgsync's decisions: a file that is not there is a failure naming it, never an empty run;
// the source is never made, the destination only when --create asks; and a run in which a read
// failed does not end in success. Each failure is exit status 1 and one line on stderr.
TEST(ImgdbToolTest, SyncFailsOnAMissingFileOrAFailedReadAndCreatesOnlyWhenAsked) {
  TempDir dir;
  const std::string source = dir.File("source.db"), dest = dir.File("dest.db");
  MakeImageDatabase(source, {{"A", "2013-01-01", "a"}, {"B", "2013-01-02", "b"}});
  MakeImageDatabase(dest, {});
  const std::string typo = dir.File("Typo.db"), new_dest = dir.File("new.db");
  fs::create_directory(dir.File("folder.db"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string line;  // the whole of stderr
  };
  const Case cases[] = {
      {"missing source", {typo, dest}, "imgdb sync: " + typo + ": no such source database file\n"},
      {"missing source, --create",
       {typo, dest, "--create"},
       "imgdb sync: " + typo + ": no such source database file\n"},
      {"missing destination",
       {source, new_dest},
       "imgdb sync: " + new_dest +
           ": no such destination database file (--create makes a new one)\n"},
      {"missing destination, dry run",
       {source, new_dest, "--dry-run"},
       "imgdb sync: " + new_dest +
           ": no such destination database file (--create makes a new one)\n"},
      {"destination is a folder",
       {source, dir.File("folder.db"), "--create"},
       "imgdb sync: " + dir.File("folder.db") + ": is a folder, not a destination database file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"sync"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunImgdb(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.line);
    args.push_back("--json");
    const RunResult json = RunImgdb(args);
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_EQ(json.out.rfind("{\"ok\": false, ", 0), 0u) << json.out;
    EXPECT_FALSE(fs::exists(typo));
    EXPECT_FALSE(fs::exists(new_dest));
  }

  // --create: a dry run lists every row as an insert and makes nothing; the run makes the file.
  const RunResult dry = RunImgdb({"sync", source, new_dest, "--create", "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, "note: " + new_dest +
                         " does not exist; the run creates it\ninsert A\ninsert B\n"
                         "2 to insert, 0 to update, 0 to skip\n");
  EXPECT_FALSE(fs::exists(new_dest));
  const RunResult created = RunImgdb({"sync", source, new_dest, "--create", "--quiet"});
  EXPECT_EQ(created.exit_code, 0) << created.err;
  EXPECT_EQ(ReadImageRows(new_dest), ReadImageRows(source));

  // A page of the source that no longer decodes: the run reads it, and fails naming the source.
  std::vector<ImageRow> rows;
  for (int i = 0; i < 40; ++i) {
    rows.push_back({"C" + std::to_string(100 + i), "2013-01-01", ImageBytes(i, 20000)});
  }
  const std::string damaged = dir.File("damaged-source.db");
  MakeImageDatabase(damaged, rows);
  std::string bytes = ReadAll(damaged);
  bytes[bytes.size() / 2] ^= 0x5A;
  WriteAll(damaged, bytes);
  const RunResult read_failed = RunImgdb({"sync", damaged, dest});
  EXPECT_EQ(read_failed.exit_code, 1);
  EXPECT_EQ(read_failed.out, "");
  ASSERT_EQ(Lines(read_failed.err).size(), 1u) << read_failed.err;
  EXPECT_EQ(read_failed.err.rfind("imgdb sync: " + damaged + ": ", 0), 0u) << read_failed.err;
}

TEST(ImgdbToolTest, HelpCommandPrintsTheCommandsOwnHelp) {
  const RunResult help = RunImgdb({"help", "sync"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, RunImgdb({"sync", "--help"}).out);
  EXPECT_EQ(help.out.rfind("Usage: imgdb sync SOURCE DEST", 0), 0u) << help.out;
}

// imgdb config in an installation of its own: the tool copied into a folder whose marker
// file dirconfig.1 puts the configuration beside it.
TEST(ImgdbToolTest, ConfigSaysWhereTheSettingsAreAndSetsThePassword) {
  TempDir dir;
  const std::string tool = dir.File("imgdb");
  fs::copy_file(ImgdbBinary(), tool);
  fs::permissions(tool, fs::perms::owner_all);
  WriteAll(dir.File("dirconfig.1"), "");
  const std::string ini = dir.File("onlconnect.ini");

  RunResult r = RunProgram(tool, {"config"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("configuration: " + ini + " (missing"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the marker file " + dir.File("dirconfig.1")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("image password: built-in"), std::string::npos) << r.out;

  WriteAll(dir.File("pw"), "new secret\n");
  r = RunProgram(tool, {"config", "set-password", "--password-file", dir.File("pw")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string stored = ReadAll(ini);
  EXPECT_EQ(stored.find("new secret"), std::string::npos) << "stored scrambled";
  EXPECT_EQ(
      std::string(environment::DecodeCredential(IniFile(ini).ReadString("IMAGES", "passwd", ""))),
      "new secret");
  r = RunProgram(tool, {"config"});
  EXPECT_NE(r.out.find("image password: the setting [IMAGES] passwd"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("new secret"), std::string::npos) << "the password is never printed";

  // A database made by this installation now opens with the new password only.
  const std::string db = dir.File("images.db");
  WriteAll(dir.File("A1.bin"), "x");
  ASSERT_EQ(RunProgram(tool, {"import", db, dir.File("A1.bin")}).exit_code, 0);
  EXPECT_EQ(RunImgdb({"list", db, "--password-file", dir.File("pw")}).exit_code, 0);
  EXPECT_EQ(RunImgdb({"list", db}).exit_code, 1) << "the built-in password no longer opens it";

  // A value typed in plain text is refused, with the way out.
  WriteAll(ini, "[IMAGES]\npasswd=plain text\n");
  r = RunProgram(tool, {"config"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("set-password"), std::string::npos) << r.err;
  EXPECT_EQ(RunProgram(tool, {"config", "set-password"}).exit_code, 2);
  EXPECT_EQ(RunProgram(tool, {"config", "nonsense"}).exit_code, 2);
}

TEST(ImgdbToolTest, RekeyThroughEveryCipherFamilyAndBack) {
  TempDir dir;
  const std::string db = WrittenByImgsync(dir, "images.db", SampleRows());
  const std::string original_list = RunImgdb({"list", db}).out;
  WriteAll(dir.File("secret"), "n3w pass\n");
  struct Step {
    const char* cipher;
    const char* reserved;
  };
  std::string current = dir.File("installation");
  WriteAll(current, std::string(environment::ImageDatabasePassword().view()));
  const Step steps[] = {{"aes-128", "32"},     {"aes-ctr-192", "16"}, {"aes-ecb-256", "0"},
                        {"aes-ctr-128", "16"}, {"aes-192", "32"},     {"aes-ecb-128", "0"}};
  for (const Step& s : steps) {
    RunResult r = RunImgdb({"rekey", db, "--password-file", current, "--new-password-file",
                            dir.File("secret"), "--cipher", s.cipher});
    ASSERT_EQ(r.exit_code, 0) << s.cipher << ": " << r.err;
    // Says what a password file must now hold, without the password itself.
    EXPECT_NE(r.out.find(std::string("must hold ") + s.cipher + ":<password>"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("n3w pass"), std::string::npos) << r.out;
    current = dir.File(std::string("pw-") + s.cipher);
    WriteAll(current, std::string(s.cipher) + ":n3w pass");
    r = RunImgdb({"info", db, "--password-file", current});
    ASSERT_EQ(r.exit_code, 0) << s.cipher << ": " << r.err;
    EXPECT_EQ(Field(r.out, "cipher"), s.cipher);
    EXPECT_EQ(Field(r.out, "reserved bytes"), s.reserved);
    EXPECT_EQ(RunImgdb({"list", db, "--password-file", current}).out, original_list);
    // The installation's password no longer opens it.
    EXPECT_EQ(RunImgdb({"list", db}).exit_code, 1) << s.cipher;
  }
  // Out of the encryption, and back under the installation's password, which
  // imgsync uses.
  RunResult r = RunImgdb({"rekey", db, "--password-file", current, "--cipher", "none"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadAll(db).substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(Field(RunImgdb({"info", db}).out, "cipher"), "<unencrypted>");
  r = RunImgdb({"rekey", db, "--new-password-file", dir.File("installation")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Field(RunImgdb({"info", db}).out, "cipher"), "aes-256");
  EXPECT_EQ(RunImgdb({"verify", db}).exit_code, 0);
  EXPECT_EQ(ReadImageRows(db).size(), SampleRows().size());
  EXPECT_EQ(RunImgdb({"list", db}).out, original_list);
}

TEST(ImgdbToolTest, SqliteShellReadsAndRekeysThroughTheExtension) {
  TempDir dir;
  const std::string db = WrittenByImgsync(dir, "images.db", SampleRows());
  const std::string load = ".load " + ExtensionPath() + "\n.open " + db + "\n";
  const std::string select = "SELECT IMG_CODIGO, length(IMG_IMAGEM) FROM Imagens ORDER BY 1;\n";
  const std::string key =
      "PRAGMA key='" + std::string(environment::ImageDatabasePassword().view()) + "';\n";

  // An accepted key answers with one row in a named column, as clients expect of a pragma.
  RunResult r = RunProgram("sqlite3", {}, RunOptions().Input(load + key + select));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n.hidden|20\nA001|3000\nA002|1\nB/1%x|5000\n");
  EXPECT_EQ(r.err, "");

  // A wrong key is refused at once with the codec's text, and another key may
  // follow.
  r = RunProgram("sqlite3", {}, RunOptions().Input(load + "PRAGMA key='wrong';\n" + key + select));
  EXPECT_NE(r.err.find("Cipher: Invalid password is specified or DB is corrupted"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "ok\n.hidden|20\nA001|3000\nA002|1\nB/1%x|5000\n");

  // PRAGMA rekey in the shell; imgdb then reads the file under the new text.
  r = RunProgram("sqlite3", {},
                 RunOptions().Input(load + key + "PRAGMA rekey='aes-ctr-256:shell';\n"));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  WriteAll(dir.File("pw"), "aes-ctr-256:shell");
  r = RunImgdb({"info", db, "--password-file", dir.File("pw")});
  EXPECT_EQ(Field(r.out, "cipher"), "aes-ctr-256");
  EXPECT_EQ(Field(r.out, "rows"), "4");

  // Plain files open as before with the extension loaded.
  const std::string plain = dir.File("plain.db");
  RunProgram("sqlite3", {plain, "CREATE TABLE t(a); INSERT INTO t VALUES (42);"});
  r = RunProgram(
      "sqlite3", {},
      RunOptions().Input(".load " + ExtensionPath() + "\n.open " + plain + "\nSELECT a FROM t;\n"));
  EXPECT_EQ(r.out, "42\n");
  EXPECT_EQ(r.err, "");
}

// Key pragmas that could not take effect fail instead of being ignored, and encrypted files
// join through ATTACH with their own key or with the main database's.
TEST(ImgdbToolTest, SqliteShellRefusesKeysItCannotApplyAndAttachesEncryptedFiles) {
  TempDir dir;
  const std::string db = WrittenByImgsync(dir, "images.db", SampleRows());
  const std::string password(environment::ImageDatabasePassword().view());
  const std::string load = ".load " + ExtensionPath() + "\n";
  const std::string key = "PRAGMA key='" + password + "';\n";
  const std::string before = ReadAll(db);

  // Named on the command line, the file is opened before the codec is loaded.
  RunResult r =
      RunProgram("sqlite3", {db}, RunOptions().Input(load + key + "CREATE TABLE t(a);\n"));
  EXPECT_NE(r.err.find("PRAGMA key refused"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("not authorized"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(".open"), std::string::npos) << r.err;
  EXPECT_TRUE(ReadAll(db) == before);

  // A second file under another password, and a third under the first one's.
  const std::string other = dir.File("other.db");
  const std::string same = dir.File("same.db");
  r = RunProgram("sqlite3", {},
                 RunOptions().Input(load + ".open " + other + "\n" +
                                    "PRAGMA key='second';\n"
                                    "CREATE TABLE tags(code, tag);\n"
                                    "INSERT INTO tags VALUES ('A001', 'red'), ('A002', 'blue');\n" +
                                    ".open " + same + "\n" + key +
                                    "CREATE TABLE notes(code, note);\n"
                                    "INSERT INTO notes VALUES ('A002', 'ok');\n"));
  ASSERT_EQ(r.err, "");
  EXPECT_NE(ReadAll(other).substr(0, 16), std::string("SQLite format 3\0", 16));

  r = RunProgram("sqlite3", {},
                 RunOptions().Input(load + ".open " + db + "\n" + key + "ATTACH '" + other +
                                    "' AS o KEY 'second';\n" + "ATTACH '" + same + "' AS s;\n" +
                                    "SELECT i.IMG_CODIGO, t.tag, n.note FROM Imagens i "
                                    "JOIN o.tags t ON t.code = i.IMG_CODIGO "
                                    "LEFT JOIN s.notes n ON n.code = i.IMG_CODIGO ORDER BY 1;\n" +
                                    "ATTACH '" + other + "' AS wrong KEY 'third';\n"));
  EXPECT_EQ(r.out, "ok\nA001|red|\nA002|blue|ok\n");
  // Only the last ATTACH, under a wrong key, fails.
  EXPECT_NE(r.err.find("unable to open database: " + other), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST(ImgdbToolTest, EveryErrorIsOneLineWithItsExitStatus) {
  imgdb_cases::EveryErrorIsOneLineWithItsExitStatus(BuiltPrograms());
}

// Arguments the tool cannot use are refused before anything is opened, with what they are:
// a folder, a FIFO (which would block the import with the database locked), a password
// file without end.
TEST(ImgdbToolTest, RefusesFoldersFifosAndEndlessPasswordFiles) {
  TempDir dir;
  const std::string db = WrittenByImgsync(dir, "images.db", SampleRows());
  const std::string folder = dir.File("folder"), fifo = dir.File("A9.jpg");
  fs::create_directory(folder);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  WriteAll(dir.File("A1.jpg"), "x");
  const std::string fresh = dir.File("new.db");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"info", folder}, folder + ": is a folder"},
      {{"verify", folder}, folder + ": is a folder"},
      {{"import", fresh, dir.File("A1.jpg"), folder},
       folder + ": is a folder, not an image file (PATH 2"},
      {{"import", folder, dir.File("A1.jpg")}, folder + ": is a folder; the first argument"},
      {{"import", db, fifo}, fifo + ": is a FIFO"},
      {{"import", fresh, fifo}, fifo + ": is a FIFO"},
      {{"info", fifo}, fifo + ": is a FIFO"},
      {{"list", db, "--password-file", "/dev/zero"},
       "/dev/zero: the first line of the password file is longer than"},
  };
  const std::string before = ReadAll(db);
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    const RunResult r = RunImgdb(c.args, RunOptions().Limit(20));
    EXPECT_FALSE(r.hung) << what;
    EXPECT_EQ(r.exit_code, 1) << what << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << what << r.err;
    ExpectOneErrorLine(r, what);
  }
  EXPECT_EQ(ReadAll(db), before);
  EXPECT_FALSE(fs::exists(fresh));
}

// Every count with its noun in the right number.
TEST(ImgdbToolTest, CountsSayOneImageAndTwoImages) {
  TempDir dir;
  const std::string db = dir.File("images.db");
  WriteAll(dir.File("A1.jpg"), "1");
  WriteAll(dir.File("A2.jpg"), "2");
  RunResult r = RunImgdb({"import", db, dir.File("A1.jpg")});
  EXPECT_EQ(r.out.rfind("imported 1 image into ", 0), 0u) << r.out;
  r = RunImgdb({"export", db, "--all", dir.File("one")});
  EXPECT_EQ(r.out.rfind("exported 1 image to ", 0), 0u) << r.out;
  r = RunImgdb({"import", db, dir.File("A1.jpg"), dir.File("A2.jpg"), "--replace"});
  EXPECT_EQ(r.out.rfind("imported 2 images into ", 0), 0u) << r.out;
  r = RunImgdb({"export", db, "--all", dir.File("two")});
  EXPECT_EQ(r.out.rfind("exported 2 images to ", 0), 0u) << r.out;
}

TEST(ImgdbToolTest, PasswordFileGivesItsFirstLineAsItStands) {
  TempDir dir;
  const std::string db = WrittenByImgsync(dir, "images.db", SampleRows());
  const std::string rows = RunImgdb({"list", db}).out;
  const std::string password(environment::ImageDatabasePassword().view());
  fs::create_directory(dir.File("folder"));
  struct Case {
    std::string file;
    std::string contents;  // not written for "folder" and "missing"
    std::string error;     // empty: the rows are listed
  } cases[] = {
      {"lf", password + "\nsecond line\n", ""},
      {"crlf", password + "\r\nsecond line", ""},
      {"no line end", password, ""},
      {"long", std::string(5000, 'x') + "\n" + password, "Invalid password"},
      {"too long", std::string(8193, 'x') + "\n" + password, "longer than 8192 bytes"},
      {"blank first line", "\n" + password + "\n", "the password file holds no password"},
      {"line end only", "\r\n", "the password file holds no password"},
      {"not trimmed", " " + password + "\n", "Invalid password"},
      {"folder", "", "cannot read the password file"},
      {"missing", "", "cannot read the password file"},
  };
  for (const Case& c : cases) {
    if (c.file != "folder" && c.file != "missing") WriteAll(dir.File(c.file), c.contents);
    const RunResult r = RunImgdb({"list", db, "--password-file", dir.File(c.file)});
    if (c.error.empty()) {
      EXPECT_EQ(r.exit_code, 0) << c.file << ": " << r.err;
      EXPECT_EQ(r.out, rows) << c.file;
    } else {
      EXPECT_EQ(r.exit_code, 1) << c.file;
      EXPECT_NE(r.err.find(c.error), std::string::npos) << c.file << ": " << r.err;
      ExpectOneErrorLine(r, c.file);
    }
  }
}

TEST(ImgdbToolTest, HelpForTheToolAndEachCommand) {
  TempDir dir;
  RunResult r = RunImgdb({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  for (const char* command : {"info", "verify", "list", "export", "import", "diff", "rekey"}) {
    EXPECT_NE(r.out.find(std::string("  ") + command + " "), std::string::npos) << command;
    const RunResult c = RunImgdb({command, "--help"});
    EXPECT_EQ(c.exit_code, 0) << command;
    EXPECT_EQ(c.out.rfind(std::string("Usage: imgdb ") + command, 0), 0u) << c.out;
    EXPECT_NE(c.out.find("--password-file"), std::string::npos) << command;
  }
}

// The support path on a real damaged file: verify names the rows a damaged page costs, repair
// takes them from the source, keeps what it can of one the source lacks, and leaves a file
// that verifies clean; damage to the key index alone costs no row.
TEST(ImgdbToolTest, VerifyNamesDamagedRowsAndRepairRebuildsFromTheSource) {
  TempDir dir;
  std::vector<ImageRow> rows;
  for (int i = 0; i < 40; ++i) {
    rows.push_back({"C" + std::to_string(100 + i), "2020-01-01 10:00:00.125", ImageBytes(i, 1500)});
  }
  const std::string intact = ReadAll(WrittenByImgsync(dir, "images.db", rows));
  const std::string db = dir.File("images.db");
  auto damage = [&](std::vector<size_t> pages) {
    std::string bytes = intact;
    for (size_t page : pages) bytes[(page - 1) * 1024 + 400] ^= 0x10;
    WriteAll(db, bytes);
  };
  auto damaged_codes = [](const std::string& out) {
    std::vector<std::string> codes;
    for (const std::string& line : Lines(out)) {
      if (line.rfind("damaged row: code ", 0) == 0) codes.push_back(line.substr(18, 4));
    }
    return codes;
  };

  // Pages far from the table's and the index's first pages: image rows' pages.
  damage({30, 60});
  RunResult r = RunImgdb({"verify", db});
  EXPECT_EQ(r.exit_code, 1);
  const std::vector<std::string> codes = damaged_codes(r.out);
  ASSERT_GE(codes.size(), 2u) << r.out;
  EXPECT_NE(r.out.find("rows: " + std::to_string(40 - codes.size()) + " readable, " +
                       std::to_string(codes.size()) + " damaged"),
            std::string::npos)
      << r.out;

  // The source holds every row but the last damaged one.
  std::vector<ImageRow> source_rows;
  for (const ImageRow& row : rows) {
    if (row.code != codes.back()) source_rows.push_back(row);
  }
  const std::string source = dir.File("source.db");
  MakeImageDatabase(source, source_rows);
  r = RunImgdb({"repair", db, "--from", source});
  EXPECT_EQ(r.exit_code, 1) << "a row is not whole: " << r.out << r.err;
  EXPECT_NE(r.out.find("kept without its image: code " + codes.back()), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("1 damaged row is not whole"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(db + "-repair"));
  r = RunImgdb({"verify", db});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  std::map<std::string, ImageRow> repaired;
  for (const ImageRow& row : ReadImageRows(db)) repaired[row.code] = row;
  ASSERT_EQ(repaired.size(), rows.size());
  for (const ImageRow& row : rows) {
    SCOPED_TRACE(row.code);
    if (row.code == codes.back()) {
      EXPECT_EQ(repaired[row.code].image, std::nullopt);
    } else {
      EXPECT_EQ(repaired[row.code], row);
    }
  }

  // The key index's root (page 3, made with the table) damaged: every row reads, and the
  // repair builds the index afresh.
  damage({3});
  r = RunImgdb({"verify", db});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(damaged_codes(r.out).empty()) << r.out;
  EXPECT_NE(r.out.find("key index: a page of it is damaged"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rows: 40 readable, 0 damaged"), std::string::npos) << r.out;
  r = RunImgdb({"repair", db, "--from", source});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(RunImgdb({"verify", db}).exit_code, 0);
  EXPECT_EQ(ReadImageRows(db), rows);
}

// Every command's output into a full disk is a failure with one line that says so.
TEST(ImgdbToolTest, EveryCommandFailsWhenItsOutputCannotBeWritten) {
  TempDir dir;
  const std::string db = WrittenByImgsync(dir, "images.db", SampleRows());
  const std::string other = WrittenByImgsync(dir, "other.db", SampleRows());
  const std::vector<std::vector<std::string>> commands = {{"info", db},
                                                          {"list", db},
                                                          {"list", db, "--json"},
                                                          {"verify", db},
                                                          {"diff", db, other},
                                                          {"diff", db, other, "--verbose"},
                                                          {"config"},
                                                          {"sync", db, other, "--json"},
                                                          {"export", db, "--all", dir.File("out")},
                                                          {"--help"},
                                                          {"list", "--help"},
                                                          {"--version"}};
  for (const auto& command : commands) {
    std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" >/dev/full", ImgdbBinary()};
    args.insert(args.end(), command.begin(), command.end());
    const RunResult r = RunProgram("sh", args);
    SCOPED_TRACE(command[0] + (command.size() > 1 ? " " + command.back() : ""));
    ExpectOneErrorLine(r, "output into /dev/full");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos) << r.err;
  }
}

// The file that holds the image password is readable by no one beyond the owner and, for an
// installation, its group, whatever the umask and the mode it had; one that cannot be read
// is an error, never the built-in password.
TEST(ImgdbToolTest, PasswordConfigurationFileIsNotReadableByOthers) {
  const mode_t old_mask = ::umask(022);
  TempDir dir;
  WriteAll(dir.File("pw"), "new secret\n");
  const std::string home = dir.File("home");
  fs::create_directories(home + "/Documents");
  struct Case {
    const char* marker;
    fs::perms mode;
  };
  const Case cases[] = {
      {"dirconfig.1", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
      {"dirconfig.2", fs::perms::owner_read | fs::perms::owner_write},
  };
  std::string first_ini;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    const std::string app = dir.File("app" + std::to_string(++n));
    fs::create_directories(app);
    const std::string tool = app + "/imgdb";
    fs::copy_file(ImgdbBinary(), tool);
    WriteAll(app + "/" + c.marker, "");
    const RunOptions options = RunOptions().Env("HOME=" + home);
    RunResult r =
        RunProgram(tool, {"config", "set-password", "--password-file", dir.File("pw")}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string ini = Field(r.out, "image password")
                                .substr(Field(r.out, "image password").rfind(" written to ") + 12);
    if (first_ini.empty()) first_ini = ini;
    EXPECT_EQ(fs::status(ini).permissions(), c.mode) << ini;
    // A wider mode is narrowed by the next write of the password.
    fs::permissions(ini, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
    r = RunProgram(tool, {"config", "set-password", "--password-file", dir.File("pw")}, options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fs::status(ini).permissions(), c.mode) << ini;
  }
  ::umask(old_mask);

  // Unreadable (a folder in its place, which no account reads as a file): an error that
  // names the file, for every command that needs the password.
  const std::string ini = first_ini;
  fs::remove(ini);
  fs::create_directory(ini);
  const std::string db = WrittenByImgsync(dir, "images.db", SampleRows());
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"list", db}, {"config"}}) {
    const RunResult r = RunProgram(dir.File("app1/imgdb"), args);
    ExpectOneErrorLine(r, args[0]);
    EXPECT_NE(r.err.find(ini + ": the configuration file cannot be read"), std::string::npos)
        << r.err;
  }
}

// The installation's password and its databases change together: each file ends under the
// old password or the new, never neither, and the setting follows only when all are done.
// A file left under the built-in password after the setting changed is converted by name.
TEST(ImgdbToolTest, PasswordChangeOfAnInstallationAndItsDatabases) {
  TempDir dir;
  const std::string tool = dir.File("imgdb");
  fs::copy_file(ImgdbBinary(), tool);
  WriteAll(dir.File("dirconfig.1"), "");
  const std::string a = dir.File("a.db"), b = dir.File("b.db"), c = dir.File("c.db");
  for (const std::string& db : {a, b, c}) MakeImageDatabase(db, {{"X1", "2020-01-01", "x"}});
  WriteAll(dir.File("pw"), "new secret\n");
  WriteAll(dir.File("other"), "another password\n");
  ASSERT_EQ(RunImgdb({"rekey", c, "--new-password-file", dir.File("other")}).exit_code, 0);
  const std::string c_before = ReadAll(c);

  // c opens with neither: reported, unchanged, and the setting stays as it was.
  RunResult r = RunProgram(
      tool, {"config", "set-password", "--password-file", dir.File("pw"), "--rekey", a, b, c});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(a + ": changed to the new password"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(c + ": NOT changed"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("the setting is unchanged"), std::string::npos) << r.err;
  EXPECT_EQ(ReadAll(c), c_before);
  EXPECT_NE(RunProgram(tool, {"config"}).out.find("image password: built-in"), std::string::npos);

  // Again without c: the files done already are said to be so.
  r = RunProgram(tool,
                 {"config", "set-password", "--password-file", dir.File("pw"), "--rekey", a, b});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(a + ": already under the new password"), std::string::npos) << r.out;
  for (const std::string& db : {a, b}) {
    EXPECT_EQ(RunProgram(tool, {"verify", db}).exit_code, 0) << db;
    EXPECT_EQ(RunImgdb({"list", db}).exit_code, 1) << "the built-in password no longer opens it";
  }

  // A database under the built-in password, after the setting changed: named so.
  const std::string old_db = dir.File("old.db");
  MakeImageDatabase(old_db, {{"Y1", "2020-01-01", "y"}});
  EXPECT_EQ(RunProgram(tool, {"list", old_db}).exit_code, 1);
  r = RunProgram(tool, {"rekey", old_db, "--from-built-in"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(RunProgram(tool, {"verify", old_db}).exit_code, 0);
}

}  // namespace
}  // namespace imgsync::test_support
