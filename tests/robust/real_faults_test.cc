// Real faults and bad files, through the real binary in console mode: damaged,
// foreign and odd files as source or destination, files locked by another
// process, a process killed in the middle of a run, and a destination on a full
// file system. Every run must end by itself with a clear word, leave the source
// as it was and leave the destination as it was unless the run succeeded. Each
// test prints what the user saw and what became of the files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/db_fixture.h"
#include "support/run_program.h"
#include "support/sqlite_handles.h"
#include "support/test_support.h"

namespace imgsync::robust {
namespace {

using test_support::ImageRow;
using test_support::ReadAll;
using test_support::RunImgsync;
using test_support::RunOptions;
using test_support::RunResult;
using test_support::TempDir;
using test_support::WriteAll;

constexpr char kSuccess[] = "Processo concluido com sucesso";

// The last line the run printed on its standard output ("" when none).
std::string LastLine(const std::string& out) {
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t nl = text.rfind('\n');
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

// What the user saw: the error line when there is one, else the last status
// line.
std::string Shown(const RunResult& r) {
  std::string err = r.err;
  while (!err.empty() && err.back() == '\n') err.pop_back();
  return err.empty() ? LastLine(r.out) : err;
}

bool ReportsFailure(const RunResult& r) {
  return LastLine(r.out).starts_with("FAIL:") || !r.err.empty();
}

// An SQLite file without the codec, holding the given table statement.
void MakePlainDatabase(const std::string& path, const std::string& create) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  const test_support::SqliteDb db(raw);
  ASSERT_EQ(rc, SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, create.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "INSERT INTO t VALUES ('x', 'y', x'00')", nullptr, nullptr, nullptr),
            SQLITE_OK);
}

const std::vector<ImageRow> kSourceRows = {{"a", "2020-01-01", "image-a"},
                                           {"b", "2020-01-02", test_support::ImageBytes(1, 5000)},
                                           {"c", "2020-01-03", "image-c"}};
const std::vector<ImageRow> kDestinationRows = {{"a", "2019-01-01", "old-a"},
                                                {"z", "2019-01-01", "only-here"}};

enum class Bad {
  kEmpty,
  kTruncated,
  kRandom,
  kPlainImages,
  kForeign,
  kEncryptedForeign,
  kFolder,
  kFifo,
  kLongPath,
  kNonUtf8Name
};
struct BadCase {
  Bad kind;
  const char* name;
  bool may_succeed;  // a file the program can rightly use
};
void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }
constexpr BadCase kBadCases[] = {
    {Bad::kEmpty, "empty file", true},
    {Bad::kTruncated, "truncated database", false},
    {Bad::kRandom, "random bytes", false},
    {Bad::kPlainImages, "unencrypted image database", false},
    {Bad::kForeign, "another program's SQLite file", false},
    {Bad::kEncryptedForeign, "encrypted, without the image table", true},
    {Bad::kFolder, "a folder", false},
    {Bad::kFifo, "a FIFO", false},
    {Bad::kLongPath, "a path of 4000 characters", true},
    {Bad::kNonUtf8Name, "a name that is not UTF-8", true},
};

// Makes the bad file inside dir and returns its path; a usable file gets rows.
std::string MakeBad(const TempDir& dir, Bad kind, const std::vector<ImageRow>& rows) {
  const std::string path = dir.File("bad.sqlite");
  switch (kind) {
    case Bad::kEmpty:
      WriteAll(path, "");
      break;
    case Bad::kTruncated: {
      test_support::MakeImageDatabase(dir.File("whole.sqlite"), kSourceRows);
      const std::string whole = ReadAll(dir.File("whole.sqlite"));
      WriteAll(path, whole.substr(0, whole.size() / 2 + 100));
      break;
    }
    case Bad::kRandom:
      WriteAll(path, test_support::ImageBytes(99, 8192));
      break;
    case Bad::kPlainImages:
      MakePlainDatabase(path,
                        "CREATE TABLE t (IMG_CODIGO, IMG_LASTEDIT, IMG_IMAGEM);"
                        "CREATE VIEW imagens AS SELECT * FROM t");
      break;
    case Bad::kForeign:
      MakePlainDatabase(path, "CREATE TABLE t (a, b, c)");
      break;
    case Bad::kEncryptedForeign: {
      test_support::DbHandle db(path);
      db.Exec("CREATE TABLE clientes (id INTEGER PRIMARY KEY, nome TEXT)");
      db.Exec("INSERT INTO clientes VALUES (1, 'Maria')");
      break;
    }
    case Bad::kFolder:
      std::filesystem::create_directory(path);
      break;
    case Bad::kFifo:
      mkfifo(path.c_str(), 0600);
      break;
    case Bad::kLongPath: {
      std::string folder = dir.path();
      while (folder.size() < 4000 - 220) {
        folder += "/" + std::string(200, 'd');
        std::filesystem::create_directory(folder);
      }
      const std::string long_path =
          folder + "/" + std::string(4000 - folder.size() - 1 - 7, 'f') + ".sqlite";
      // SQLite itself cannot open a path this long, so the file is made short
      // and moved.
      test_support::MakeImageDatabase(dir.File("short.sqlite"), rows);
      std::filesystem::rename(dir.File("short.sqlite"), long_path);
      return long_path;
    }
    case Bad::kNonUtf8Name: {
      const std::string odd = dir.File("imagens-\xff\xfe\xe7.sqlite");
      test_support::MakeImageDatabase(odd, rows);
      return odd;
    }
  }
  return path;
}

std::string Bytes(const std::string& path) {
  return std::filesystem::is_regular_file(path) ? ReadAll(path) : "<not a file>";
}

class BadFileTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadFileTest, AsSourceOrDestinationEndsWithAClearWordAndKeepsTheOtherFile) {
  const BadCase& c = GetParam();
  for (const bool as_source : {true, false}) {
    SCOPED_TRACE(as_source ? "as source" : "as destination");
    TempDir dir;
    const std::string bad = MakeBad(dir, c.kind, as_source ? kSourceRows : kDestinationRows);
    const std::string good = dir.File("good.sqlite");
    test_support::MakeImageDatabase(good, as_source ? kDestinationRows : kSourceRows);
    const std::string bad_before = Bytes(bad), good_before = ReadAll(good);

    const RunResult r = as_source ? RunImgsync({bad, good}) : RunImgsync({good, bad});
    ASSERT_TRUE(r.started) << "IMGSYNC_BINARY must name the built imgsync (ctest sets it)";
    EXPECT_FALSE(r.hung) << "no end within the limit; output: " << r.out;
    EXPECT_EQ(r.exit_code, 0);
    const bool success = LastLine(r.out) == kSuccess && r.err.empty();
    EXPECT_TRUE(success || ReportsFailure(r)) << r.out << r.err;
    if (!c.may_succeed) {
      EXPECT_FALSE(success) << "a bad file was taken as good";
    }

    const std::string bad_after = Bytes(bad), good_after = ReadAll(good);
    if (as_source) {
      if (!success) {
        EXPECT_TRUE(good_after == good_before) << "a failed run changed the destination";
      }
      EXPECT_TRUE(bad_after == bad_before || c.kind == Bad::kEmpty ||
                  c.kind == Bad::kEncryptedForeign)
          << "the source was written";
    } else {
      EXPECT_TRUE(good_after == good_before) << "the source was written";
      if (!success) {
        EXPECT_TRUE(bad_after == bad_before) << "a failed run changed the destination";
      }
    }
    std::printf(
        "[bad file] %-36s as %-11s | shows: %-60.60s | source %s, destination "
        "%s\n",
        c.name, as_source ? "source" : "destination", Shown(r).c_str(),
        (as_source ? bad_after == bad_before : good_after == good_before) ? "unchanged" : "CHANGED",
        (as_source ? good_after == good_before : bad_after == bad_before) ? "unchanged"
                                                                          : "changed");
  }
}

INSTANTIATE_TEST_SUITE_P(Files, BadFileTest, ::testing::ValuesIn(kBadCases),
                         [](const ::testing::TestParamInfo<BadCase>& info) {
                           return test_support::CamelCaseName(info.param.name);
                         });

// Another process (this test) holds one of the files under an exclusive lock:
// the run must fail at once with its own word, not wait, and leave both files
// alone.
TEST(LockedFileTest, AFileLockedByAnotherProcessFailsTheRunAtOnce) {
  for (const bool lock_source : {true, false}) {
    SCOPED_TRACE(lock_source ? "source locked" : "destination locked");
    TempDir dir;
    const std::string source = dir.File("source.sqlite"), destination = dir.File("dest.sqlite");
    test_support::MakeImageDatabase(source, kSourceRows);
    test_support::MakeImageDatabase(destination, kDestinationRows);
    const std::string source_before = ReadAll(source), destination_before = ReadAll(destination);
    RunResult r;
    {
      // No other descriptor of the file may be opened and closed while the lock
      // is held: closing any of them drops every POSIX lock this process has on
      // the file.
      test_support::DbHandle holder(lock_source ? source : destination);
      holder.Exec("PRAGMA locking_mode = EXCLUSIVE");
      holder.Exec("BEGIN EXCLUSIVE");
      holder.Exec("SELECT count(*) FROM imagens");
      r = RunImgsync({source, destination}, RunOptions().Limit(60));
      holder.Exec("COMMIT");
    }
    EXPECT_FALSE(r.hung) << "the run waited for the lock";
    EXPECT_TRUE(ReportsFailure(r)) << r.out << r.err;
    EXPECT_TRUE(ReadAll(source) == source_before) << "the source changed";
    EXPECT_TRUE(ReadAll(destination) == destination_before) << "the destination changed";
    std::printf("[locked] %-18s | shows: %s\n", lock_source ? "source" : "destination",
                Shown(r).c_str());
  }
}

// The rows a complete run leaves when the source's codes are all new to the destination.
std::vector<ImageRow> Merged(std::vector<ImageRow> source, const std::vector<ImageRow>& own) {
  source.insert(source.end(), own.begin(), own.end());
  std::sort(source.begin(), source.end(),
            [](const ImageRow& a, const ImageRow& b) { return a.code < b.code; });
  return source;
}

// "as before" when the destination opens with the password (playing back a journal left
// behind), passes the integrity check and holds exactly the rows it had; else what it is.
std::string StateAgainst(const std::string& destination, const std::vector<ImageRow>& before) {
  try {
    const std::vector<ImageRow> found = test_support::ReadImageRows(destination);
    test_support::DbHandle db(destination);
    const std::string check = db.Text("PRAGMA integrity_check");
    if (check != "ok") return "damaged (integrity: " + check.substr(0, 40) + ")";
    return found == before ? "as before" : std::to_string(found.size()) + " rows, not as before";
  } catch (const std::exception& e) {
    return std::string("cannot be opened (") + e.what() + ")";
  }
}

// The process killed at points of a long run, all before its commit: the source stays as it
// was, the destination too (its rollback journal is played back by the next opener), no
// marker of the run is left beside it, and a second, undisturbed run completes it.
TEST(KilledRunTest, AKillBeforeTheCommitLeavesTheDestinationAsItWasAndTheNextRunCompletesIt) {
  TempDir dir;
  std::vector<ImageRow> rows;
  for (int i = 0; i < 120; ++i) {
    char code[16];
    std::snprintf(code, sizeof code, "img%04d", i);
    rows.push_back({code, "2020-05-05 10:00:00.000", test_support::ImageBytes(i, 150000)});
  }
  const std::string source_template = dir.File("source.template");
  const std::string destination_template = dir.File("dest.template");
  test_support::MakeImageDatabase(source_template, rows);
  test_support::MakeImageDatabase(destination_template, kDestinationRows);
  const std::string source_bytes = ReadAll(source_template);
  const std::string destination_bytes = ReadAll(destination_template);
  const std::string source = dir.File("source.sqlite"), destination = dir.File("dest.sqlite");
  const std::vector<ImageRow> expected = Merged(rows, kDestinationRows);

  const char* kKillPoints[] = {"Verificando estrutura", "Iniciando c", "Processada(50/",
                               "Processada(100/"};
  for (const char* point : kKillPoints) {
    SCOPED_TRACE(point);
    WriteAll(source, source_bytes);
    WriteAll(destination, destination_bytes);
    std::filesystem::remove(destination + "-journal");
    const RunResult r = RunImgsync(
        {source, destination}, RunOptions().Limit(300).KillWhen([point](const std::string& out) {
          return out.find(point) != std::string::npos;
        }));
    EXPECT_FALSE(r.hung);
    EXPECT_TRUE(r.killed) << "the run ended before " << point << ": " << r.out;
    EXPECT_TRUE(ReadAll(source) == source_bytes) << "the source was written";
    EXPECT_FALSE(std::filesystem::exists(destination + "-unfinished"))
        << "the run left a marker file";
    const bool journal_left = std::filesystem::exists(destination + "-journal");

    const std::string state = StateAgainst(destination, kDestinationRows);
    EXPECT_EQ(state, "as before");
    const RunResult again = RunImgsync({source, destination}, RunOptions().Limit(300));
    EXPECT_EQ(LastLine(again.out), kSuccess) << again.out << again.err;
    EXPECT_EQ(test_support::ReadImageRows(destination), expected);
    std::printf(
        "[killed] at %-22s killed=%d | journal left: %s | destination %s | second run "
        "shows: %s\n",
        point, r.killed, journal_left ? "yes" : "no", state.c_str(), Shown(again).c_str());
    EXPECT_TRUE(ReadAll(source) == source_bytes);
  }
}

// The destination on a file system that fills up during the run (a small tmpfs; root
// only): the run fails with a clear word and its rollback leaves the destination as it was;
// once there is room, the next run completes it.
TEST(FullFileSystemTest, ADestinationThatRunsOutOfSpaceIsLeftAsItWasAndCompletedLater) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root; skipped";
  TempDir dir;
  const std::string mount_point = dir.File("small");
  std::filesystem::create_directory(mount_point);
  if (mount("imgsync-test", mount_point.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "); skipped";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{mount_point};

  std::vector<ImageRow> rows;
  for (int i = 0; i < 20; ++i) {
    rows.push_back({"img" + std::to_string(i), "2020-01-01", test_support::ImageBytes(i, 40000)});
  }
  const std::string source = dir.File("source.sqlite");
  const std::string destination = mount_point + "/dest.sqlite";
  test_support::MakeImageDatabase(source, rows);
  test_support::MakeImageDatabase(destination, kDestinationRows);
  const std::string source_before = ReadAll(source);
  const std::vector<ImageRow> expected = Merged(rows, kDestinationRows);

  const RunResult r = RunImgsync({source, destination}, RunOptions().Limit(120));
  EXPECT_FALSE(r.hung);
  EXPECT_TRUE(ReportsFailure(r)) << "a full disk was reported as success: " << r.out;
  EXPECT_TRUE(ReadAll(source) == source_before) << "the source changed";
  EXPECT_FALSE(std::filesystem::exists(destination + "-unfinished"));
  const std::string state = StateAgainst(destination, kDestinationRows);
  EXPECT_EQ(state, "as before");

  // The user makes room and runs again.
  ASSERT_EQ(mount("imgsync-test", mount_point.c_str(), "tmpfs", MS_REMOUNT, "size=16m"), 0)
      << std::strerror(errno);
  const RunResult again = RunImgsync({source, destination}, RunOptions().Limit(120));
  EXPECT_EQ(LastLine(again.out), kSuccess) << again.out << again.err;
  EXPECT_EQ(test_support::ReadImageRows(destination), expected);
  EXPECT_TRUE(ReadAll(source) == source_before) << "the source changed";
  std::printf(
      "[full disk] shows: %s | destination %.60s | after making room the next run shows: %s\n",
      Shown(r).c_str(), state.c_str(), Shown(again).c_str());
}

}  // namespace
}  // namespace imgsync::robust
