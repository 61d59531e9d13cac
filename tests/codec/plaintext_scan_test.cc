// Whatever SQLite puts in its scratch files while it works on an encrypted
// database (VACUUM's temporary database during a password change, sorter runs,
// statement journals, temporary tables) must not hold the rows in plain text.
// The test reads every regular file the process has open, deleted ones
// included, many times while each operation runs. Linux only: it looks through
// /proc/self/fd.
#if defined(__linux__)

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "codec/codec_fixture.h"

namespace imgsync::codec {
namespace {

constexpr char kRowMarker[] = "IMGSYNC-PLAINTEXT-MARKER";
constexpr int kRows = 400;
// VM instructions between scans: VACUUM copies a row in a handful of them.
constexpr int kScanEvery = 40;

struct Tally {
  int scans = 0;
  int files_seen = 0;  // regular files read, counted once per scan
  // Temporary files (unlinked, or in the private temporary folder) that held
  // bytes, by device and inode; and the names of files in which the marker
  // turned up.
  std::set<std::pair<dev_t, ino_t>> temporary;
  std::set<std::string> with_plaintext;
};

class FdScanner {
 public:
  explicit FdScanner(std::string temp_folder) : temp_folder_(std::move(temp_folder) + "/") {}

  static int OnProgress(void* self) {
    static_cast<FdScanner*>(self)->Scan();
    return 0;
  }

  void Scan() {
    ++tally_.scans;
    std::vector<std::string> links;
    if (DIR* dir = opendir("/proc/self/fd")) {
      while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') links.push_back(std::string("/proc/self/fd/") + entry->d_name);
      }
      closedir(dir);
    }
    for (const std::string& link : links) {
      struct stat st {};
      if (stat(link.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      char target[4096];
      const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      const std::string name(target, static_cast<size_t>(length));
      if (!ReadWhole(link)) continue;
      ++tally_.files_seen;
      static const std::string kDeleted = " (deleted)";
      const bool deleted =
          name.size() > kDeleted.size() &&
          name.compare(name.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
      if ((deleted || name.rfind(temp_folder_, 0) == 0) && !contents_.empty()) {
        tally_.temporary.insert({st.st_dev, st.st_ino});
      }
      if (contents_.find(kRowMarker) != std::string::npos) tally_.with_plaintext.insert(name);
    }
  }

  // What the scans saw since the last call.
  Tally Take() { return std::exchange(tally_, Tally{}); }

 private:
  // Through the /proc link, so unlinked files read too, without moving SQLite's
  // offset.
  bool ReadWhole(const std::string& link) {
    const int fd = open(link.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    contents_.clear();
    char chunk[65536];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) contents_.append(chunk, static_cast<size_t>(n));
    close(fd);
    return n == 0;
  }

  std::string temp_folder_;
  std::string contents_;
  Tally tally_;
};

// SQLite's temporary files go to folder while it lives; SQLITE_TMPDIR is read
// once per process, so the global setting is what reaches a library already
// initialised.
class ScopedSqliteTempFolder {
 public:
  explicit ScopedSqliteTempFolder(const std::string& folder) : previous_(sqlite3_temp_directory) {
    sqlite3_temp_directory = sqlite3_mprintf("%s", folder.c_str());
  }
  ~ScopedSqliteTempFolder() {
    sqlite3_free(sqlite3_temp_directory);
    sqlite3_temp_directory = previous_;
  }
  ScopedSqliteTempFolder(const ScopedSqliteTempFolder&) = delete;
  ScopedSqliteTempFolder& operator=(const ScopedSqliteTempFolder&) = delete;

 private:
  char* previous_;
};

using PlaintextScanTest = CodecFixture;

int Rekey(sqlite3* db, const std::string& key) {
  return sqlite3_rekey(db, key.data(), static_cast<int>(key.size()));
}

// Steps through every row of sql; the first column must come in ascending
// order.
std::string CheckSorted(sqlite3* db, const char* sql, int* rows) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
  std::string previous, problem;
  int rc;
  *rows = 0;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::string key(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    if (key < previous && problem.empty()) problem = "out of order at row " + std::to_string(*rows);
    previous = std::move(key);
    ++*rows;
  }
  if (rc != SQLITE_DONE) problem = sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return problem;
}

TEST_F(PlaintextScanTest, ScratchFilesOfAnEncryptedDatabaseHoldNoPlaintext) {
  const std::string temp_folder = dir_.File("sqlite-temp");
  ASSERT_EQ(mkdir(temp_folder.c_str(), 0700), 0);
  ScopedSqliteTempFolder temp(temp_folder);

  Db db = Open(Path(), kPassword);
  sqlite3* h = db.get();
  // Scratch data in files, and caches so small that every operation spills to
  // them.
  MustExec(h, "PRAGMA temp_store = FILE");
  MustExec(h, "PRAGMA cache_size = -64");
  MustExec(h, "PRAGMA temp.cache_size = -64");
  MustExec(h,
           "CREATE TABLE marked (id INTEGER PRIMARY KEY, body TEXT NOT NULL "
           "CHECK (length(body) > 0))");
  // About 4 KB a row: the marker over and over, so every page of a row shows
  // it.
  MustExec(h,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
           "WHERE i < " +
               std::to_string(kRows) +
               ") INSERT INTO marked SELECT i, printf('%08d ', (i * 7919) % "
               "10007) || "
               "replace(hex(zeroblob(160)), '00', '" +
               kRowMarker + " ') FROM n");

  FdScanner scanner(temp_folder);
  sqlite3_progress_handler(h, kScanEvery, &FdScanner::OnProgress, &scanner);

  struct Operation {
    const char* name;
    std::function<void()> run;
  };
  const Operation operations[] = {
      {"sort that spills",
       [&] {
         int rows = 0;
         EXPECT_EQ(
             CheckSorted(h, "SELECT substr(body, 1, 8) || id, body FROM marked ORDER BY 1", &rows),
             "");
         EXPECT_EQ(rows, kRows);
       }},
      {"CREATE INDEX", [&] { MustExec(h, "CREATE INDEX marked_body ON marked(body)"); }},
      // Pages in the rollback journal already: the second statement saves them
      // in its own.
      {"statement journal",
       [&] {
         MustExec(h,
                  "BEGIN; UPDATE marked SET body = body || '.'; "
                  "UPDATE marked SET body = body || '.'; COMMIT");
       }},
      {"temporary table",
       [&] {
         MustExec(h,
                  "CREATE TEMP TABLE copied AS SELECT * FROM marked ORDER BY "
                  "random()");
         EXPECT_EQ(Scalar(h, "SELECT count(*) FROM copied"), std::to_string(kRows));
         MustExec(h, "DROP TABLE copied");
       }},
      // With the index in place, the rebuild through a new file sorts too.
      {"password change, same cipher (VACUUM)",
       [&] { ASSERT_EQ(Rekey(h, "another password"), SQLITE_OK) << sqlite3_errmsg(h); }},
      {"password change to a smaller envelope (new file)",
       [&] { ASSERT_EQ(Rekey(h, "aes-ctr-256:pw"), SQLITE_OK) << sqlite3_errmsg(h); }},
      {"password change to a larger envelope (VACUUM)",
       [&] { ASSERT_EQ(Rekey(h, kPassword), SQLITE_OK) << sqlite3_errmsg(h); }},
  };

  Tally total;
  std::string lines;
  for (const Operation& operation : operations) {
    SCOPED_TRACE(operation.name);
    operation.run();
    const Tally seen = scanner.Take();
    EXPECT_GT(seen.scans, 0);
    EXPECT_FALSE(seen.temporary.empty()) << "no temporary file was caught with bytes in it";
    for (const std::string& name : seen.with_plaintext) ADD_FAILURE() << "plaintext in " << name;
    lines += std::string("  ") + operation.name + ": scans " + std::to_string(seen.scans) +
             ", files " + std::to_string(seen.files_seen) + ", temporary " +
             std::to_string(seen.temporary.size()) + ", with plaintext " +
             std::to_string(seen.with_plaintext.size()) + "\n";
    total.scans += seen.scans;
    total.files_seen += seen.files_seen;
    total.temporary.insert(seen.temporary.begin(), seen.temporary.end());
    total.with_plaintext.insert(seen.with_plaintext.begin(), seen.with_plaintext.end());
  }
  sqlite3_progress_handler(h, 0, nullptr, nullptr);
  std::printf(
      "plaintext scan: %d scans, %d files read, %zu temporary files, %zu with "
      "plaintext\n%s",
      total.scans, total.files_seen, total.temporary.size(), total.with_plaintext.size(),
      lines.c_str());

  // The scratch files read back what was written: the rows are all there,
  // unchanged.
  EXPECT_EQ(Scalar(h, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(Scalar(h, "SELECT count(*) FROM marked WHERE body LIKE '%" + std::string(kRowMarker) +
                          " ..'"),
            std::to_string(kRows));
  db.reset();
  Db reopened = Open(Path(), kPassword);
  EXPECT_EQ(Scalar(reopened.get(), "SELECT count(*) FROM marked"), std::to_string(kRows));
}

}  // namespace
}  // namespace imgsync::codec

#endif  // defined(__linux__)
