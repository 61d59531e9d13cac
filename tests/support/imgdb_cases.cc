/*
 * Shared test bodies for the imgdb tool, each taking an ImgdbDriver that runs the programs, so one
 * set of cases can serve any driver. Most cases start from a destination written by imgsync itself
 * through WrittenByImgsync. They then run imgdb subcommands (info, verify, list, export, import,
 * diff, sync) and check the output, the exit status and the file bytes. Failures are expected with
 * exit status 1 for the work and 2 for the command line.
 */
#include "support/imgdb_cases.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "support/imgdb_output.h"

namespace imgsync::test_support {

// Builds the source beside the destination under name + ".source", runs imgsync into an empty
// destination and returns the destination's path. Success is searched for in standard output and
// error together, since either may carry the status text.
std::string WrittenByImgsync(ImgdbDriver& driver, const TempDir& dir, const std::string& name,
                             const std::vector<ImageRow>& rows) {
  const std::string source = dir.File(name + ".source");
  const std::string destination = dir.File(name);
  MakeImageDatabase(source, rows);
  WriteAll(destination, "");  // imgsync wants both files to exist
  const ProgramRun r = driver.Imgsync(source, destination);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE((r.out + r.err).find("Processo concluido com sucesso"), std::string::npos)
      << r.out << r.err;
  return destination;
}

namespace imgdb_cases {

void InfoDescribesFilesWrittenByImgsyncAndOlderOnes(ImgdbDriver& driver) {
  TempDir dir;
  const std::string db = WrittenByImgsync(driver, dir, "images.db", SampleRows());
  const ProgramRun r = driver.Imgdb({"info", db});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Field(r.out, "file"), db);
  EXPECT_EQ(Field(r.out, "page size"), "1024");
  EXPECT_EQ(Field(r.out, "reserved bytes"), "32");
  EXPECT_EQ(Field(r.out, "cipher"), "aes-256");
  EXPECT_EQ(Field(r.out, "rows"), "4");
  EXPECT_EQ(Field(r.out, "last-edit column"), "yes");
  const size_t size = ReadAll(db).size();
  EXPECT_EQ(Field(r.out, "file size"), std::to_string(size));
  // Pages are counted from the file size in 1024-byte pages: a 5120-byte file would report 5.
  EXPECT_EQ(Field(r.out, "pages"), std::to_string(size / 1024));

  const std::string old = dir.File("old.db");
  // A table of the older shape without IMG_LASTEDIT must be described, not refused.
  MakeImageDatabase(old, {{"X", std::nullopt, "x"}}, TableShape::kWithoutLastEdit);
  const ProgramRun o = driver.Imgdb({"info", old});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(Field(o.out, "last-edit column"), "no");
  EXPECT_EQ(Field(o.out, "rows"), "1");
}

// A page that fails its tag is damage once another page has passed its tag under the same
// password; only when none passes may the password be the fault.
void VerifyPassesAGoodFileAndTellsDamageFromAWrongPassword(ImgdbDriver& driver) {
  TempDir dir;
  std::vector<ImageRow> rows;
  // Forty rows of 700 bytes make the file span more than nine 1024-byte pages, which the assert
  // below checks before page 9 is damaged.
  for (int i = 0; i < 40; ++i) {
    rows.push_back({"C" + std::to_string(100 + i), "2020-01-01", ImageBytes(i, 700)});
  }
  const std::string db = WrittenByImgsync(driver, dir, "images.db", rows);
  const ProgramRun good = driver.Imgdb({"verify", db});
  EXPECT_EQ(good.exit_code, 0) << good.out << good.err;
  EXPECT_NE(good.out.find(" 0 failed"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("integrity check: ok"), std::string::npos) << good.out;

  const std::string intact = ReadAll(db);
  ASSERT_GT(intact.size() / 1024, 9u);
  WriteAll(dir.File("wrong"), "not the password\n");
  const std::string damaged = "damaged: its tag does not match";
  struct Case {
    const char* what;
    std::vector<size_t> flipped;  // offsets of bytes changed in the ciphertext
    std::string password_file;    // empty: the installation's
    std::vector<std::string> page_lines;
    std::string error;  // in the one line on standard error
  };
  // Offset 8*1024+500 falls in bytes 8192..9215, which is page 9 counting from 1; offset 700 falls
  // in page 1.
  const Case cases[] = {
      {"one page damaged", {8 * 1024 + 500}, "", {"page 9: " + damaged}, "verification failed"},
      {"page 1 damaged, the others prove the password",
       {700},
       "",
       {"page 1: " + damaged},
       "verification failed"},
      {"wrong password", {}, dir.File("wrong"), {}, "Invalid password is specified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts again from the intact bytes, so damage from one case never carries into the
    // next.
    std::string bytes = intact;
    // Flipping the lowest bit of a single ciphertext byte is expected to break that page's tag.
    for (size_t offset : c.flipped) bytes[offset] ^= 0x01;
    WriteAll(db, bytes);
    std::vector<std::string> args{"verify", db};
    if (!c.password_file.empty()) args.insert(args.end(), {"--password-file", c.password_file});
    const ProgramRun r = driver.Imgdb(args);
    EXPECT_EQ(r.exit_code, 1);
    std::vector<std::string> page_lines;
    for (const std::string& line : Lines(r.out)) {
      // Only the "page N: reason" part is compared; anything from " (" on is cut off.
      if (line.rfind("page ", 0) == 0) page_lines.push_back(line.substr(0, line.find(" (")));
    }
    EXPECT_EQ(page_lines, c.page_lines) << r.out;
    if (!c.page_lines.empty()) {
      EXPECT_EQ(r.out.find("integrity check: ok"), std::string::npos);
    }
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    ExpectOneErrorLine(r, c.what);
  }
}

void ListGivesCodeTimeAndSizeInCodeOrder(ImgdbDriver& driver) {
  TempDir dir;
  std::vector<ImageRow> rows = SampleRows();
  // A row with neither time nor image; list shows its size as "-".
  rows.push_back({"NOTIME", std::nullopt, std::nullopt});
  const std::string db = WrittenByImgsync(driver, dir, "images.db", rows);
  // The run wrote a missing source time as the date-time 0 (1899-12-30).
  ProgramRun r = driver.Imgdb({"list", db});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Order is bytewise on the code, so ".hidden" comes first, because '.' sorts before 'A'.
  EXPECT_EQ(r.out,
            ".hidden\t2015-06-30 23:59:59.000\t20\n"
            "A001\t2013-05-02 14:07:09.250\t3000\n"
            "A002\t2013-05-02 00:00:00.000\t1\n"
            "B/1%x\t2014-01-01 08:00:00.000\t5000\n"
            "NOTIME\t1899-12-30 00:00:00.000\t-\n");
  // --since keeps rows at or after the given time, so B/1%x, edited exactly at 08:00, is included.
  r = driver.Imgdb({"list", db, "--since", "2014-01-01 08:00", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[\n  {\"code\": \".hidden\", \"lastedit\": \"2015-06-30 23:59:59.000\", "
            "\"size\": 20},\n"
            "  {\"code\": \"B/1%x\", \"lastedit\": \"2014-01-01 08:00:00.000\", "
            "\"size\": 5000}\n"
            "]\n");
}

// Each file carries its row's last-edit time, and import takes that time back with the bytes.
void ExportAndImportKeepImagesAndTheirTimes(ImgdbDriver& driver) {
  namespace fs = std::filesystem;
  TempDir dir;
  const std::vector<ImageRow> rows = SampleRows();
  const std::string db = WrittenByImgsync(driver, dir, "images.db", rows);
  ProgramRun r = driver.Imgdb({"export", db, "--all", dir.File("out")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> files;
  std::map<std::string, std::string> names;  // file name: its bytes
  for (const auto& entry : fs::directory_iterator(dir.File("out"))) {
    files.push_back(entry.path().string());
    names[entry.path().filename().string()] = ReadAll(entry.path().string());
  }
  // Names stay inside the folder: '/' and '%' are written as %XX, a leading '.' too.
  const std::map<std::string, std::string> expected = {{"A001.bin", *rows[0].image},
                                                       {"A002.bin", *rows[1].image},
                                                       {"B%2F1%25x.bin", *rows[2].image},
                                                       {"%2Ehidden.bin", *rows[3].image}};
  EXPECT_TRUE(names == expected) << names.size() << " files";

  const std::string copy = dir.File("copy.db");
  std::vector<std::string> args{"import", copy};
  // The codes must be recovered from the encoded file names, because back is keyed by them and
  // must match the source codes.
  args.insert(args.end(), files.begin(), files.end());
  r = driver.Imgdb(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Codes, images and times (to the millisecond, through the file times) come back exactly.
  std::map<std::string, ImageRow> back;
  for (const ImageRow& row : ReadImageRows(copy)) back[row.code] = row;
  ASSERT_EQ(back.size(), rows.size());
  for (const ImageRow& row : rows) EXPECT_TRUE(back[row.code].image == row.image) << row.code;
  // Equal list outputs show that the times came back to the millisecond.
  EXPECT_EQ(driver.Imgdb({"list", copy}).out, driver.Imgdb({"list", db}).out);
  r = driver.Imgdb({"diff", db, copy});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // All four rows are skipped because each imported row carries the same time as its source row.
  EXPECT_EQ(r.out, "0 to insert, 0 to update, 4 to skip\n");

  // One image to standard output, byte for byte: no line ends added to its 0x0A bytes.
  r = driver.Imgdb({"export", db, "B/1%x", "-"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The chosen image must contain a 0x0A byte, or the byte-for-byte check would prove nothing
  // about added line ends.
  EXPECT_NE(rows[2].image->find('\n'), std::string::npos);
  EXPECT_TRUE(r.out_bytes == *rows[2].image) << r.out_bytes.size() << " bytes";
}

void SyncWritesWhatImgsyncWritesAndReportsTheOutcome(ImgdbDriver& driver) {
  TempDir dir;
  // NEW exists only in the source (insert), OLDER is newer in the source (update) and SAME has
  // equal times (skip); ONLYDEST stays as it is. The expected 1000 bytes are 700 inserted plus 300
  // updated.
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
  // Blanks in the names: each reaches the program as one argument.
  const std::string by_imgsync = dir.File("by imgsync.db"), by_sync = dir.File("by sync.db");
  MakeImageDatabase(by_imgsync, dest_rows);
  MakeImageDatabase(by_sync, dest_rows);
  // Snapshots used to show that a dry run leaves the destination unchanged and a real run leaves
  // the source unchanged, byte for byte.
  const std::string source_bytes = ReadAll(source), dest_bytes = ReadAll(by_sync);

  const ProgramRun dry = driver.Imgdb({"sync", source, by_sync, "--dry-run"});
  EXPECT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out, driver.Imgdb({"diff", source, by_sync}).out);
  // As JSON, the object the run itself prints next, marked as a dry run.
  const ProgramRun dry_json = driver.Imgdb({"sync", source, by_sync, "--dry-run", "--json"});
  EXPECT_EQ(dry_json.exit_code, 0) << dry_json.err;
  EXPECT_EQ(dry_json.out.rfind("{\"ok\": true, \"dry_run\": true, \"inserted\": 1, \"updated\": 1, "
                               "\"skipped\": 1, \"migrated\": false, \"bytes\": 1000, ",
                               0),
            0u)
      << dry_json.out;
  EXPECT_EQ(ReadAll(by_sync), dest_bytes) << "a dry run writes nothing";

  // imgsync writes the same source into its own copy of the destination, giving the reference rows
  // the imgdb sync result must equal.
  ASSERT_EQ(driver.Imgsync(source, by_imgsync).exit_code, 0);
  const ProgramRun run = driver.Imgdb({"sync", source, by_sync});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(Lines(run.out).size(), 1u) << run.out;
  EXPECT_EQ(run.out.rfind("inserted 1, updated 1, skipped 1, migrated no, 1000 bytes, ", 0), 0u)
      << run.out;
  EXPECT_EQ(ReadImageRows(by_sync), ReadImageRows(by_imgsync));
  EXPECT_EQ(ReadAll(source), source_bytes);

  // A second sync finds all three source rows up to date, so nothing is written and 0 bytes are
  // reported.
  const ProgramRun again = driver.Imgdb({"sync", source, by_sync, "--json"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out.rfind("{\"ok\": true, \"inserted\": 0, \"updated\": 0, \"skipped\": 3, "
                            "\"migrated\": false, \"bytes\": 0, \"seconds\": ",
                            0),
            0u)
      << again.out;
  EXPECT_NE(again.out.find("\"error\": null}"), std::string::npos) << again.out;
  EXPECT_EQ(driver.Imgdb({"sync", source, by_sync, "--quiet"}).out, "");

  // Failures: exit status 1, the reason on standard error, the destination untouched.
  WriteAll(dir.File("damaged.db"), std::string(4096, 'x'));
  struct Failure {
    const char* what;
    std::string dest;
    const char* reason;
  };
  const Failure failures[] = {
      {"not a database", dir.File("damaged.db"), "DD->"},
      {"the source itself", source, "source and destination are the same file"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.what);
    const std::string before = ReadAll(f.dest);
    const ProgramRun failed = driver.Imgdb({"sync", source, f.dest});
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.out, "");
    ASSERT_EQ(Lines(failed.err).size(), 1u) << failed.err;
    EXPECT_EQ(failed.err.rfind("imgdb sync: ", 0), 0u) << failed.err;
    EXPECT_NE(failed.err.find(f.reason), std::string::npos) << failed.err;
    // The destination must stay byte for byte the same even when the sync fails.
    EXPECT_EQ(ReadAll(f.dest), before);
    const ProgramRun json = driver.Imgdb({"sync", source, f.dest, "--json"});
    EXPECT_EQ(json.exit_code, 1);
    EXPECT_EQ(json.out.rfind("{\"ok\": false, ", 0), 0u) << json.out;
  }
}

void EveryErrorIsOneLineWithItsExitStatus(ImgdbDriver& driver) {
  TempDir dir;
  const std::string db = WrittenByImgsync(driver, dir, "images.db", SampleRows());
  WriteAll(dir.File("wrong"), "not the password\n");
  WriteAll(dir.File("empty"), "");
  WriteAll(dir.File("bad.db"), std::string(4096, 'x'));
  // A source of an older version: the run would stop at its first row, and so does diff.
  MakeImageDatabase(dir.File("old.db"), {{"X", std::nullopt, "x"}}, TableShape::kWithoutLastEdit);
  const std::string db_bytes = ReadAll(db);
  struct Case {
    std::vector<std::string> args;
    int exit_code;  // 2: the command line; 1: the work
  };
  // A password given on the command line is a usage error (2), while a wrong or empty password
  // file is a work error (1).
  const Case cases[] = {
      {{"frobnicate"}, 2},
      {{"info"}, 2},
      {{"list", db, "--password", "secret"}, 2},
      {{"list", db, "--since", "yesterday"}, 2},
      {{"list", db, "--bogus"}, 2},
      {{"sync", db}, 2},
      {{"sync", db, db, "--password-file", "x"}, 2},
      {{"rekey", db, "--new-password-file", dir.File("wrong"), "--cipher", "rot13"}, 2},
      {{"rekey", db}, 2},
      {{"info", dir.File("missing.db")}, 1},
      {{"info", dir.path()}, 1},
      {{"info", dir.File("bad.db")}, 1},
      {{"list", db, "--password-file", dir.File("wrong")}, 1},
      {{"list", db, "--password-file", dir.File("empty")}, 1},
      {{"export", db, "NOPE", dir.File("x")}, 1},
      {{"diff", db, dir.File("missing.db")}, 1},
      {{"diff", dir.File("old.db"), db}, 1},
      {{"list", db, "--ask-password"}, 1},  // no terminal to ask on
  };
  for (const Case& c : cases) {
    // The arguments joined with blanks label each failing expectation.
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    const ProgramRun r = driver.Imgdb(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << what << r.err;
    ExpectOneErrorLine(r, what);
  }
  // Checked once after all cases: no command, failing ones included, may change db.
  EXPECT_EQ(ReadAll(db), db_bytes) << "a failed command changed the file";
}

}  // namespace imgdb_cases
}  // namespace imgsync::test_support
