// Runs the built imgsync binary ($IMGSYNC_BINARY) in console mode, as a user over SSH would.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/image_db.h"
#include "support/db_fixture.h"
#include "support/run_program.h"
#include "support/test_support.h"

namespace imgsync {
namespace {

using test_support::ImageRow;
using test_support::OpenImageDb;
using test_support::ReadAll;
using test_support::ReadImageRows;
using test_support::RunImgsync;
using test_support::RunResult;
using test_support::TempDir;

TEST(ImgsyncBinaryTest, UsageShowsTheCommandLineWithItsArgumentsQuotedAsNeeded) {
  const std::string binary = test_support::ImgsyncBinary();
  ASSERT_FALSE(binary.empty());
  const RunResult r = RunImgsync({"a b", "c", "", "d\te"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Usage: " + binary +
                       " \"a b\" c \"\" \"d\te\"\nFormat: imgsync Source.DB Destiny.DB\n");
}

TEST(ImgsyncBinaryTest, MissingOrFolderPathsShowTheirBoxAndOpenNothing) {
  TempDir dir;
  test_support::WriteAll(dir.File("dest.db"), "");
  std::filesystem::create_directory(dir.File("folder"));
  struct Case {
    std::string source, destination, err;
  };
  const Case cases[] = {
      {dir.File("missing.db"), dir.File("also missing.db"), "Usage: Source not found!\n"},
      {dir.File("folder"), dir.File("dest.db"), "Usage: Source not found!\n"},
      {dir.File("dest.db"), dir.File("folder"), "Usage: Destiny not found!\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunImgsync({c.source, c.destination});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(ReadAll(dir.File("dest.db")), "");
  EXPECT_FALSE(std::filesystem::exists(dir.File("missing.db")));
}

void AddRow(sqlite3* db, const std::string& code, const std::optional<std::string>& last_edit,
            const std::string& image) {
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO Imagens VALUES (?, ?, ?)", -1, &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(stmt, 1, code.c_str(), -1, SQLITE_TRANSIENT);
  if (last_edit) sqlite3_bind_text(stmt, 2, last_edit->c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(stmt, 3, image.data(), static_cast<int>(image.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
}

// A whole run on encrypted files: inserts, an overwrite, a newer destination row and a
// destination-only row kept, codes with a quote and accents; the source is only read.
TEST(ImgsyncBinaryTest, RunBringsTheDestinationUpToDate) {
  TempDir dir;
  const std::string source = dir.File("Origem.sqlite"), dest = dir.File("Destino.sqlite");
  const std::vector<ImageRow> source_rows = {
      {"A1", "2024-01-02 10:20:30.400", std::string("new\0image", 9)},
      {"D'ÁGUA", "2024-01-03 08:00:00.000", "source water"},
      {"NOVO", "2024-01-04", "only in the source"},
  };
  {
    auto s = OpenImageDb(source);
    ASSERT_TRUE(s && s->active());
    for (const ImageRow& row : source_rows) {
      AddRow(s->handle(), row.code, row.lastedit, *row.image);
    }
    auto d = OpenImageDb(dest);
    ASSERT_TRUE(d && d->active());
    AddRow(d->handle(), "A1", "2024-01-01", "old image");
    AddRow(d->handle(), "D'ÁGUA", "2024-02-01 00:00:01.000", "newer water");
    AddRow(d->handle(), "SÓ-DESTINO", "2023-05-05", "kept");
  }
  // The files are encrypted: plain SQLite cannot read them.
  EXPECT_NE(ReadAll(source).substr(0, 16), std::string("SQLite format 3\0", 16));

  const RunResult r = RunImgsync({source, dest});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with("Processo concluido com sucesso\n")) << r.out;

  // In code order, as the rows are read back.
  const std::vector<ImageRow> expected = {
      source_rows[0],
      {"D'ÁGUA", "2024-02-01 00:00:01.000", "newer water"},
      source_rows[2],
      {"SÓ-DESTINO", "2023-05-05", "kept"},
  };
  EXPECT_EQ(ReadImageRows(dest), expected);
  EXPECT_EQ(ReadImageRows(source), source_rows);

  // A display that cannot be reached: Qt falls back to offscreen by itself, so the run
  // goes to the console again instead of an invisible window. Nothing is left to copy.
  const RunResult again = RunImgsync({source, dest}, test_support::RunOptions().Env("DISPLAY=:77"));
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.err, "") << "the display plugins' complaints about the display are expected";
  EXPECT_TRUE(again.out.ends_with("Processo concluido com sucesso\n")) << again.out;
  EXPECT_EQ(ReadImageRows(dest), expected);
}

}  // namespace
}  // namespace imgsync
