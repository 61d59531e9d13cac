// Loads the built imgcodec.dll into a process that links SQLite alone (extension_host, as
// the sqlite3 shell would load it) through sqlite3_load_extension, and reads and writes
// files that imgsync.exe wrote.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "environment/image_password.h"
#include "win32/support/run_exe.h"

namespace imgsync::test_support {
namespace {

std::vector<ImageRow> SampleRows() {
  return {
      {"A001", "2013-05-02 14:07:09.250", ImageBytes(1, 3000)},
      {"A002", "2013-05-02", ImageBytes(2, 1)},
      {"B/1%x", "2014-01-01 08:00:00", ImageBytes(3, 5000)},
  };
}

// Runs the host in the extension's folder, so that the bare name "imgcodec.dll" loads it, as
// a user who keeps the DLL beside the data would.
ExeResult Host(const std::vector<std::string>& steps) {
  const std::string dll = ProgramPath("IMGCODEC_EXTENSION", IMGCODEC_EXTENSION_PATH);
  ExeOptions options;
  options.folder = dll.substr(0, dll.find_last_of('\\'));
  return RunExe(ProgramPath("EXTENSION_HOST", EXTENSION_HOST_PATH), steps, options);
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char buf[3];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    out += buf;
  }
  return out;
}

std::string KeyPragma(const std::string& key, const char* pragma = "key") {
  std::string quoted;
  for (char c : key) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return std::string("PRAGMA ") + pragma + "='" + quoted + "'";
}

TEST(ImgcodecDllTest, ReadsFilesWrittenByImgsyncUnderTheirKeyOnly) {
  TempDir dir;
  const std::vector<ImageRow> rows = SampleRows();
  const std::string db = WrittenByImgsyncExe(dir, "images.db", rows);
  const std::string before = ReadAll(db);
  const std::string key = KeyPragma(std::string(environment::ImageDatabasePassword().view()));
  const std::string select =
      "SELECT IMG_CODIGO, length(IMG_IMAGEM), hex(substr(IMG_IMAGEM, 1, 2000)) "
      "FROM Imagens ORDER BY 1";
  std::string want;
  for (const ImageRow& row : rows) {
    want += row.code + "|" + std::to_string(row.image->size()) + "|" +
            Hex(row.image->substr(0, 2000)) + "\n";
  }
  const std::string wrong_key = "Cipher: Invalid password is specified or DB is corrupted";
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    std::string out;
    std::string in_err;  // empty: nothing on standard error
    unsigned long exit_code;
  } cases[] = {
      // An accepted key answers one row, "ok".
      {"the key", {".load imgcodec.dll", ".open " + db, key, select}, "ok\n" + want, "", 0},
      // Refused at once with the codec's text; another key may follow.
      {"a wrong key, then the key",
       {".load imgcodec.dll", ".open " + db, KeyPragma("wrong"), key, select},
       "ok\n" + want,
       wrong_key,
       1},
      {"a wrong key alone",
       {".load imgcodec.dll", ".open " + db, KeyPragma("wrong"), select},
       "",
       wrong_key,
       1},
      {"no key", {".load imgcodec.dll", ".open " + db, select}, "", "file is not a database", 1},
      // Opened before the codec existed, the file bypasses it: its key pragma fails instead
      // of being ignored, and the load says so.
      {"opened before the load",
       {".open " + db, ".load imgcodec.dll", key, select},
       "",
       "PRAGMA key refused",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ExeResult r = Host(c.steps);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.in_err.empty()) {
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
    }
  }
  EXPECT_TRUE(ReadAll(db) == before) << "reading wrote to the file";
}

// What the extension writes is what the programs read: a new key set through it opens the
// file in imgdb.exe, and a plain file stays plain.
TEST(ImgcodecDllTest, WritesFilesThatImgdbReads) {
  TempDir dir;
  const std::string db = WrittenByImgsyncExe(dir, "images.db", SampleRows());
  const std::string key = KeyPragma(std::string(environment::ImageDatabasePassword().view()));
  ExeResult r =
      Host({".load imgcodec.dll", ".open " + db, key, KeyPragma("aes-ctr-256:dll", "rekey"),
            "INSERT INTO Imagens (IMG_CODIGO, IMG_IMAGEM) VALUES ('DLL', x'0102')"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  WriteAll(dir.File("pw"), "aes-ctr-256:dll");
  r = RunExe(ImgdbExe(), {"info", db, "--password-file", dir.File("pw")});
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_NE(r.out.find("cipher: aes-ctr-256\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rows: 4\n"), std::string::npos) << r.out;

  const std::string plain = dir.File("plain.db");
  r = Host({".open " + plain, "CREATE TABLE t(a); INSERT INTO t VALUES (42)"});
  ASSERT_EQ(r.exit_code, 0u) << r.err;
  r = Host(
      {".load imgcodec.dll", ".open " + plain, "INSERT INTO t VALUES (43)", "SELECT a FROM t"});
  EXPECT_EQ(r.exit_code, 0u) << r.err;
  EXPECT_EQ(r.out, "42\n43\n");
  EXPECT_EQ(ReadAll(plain).substr(0, 16), std::string("SQLite format 3\0", 16));
}

}  // namespace
}  // namespace imgsync::test_support
