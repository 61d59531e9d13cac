/*
 * Tests CopyImages, which copies image rows from a source database into a destination, inserting
 * codes the destination lacks and replacing rows whose IMG_LASTEDIT is older. It reports stages,
 * progress and a final status through a progress view. The statement log hook records the SQL run
 * on each file, so tests can check transaction boundaries and the order of statements for each
 * row. File bytes are compared to prove that the source, and a refused destination, are never
 * written. Other cases cover progress every fifty rows, a source without IMG_LASTEDIT, stop
 * requests, outcome texts, an undecodable password setting, errors partway through, and bad or
 * duplicate paths.
 */
#include "sync/copy_images.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "imagedb/connection.h"
#include "imagedb/database_error.h"
#include "platform/env.h"
#include "support/db_fixture.h"
#include "support/fake_progress_view.h"
#include "support/install_fixture.h"
#include "support/refusing_env.h"
#include "support/test_support.h"

namespace imgsync::sync {
namespace {

using test_support::ImageRow;
using test_support::TableShape;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Each test gets its own temporary folder holding the source and destination, and one progress
// view.
class CopyImagesTest : public ::testing::Test {
 protected:
  std::string Src() const { return dir_.File("source.sqlite"); }
  std::string Dst() const { return dir_.File("dest.sqlite"); }
  test_support::TempDir dir_;
  FakeProgressView view_;
};

TEST_F(CopyImagesTest, InsertsNewerAndMissingRowsAndTouchesNothingElse) {
  const std::string big = test_support::ImageBytes(7, 300000);
  // Each code tests one rule against the destination below. The 6 inserts are missing,
  // src-null-new, it's, the accented code, no-image and empty-image. The 3 updates are older,
  // where the source is newer, dst-null and dst-default. The 3 skips are equal, where the two
  // times are the same, newer, where the destination is newer, and src-null, where the source has
  // no time.
  test_support::MakeImageDatabase(Src(), {
                                             {"missing", "2013-05-02 14:07:09.250", big},
                                             {"older", "2013-05-02 10:00", "src-older"},
                                             {"equal", "2013-05-02", "src-equal"},
                                             {"newer", "2013-01-01", "src-newer"},
                                             {"dst-null", "1900-01-01", "src-dst-null"},
                                             {"dst-default", "1900-01-01", "src-dst-default"},
                                             {"src-null", std::nullopt, "src-src-null"},
                                             {"src-null-new", std::nullopt, "src-src-null-new"},
                                             {"it's", "2013-05-02", "quote"},
                                             {"a\xC3\xA7\xC3\xA3o", "2013-05-02", "accent"},
                                             {"no-image", "2013-05-02", std::nullopt},
                                             {"empty-image", "2013-05-02", ""},
                                         });
  // dst-null has no time and dst-default holds the text CURRENT_DATETIME; both are replaced by the
  // source's row.
  test_support::MakeImageDatabase(
      Dst(), {
                 {"older", "2013-05-02 09:59:59.999", "dst-older"},
                 {"equal", "2013-05-02 00:00:00.000", "dst-equal"},
                 {"newer", "2013-05-01", "dst-newer"},
                 {"dst-null", std::nullopt, "dst-dst-null"},
                 {"dst-default", "CURRENT_DATETIME", "dst-dst-default"},
                 {"src-null", std::nullopt, "dst-src-null"},
                 {"it", "2000-01-01", "only-in-dest"},   // a prefix of the quoted code
                 {"its", "2000-01-01", "only-in-dest"},  // the quoted code without its quote
                 {"only", "2000-01-01", "only-in-dest"},
             });
  const std::string source_bytes = test_support::ReadAll(Src());

  std::map<std::string, std::vector<std::string>> log;
  size_t statuses_at_last_commit = 0;
  imagedb::Connection::SetStatementLogForTesting(
      [&](const std::string& db, const std::string& sql) {
        // Only transaction statements are logged, one list for each file path.
        if (sql.find("TRANSACTION") != std::string::npos) log[db].push_back(sql);
        // Records how many statuses existed at the last commit, to check that the success text
        // comes after it.
        if (sql.starts_with("COMMIT")) statuses_at_last_commit = view_.statuses.size();
      });
  const RunOutcome outcome = CopyImages(Src(), Dst(), view_);
  imagedb::Connection::SetStatementLogForTesting(nullptr);

  EXPECT_EQ(outcome.failure, RunFailure::kNone);
  EXPECT_EQ(outcome.tally.inserted, 6);
  EXPECT_EQ(outcome.tally.updated, 3);
  EXPECT_EQ(outcome.tally.skipped, 3);
  // Only copied images count: the big one, plus 9 for src-older, 12 for src-dst-null, 15 for
  // src-dst-default, 16 for src-src-null-new, 5 for quote and 6 for accent; the NULL and empty
  // images add nothing.
  EXPECT_EQ(outcome.tally.image_bytes, static_cast<int64_t>(big.size() + 9 + 12 + 15 + 16 + 5 + 6));
  EXPECT_FALSE(outcome.tally.migrated);
  EXPECT_TRUE(outcome.tally.rows_committed);
  EXPECT_THAT(view_.statuses,
              ElementsAre("Configurando o banco de origem", "Configurando banco de imagens",
                          "Verificando estrutura", "Abrindo tabela de imagens origem",
                          "Abrindo tabela de imagens destino", "Obtendo total", "Iniciando cópia",
                          "Processo concluido com sucesso"));
  // The bar's maximum is the source's row count, 12, and it ends full.
  EXPECT_EQ(view_.BarMaximum(), 12);
  EXPECT_EQ(view_.BarPosition(), 12);
  // Success is said only once the rows are committed.
  EXPECT_EQ(statuses_at_last_commit, view_.statuses.size() - 1);
  EXPECT_TRUE(test_support::ReadAll(Src()) == source_bytes) << "file changed";
  // One read transaction on the source, and on the destination the check's own followed
  // by the one that carries every write, committed when the connection is released.
  EXPECT_THAT(log[Src()], ElementsAre("BEGIN DEFERRED TRANSACTION t_1", "COMMIT TRANSACTION t_1"));
  EXPECT_THAT(log[Dst()], ElementsAre("BEGIN DEFERRED TRANSACTION t_1", "COMMIT TRANSACTION t_1",
                                      "BEGIN DEFERRED TRANSACTION t_2", "COMMIT TRANSACTION t_2"));

  // Times keep their own text, except that a time of day gains seconds and milliseconds: 10:00
  // becomes 10:00:00.000. A row inserted from a NULL source time gets 1899-12-30.
  EXPECT_THAT(test_support::ReadImageRows(Dst()),
              ElementsAre(ImageRow{"a\xC3\xA7\xC3\xA3o", "2013-05-02", "accent"},
                          ImageRow{"dst-default", "1900-01-01", "src-dst-default"},
                          ImageRow{"dst-null", "1900-01-01", "src-dst-null"},
                          ImageRow{"empty-image", "2013-05-02", ""},
                          ImageRow{"equal", "2013-05-02 00:00:00.000", "dst-equal"},
                          ImageRow{"it", "2000-01-01", "only-in-dest"},
                          ImageRow{"it's", "2013-05-02", "quote"},
                          ImageRow{"its", "2000-01-01", "only-in-dest"},
                          ImageRow{"missing", "2013-05-02 14:07:09.250", big},
                          ImageRow{"newer", "2013-05-01", "dst-newer"},
                          ImageRow{"no-image", "2013-05-02", std::nullopt},
                          ImageRow{"older", "2013-05-02 10:00:00.000", "src-older"},
                          ImageRow{"only", "2000-01-01", "only-in-dest"},
                          ImageRow{"src-null", std::nullopt, "dst-src-null"},
                          ImageRow{"src-null-new", "1899-12-30", "src-src-null-new"}));
  // A second run finds everything up to date and writes nothing.
  const std::string dest_bytes = test_support::ReadAll(Dst());
  FakeProgressView again;
  // Every source row is now equal to, older than or without a time compared with its destination
  // row, so all 12 are skipped.
  const RunOutcome second = CopyImages(Src(), Dst(), again);
  EXPECT_EQ(second.tally.skipped, 12);
  EXPECT_EQ(again.statuses.back(), "Processo concluido com sucesso");
  EXPECT_TRUE(test_support::ReadAll(Dst()) == dest_bytes) << "file changed";
}

// The statements of the copy, in order, per row: the lookup, then for a copied row the
// locate (update only), the image read (also of a NULL image) and the write; a skipped row
// stops after the lookup. Values keep their storage class: a text or number in the image column is
// written as a BLOB (a number as an empty one), the time as the layer's text.
TEST_F(CopyImagesTest, EveryRowRunsItsStatementsInOrderAndStoresTheSameValues) {
  test_support::MakeImageDatabase(Src(), {
                                             {"a", "2013-05-02 14:07:09.250", "img-a"},
                                             {"b", "2013-05-02 10:00", "img-b"},
                                             {"c", "2013-05-02", "img-c"},
                                             {"d", "2013-05-03", std::nullopt},
                                             {"e", "2013-05-04", "img-e"},
                                             {"f", "2013-05-05", "img-f"},
                                             {"g", "2013-05-06", "img-g"},
                                         });
  // Gives the image column a text in e, an integer in f and an empty BLOB in g, to check how each
  // storage class is written.
  test_support::DbHandle(Src()).Exec(
      "UPDATE imagens SET IMG_IMAGEM = 'as text' WHERE IMG_CODIGO = 'e';"
      "UPDATE imagens SET IMG_IMAGEM = 12 WHERE IMG_CODIGO = 'f';"
      "UPDATE imagens SET IMG_IMAGEM = x'' WHERE IMG_CODIGO = 'g'");
  // b is older in the destination and is updated; c is newer and is skipped; f is older and is
  // updated.
  test_support::MakeImageDatabase(Dst(), {{"b", "2013-05-02 09:00", "old-b"},
                                          {"c", "2013-05-03", "new-c"},
                                          {"f", "2000-01-01", "old-f"}});
  std::vector<std::string> log;
  imagedb::Connection::SetStatementLogForTesting(
      [&](const std::string& db, const std::string& sql) {
        log.push_back((db == Src() ? "S: " : "D: ") + sql);
      });
  ASSERT_TRUE(CopyImages(Src(), Dst(), view_).succeeded());
  imagedb::Connection::SetStatementLogForTesting(nullptr);
  ASSERT_EQ(view_.statuses.back(), "Processo concluido com sucesso");

  // The comparison starts at the row count, which leaves out the statements of opening and
  // checking the files.
  const auto first = std::find(log.begin(), log.end(), "S: Select Count(*) Total from Imagens;");
  ASSERT_NE(first, log.end());
  const std::string lookup = "D: Select IMG_LASTEDIT from imagens where IMG_CODIGO = ?;";
  const std::string image = "S: SELECT \"IMG_IMAGEM\" FROM \"Imagens\" WHERE rowid = ?1";
  const std::string locate =
      "D: SELECT rowid FROM \"Imagens\" WHERE \"IMG_CODIGO\" = ?1 COLLATE BINARY LIMIT 1";
  const std::string insert =
      "D: INSERT INTO \"Imagens\" (\"IMG_CODIGO\", \"IMG_IMAGEM\", \"IMG_LASTEDIT\") VALUES "
      "(?1, ?2, ?3)";
  const std::string update =
      "D: UPDATE \"Imagens\" SET \"IMG_IMAGEM\" = ?1, \"IMG_LASTEDIT\" = ?2 WHERE rowid = ?3";
  EXPECT_THAT(
      std::vector<std::string>(first, log.end()),
      ElementsAre("S: Select Count(*) Total from Imagens;", "D: BEGIN DEFERRED TRANSACTION t_2",
                  "S: SELECT rowid, \"IMG_CODIGO\", \"IMG_LASTEDIT\" FROM \"Imagens\" "
                  "ORDER BY \"IMG_CODIGO\"",
                  lookup, image, insert,          // a
                  lookup, locate, image, update,  // b
                  lookup,                         // c
                  lookup, image, insert,          // d
                  lookup, image, insert,          // e
                  lookup, locate, image, update,  // f
                  lookup, image, insert,          // g
                  "S: COMMIT TRANSACTION t_1", "D: COMMIT TRANSACTION t_2"));

  test_support::DbHandle db(Dst());
  // typeof shows each stored storage class, and coalesce prints a NULL time as '-'.
  EXPECT_EQ(db.Text("SELECT group_concat(IMG_CODIGO || ':' || typeof(IMG_LASTEDIT) || ':' || "
                    "coalesce(IMG_LASTEDIT, '-') || ':' || typeof(IMG_IMAGEM) || ':' || "
                    "hex(IMG_IMAGEM), ' ') FROM "
                    "(SELECT * FROM imagens ORDER BY IMG_CODIGO)"),
            "a:text:2013-05-02 14:07:09.250:blob:696D672D61 "
            "b:text:2013-05-02 10:00:00.000:blob:696D672D62 "
            "c:text:2013-05-03:blob:6E65772D63 "
            "d:text:2013-05-03:null: "
            "e:text:2013-05-04:blob:61732074657874 "
            "f:text:2013-05-05:blob: "
            "g:text:2013-05-06:blob:");
}

TEST_F(CopyImagesTest, ProgressEveryFiftyRows) {
  const struct {
    int rows;
    std::vector<std::string> progress;
  } cases[] = {
      {0, {}},
      {49, {}},
      {50, {"Processada(50/50)"}},
      {120, {"Processada(50/120)", "Processada(100/120)"}},
  };
  // 49 rows report nothing, 50 report once at 50/50, and 120 report at 50 and 100 with no report
  // for the last 20.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    test_support::TempDir dir;
    std::vector<ImageRow> rows;
    for (int i = 0; i < c.rows; ++i) {
      rows.push_back(
          {"c" + std::to_string(1000 + i), "2013-05-02", test_support::ImageBytes(i, 100)});
    }
    test_support::MakeImageDatabase(dir.File("s"), rows);
    FakeProgressView view;
    // A missing destination is created.
    EXPECT_TRUE(CopyImages(dir.File("s"), dir.File("d"), view).succeeded());
    std::vector<std::string> progress;
    for (const std::string& s : view.statuses) {
      if (s.rfind("Processada", 0) == 0) progress.push_back(s);
    }
    EXPECT_THAT(progress, ElementsAreArray(c.progress));
    // The view's processed counter rises once for each progress text.
    EXPECT_EQ(view.processed, static_cast<int>(c.progress.size()));
    EXPECT_EQ(view.statuses.back(), "Processo concluido com sucesso");
    // The created destination holds exactly the source's rows.
    EXPECT_EQ(test_support::ReadImageRows(dir.File("d")), rows);
  }
}

TEST_F(CopyImagesTest, SourceWithoutLastEditStopsWithTheFieldErrorAfterTheMigration) {
  test_support::MakeImageDatabase(Src(), {{"a", std::nullopt, "new"}},
                                  TableShape::kWithoutLastEdit);
  test_support::MakeImageDatabase(Dst(), {{"a", std::nullopt, "old"}},
                                  TableShape::kWithoutLastEdit);
  const std::string source_bytes = test_support::ReadAll(Src());
  const RunOutcome outcome = CopyImages(Src(), Dst(), view_);
  // The source is only read: its missing column is an error. The destination, which also lacks the
  // column, is migrated first.
  EXPECT_EQ(outcome.failure, RunFailure::kError);
  EXPECT_EQ(outcome.message, "Campo 'IMG_LASTEDIT' não encontrado");
  EXPECT_EQ(outcome.path, Src());  // the file that lacks the column
  EXPECT_TRUE(outcome.tally.migrated);
  // No failure status follows the last stage in the view; the error is carried only in the
  // outcome.
  EXPECT_EQ(view_.statuses.back(), "Iniciando cópia");
  EXPECT_TRUE(test_support::ReadAll(Src()) == source_bytes) << "file changed";
  const std::vector<ImageRow> rows = test_support::ReadImageRows(Dst());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].image, "old");
  EXPECT_TRUE(rows[0].lastedit);  // migrated and stamped
}

// Asked to stop between rows (Ctrl+C, SIGTERM, the window closed): the rows of the run are
// rolled back, also those whose pages had already spilled into the file, and the run ends
// with its failure text. Asked before the copy began, it opens no table.
TEST_F(CopyImagesTest, AStopRequestRollsTheRunBackAndSaysSo) {
  std::vector<ImageRow> rows;
  // 120 rows of 200000 bytes each, so the run's pages spill into the destination file before any
  // commit.
  for (int i = 0; i < 120; ++i) {
    rows.push_back(
        {"c" + std::to_string(1000 + i), "2013-05-02", test_support::ImageBytes(i, 200000)});
  }
  test_support::MakeImageDatabase(Src(), rows);
  test_support::MakeImageDatabase(Dst(),
                                  {{"c1000", "2000-01-01", "old"}, {"mine", "2000-01-01", "x"}});
  // The destination's rows before any run; every stop case must leave exactly these.
  const std::vector<ImageRow> before = test_support::ReadImageRows(Dst());
  const struct {
    const char* name;
    std::function<bool(FakeProgressView&)> stop_when;
    const char* last_stage;
  } cases[] = {
      {"in the copy, pages spilled", [](FakeProgressView& v) { return v.BarPosition() == 100; },
       "Processada(100/120)"},
      {"before the copy", [](FakeProgressView&) { return true; }, "Verificando estrutura"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProgressView view;
    view.stop_when = c.stop_when;
    const RunOutcome outcome = CopyImages(Src(), Dst(), view);
    EXPECT_EQ(outcome.failure, RunFailure::kStopped);
    EXPECT_FALSE(outcome.tally.rows_committed);
    ASSERT_GE(view.statuses.size(), 2u);
    EXPECT_EQ(view.statuses.back(), "FAIL:Interrompido; nenhuma imagem foi gravada no destino");
    EXPECT_EQ(view.statuses[view.statuses.size() - 2], c.last_stage);
    // Pages put back from the journal are encoded afresh, so the rows are compared.
    EXPECT_EQ(test_support::ReadImageRows(Dst()), before);
    EXPECT_EQ(test_support::DbHandle(Dst()).Text("PRAGMA integrity_check"), "ok");
    // No journal is left beside the destination, so a later open has nothing to roll back.
    EXPECT_FALSE(std::filesystem::exists(Dst() + "-journal"));
  }
}

// Every kind of outcome, as the status line shows it (the texts the catalogue application
// reads, unchanged) and as the sentence on what the destination holds afterwards.
TEST(RunOutcomeTest, RendersEveryKindAsItsStatusTextAndDataSentence) {
  constexpr char kUnchanged[] = "O destino não foi alterado: nenhuma imagem foi gravada nele.";
  constexpr char kMigratedOnly[] =
      "Nenhuma imagem foi gravada no destino; ele só recebeu a coluna IMG_LASTEDIT.";
  const std::string src = "/d/Origem.sqlite", dst = "/d/Destino.sqlite";
  // Builds a tally from the counts and flags that decide the sentence; its other fields keep their
  // defaults.
  auto tally = [](int64_t inserted, int64_t updated, bool migrated, bool committed) {
    RunTally t;
    t.inserted = inserted;
    t.updated = updated;
    t.migrated = migrated;
    t.rows_committed = committed;
    return t;
  };
  // Builds an outcome; the path and message fill the status texts that carry them.
  auto outcome = [](RunFailure failure, std::string path, std::string message = {},
                    RunTally tally = {}) {
    RunOutcome o;
    o.failure = failure;
    o.path = std::move(path);
    o.message = std::move(message);
    o.tally = tally;
    return o;
  };
  const struct {
    RunOutcome outcome;
    std::string status, sentence;
  } cases[] = {
      {outcome(RunFailure::kNone, "", "", tally(3, 1, false, true)),
       "Processo concluido com sucesso",
       "O destino está atualizado com todas as imagens da origem."},
      {outcome(RunFailure::kSameFile, dst),
       "FAIL:Origem e destino são o mesmo arquivo: /d/Destino.sqlite",
       "Nenhum arquivo foi aberto: o destino não foi alterado."},
      {outcome(RunFailure::kPasswordSetting, "", "Senha das imagens ilegível em /etc/x.ini"),
       "FAIL:Senha das imagens ilegível em /etc/x.ini",
       "Nenhum arquivo foi aberto: o destino não foi alterado."},
      {outcome(RunFailure::kOpenSource, src), "FAIL:OD->/d/Origem.sqlite",
       "O destino nem foi aberto: nada foi alterado nele."},
      {outcome(RunFailure::kOpenDestination, dst), "FAIL:DD->/d/Destino.sqlite", kUnchanged},
      // Held by another program after the migration had reopened it.
      {outcome(RunFailure::kOpenDestination, dst, "", tally(0, 0, true, true)),
       "FAIL:DD->/d/Destino.sqlite", kMigratedOnly},
      {outcome(RunFailure::kStructure, dst), "FAIL:DD->MF", kUnchanged},
      {outcome(RunFailure::kStopped, "", "", tally(40, 2, false, false)),
       "FAIL:Interrompido; nenhuma imagem foi gravada no destino", kUnchanged},
      {outcome(RunFailure::kError, dst, "database or disk is full", tally(7, 1, false, true)),
       "/d/Destino.sqlite: database or disk is full",
       "As 8 imagens gravadas antes do erro ficaram no destino; as demais não foram copiadas."},
      {outcome(RunFailure::kError, src, "disk I/O error", tally(1, 0, false, true)),
       "/d/Origem.sqlite: disk I/O error",
       "A imagem gravada antes do erro ficou no destino; as demais não foram copiadas."},
      // The commit failed: SQLite rolled the rows back.
      {outcome(RunFailure::kError, dst, "disk I/O error", tally(7, 1, false, false)),
       "/d/Destino.sqlite: disk I/O error", kUnchanged},
      {outcome(RunFailure::kError, src, "Campo 'IMG_LASTEDIT' não encontrado",
               tally(0, 0, true, true)),
       "/d/Origem.sqlite: Campo 'IMG_LASTEDIT' não encontrado", kMigratedOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(StatusText(c.outcome), c.status);
    EXPECT_EQ(DataSentence(c.outcome), c.sentence);
  }
}

// Gives access to tmp_ and to the MainConfig() file that CopyImages reads for the image password.
class CopyImagesInstallTest : public test_support::InstallFixture {};

// An image password setting that does not decode stops the run before any file is opened
// or created, with a text that names the file and the key.
TEST_F(CopyImagesInstallTest, AnUndecodablePasswordSettingStopsTheRunBeforeAnyOpen) {
  const std::string source = tmp_.File("source.sqlite"), destination = tmp_.File("new.sqlite");
  test_support::MakeImageDatabase(source, {{"a", "2013-05-02", "img"}});
  const std::string source_bytes = test_support::ReadAll(source);
  // A passwd value that does not decode makes the run stop before opening any database.
  test_support::WriteAll(MainConfig(), "[IMAGES]\npasswd=my password\n");
  FakeProgressView view;
  EXPECT_EQ(CopyImages(source, destination, view).failure, RunFailure::kPasswordSetting);
  EXPECT_THAT(view.statuses, ElementsAre("FAIL:Senha das imagens ilegível em " + MainConfig() +
                                         ", seção [IMAGES], chave passwd"));
  EXPECT_TRUE(test_support::ReadAll(source) == source_bytes) << "file changed";
  // The missing destination is not created.
  EXPECT_FALSE(std::filesystem::exists(destination));
}

TEST_F(CopyImagesTest, RowsWrittenBeforeAnErrorAreKept) {
  std::vector<ImageRow> rows;
  for (char c = 'a'; c <= 'e'; ++c) rows.push_back({std::string(1, c), "2013-05-02", "img"});
  test_support::MakeImageDatabase(Src(), rows);
  test_support::MakeImageDatabase(Dst(), {});
  // The trigger aborts the insert of d, after a, b and c have been written.
  test_support::DbHandle(Dst()).Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON imagens WHEN NEW.IMG_CODIGO = 'd' "
      "BEGIN SELECT RAISE(ABORT, 'recusado'); END");
  const RunOutcome outcome = CopyImages(Src(), Dst(), view_);
  EXPECT_EQ(outcome.failure, RunFailure::kError);
  EXPECT_EQ(outcome.path, Dst());
  EXPECT_THAT(outcome.message, ::testing::HasSubstr("recusado"));
  EXPECT_EQ(outcome.tally.inserted, 3);
  // Rows written before the error are committed, not rolled back with the failed statement.
  EXPECT_TRUE(outcome.tally.rows_committed);
  EXPECT_EQ(DataSentence(outcome),
            "As 3 imagens gravadas antes do erro ficaram no destino; as demais não foram "
            "copiadas.");
  // Only a, b and c remain expected, in order.
  rows.resize(3);
  EXPECT_EQ(test_support::ReadImageRows(Dst()), rows);
}

TEST_F(CopyImagesTest, BadInputEndsInAFailureTextOrAnErrorAndChangesNothing) {
  test_support::MakeImageDatabase(Src(), {{"a", "2013-05-02", "new"}});
  const std::string text_file = dir_.File("text.sqlite");
  // 5000 bytes of text, not a database.
  test_support::WriteAll(text_file, std::string(5000, 'x'));
  const std::string folder = dir_.File("folder");
  ::mkdir(folder.c_str(), 0755);
  ::mkdir(dir_.File("ro").c_str(), 0755);
  const std::string source_bytes = test_support::ReadAll(Src());

  // Which kind of lock another connection holds on the destination during the run.
  enum Lock { kNone, kWriter, kReader };
  constexpr char kSame[] = "FAIL:Origem e destino são o mesmo arquivo: ";
  const struct {
    const char* name;
    std::string source, destination;
    Lock lock;
    const char* fail;
    RunFailure failure;
    // Set for the link cases, which are skipped when the link could not be made.
    bool needs_link = false;  // left out where the file system makes no links
  } cases[] = {
      {"source no database", text_file, Dst(), kNone, "FAIL:OD->", RunFailure::kOpenSource},
      {"source is a folder", folder, Dst(), kNone, "FAIL:OD->", RunFailure::kOpenSource},
      {"destination no database", Src(), text_file, kNone, "FAIL:DD->",
       RunFailure::kOpenDestination},
      {"destination is a folder", Src(), folder, kNone, "FAIL:DD->", RunFailure::kOpenDestination},
      {"destination folder unwritable", Src(), dir_.File("ro/d.sqlite"), kNone, "FAIL:DD->",
       RunFailure::kOpenDestination},
      // Held by another program: refused at once, never after the work.
      {"destination being written", Src(), Dst(), kWriter, "FAIL:DD->",
       RunFailure::kOpenDestination},
      {"destination being read", Src(), Dst(), kReader, "FAIL:DD->", RunFailure::kOpenDestination},
      // One file given twice, in any spelling, is refused before either is opened.
      {"same path", Src(), Src(), kNone, kSame, RunFailure::kSameFile},
      {"same file, other spelling", Src(), dir_.path() + "/./source.sqlite", kNone, kSame,
       RunFailure::kSameFile},
      {"same file, symbolic link", Src(), dir_.File("link.sqlite"), kNone, kSame,
       RunFailure::kSameFile, true},
      {"same file, hard link", Src(), dir_.File("hard.sqlite"), kNone, kSame, RunFailure::kSameFile,
       true},
  };
  // A destination for the source's failures to leave as it is.
  test_support::MakeImageDatabase(Dst(), {{"b", "2013-05-02", "keep"}});
  // Where the file system has no links (some Windows setups) those cases are left out.
  std::error_code no_link;
  std::filesystem::create_symlink(Src(), dir_.File("link.sqlite"), no_link);
  std::filesystem::create_hard_link(Src(), dir_.File("hard.sqlite"), no_link);
  // This env is given the path of the ro folder; the final check shows nothing was created there.
  test_support::RefusingEnv env(dir_.File("ro"));
  platform::ScopedEnvOverride override_env(&env);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The link was not created on this file system, so the case is skipped.
    if (c.needs_link && !std::filesystem::exists(c.destination)) continue;
    if (c.lock != kNone) {
      // Each lock case starts from a newly made destination, whatever earlier cases did to it.
      std::remove(Dst().c_str());
      test_support::MakeImageDatabase(Dst(), {{"b", "2013-05-02", "keep"}});
    }
    std::unique_ptr<test_support::DbHandle> other;
    if (c.lock != kNone) {
      other = std::make_unique<test_support::DbHandle>(c.destination);
      // In exclusive locking mode the other connection keeps the lock it takes after the
      // statement. The writer holds it in its open transaction and the reader keeps it after the
      // count, so the run cannot take the destination.
      other->Exec("PRAGMA locking_mode = EXCLUSIVE");
      other->Exec(c.lock == kWriter ? "BEGIN IMMEDIATE; UPDATE imagens SET IMG_IMAGEM = 'keep'"
                                    : "SELECT count(*) FROM imagens");
    }
    const std::string dest_before = test_support::ReadAll(c.destination);
    FakeProgressView view;
    const RunOutcome outcome = CopyImages(c.source, c.destination, view);
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(view.statuses.back(), StatusText(outcome));
    // The failure text names the source only for kOpenSource and names the destination in every
    // other case.
    const std::string path = c.failure == RunFailure::kOpenSource ? c.source : c.destination;
    EXPECT_EQ(view.statuses.back(), c.fail + path);
    if (c.failure == RunFailure::kSameFile) {
      // Same-file refusal happens before any stage, so the failure text is the only status.
      EXPECT_EQ(view.statuses.size(), 1u);
    }
    // The writer's update is rolled back before closing, so the byte comparison sees the file as
    // it was before.
    if (other && c.lock == kWriter) other->Exec("ROLLBACK");
    other.reset();
    EXPECT_TRUE(test_support::ReadAll(c.destination) == dest_before) << "file changed";
    EXPECT_TRUE(test_support::ReadAll(Src()) == source_bytes) << "file changed";
  }
  // Nothing was ever created in the ro folder.
  EXPECT_FALSE(platform::Env::Default()->FileExists(dir_.File("ro/d.sqlite")));
}

}  // namespace
}  // namespace imgsync::sync
