#include "sync/copy_images.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "imagedb/connection.h"
#include "imagedb/database_error.h"
#include "platform/env.h"
#include "support/db_fixture.h"
#include "support/refusing_env.h"
#include "support/test_support.h"
#include "support/fake_progress_view.h"
#include "sync/unfinished_run.h"

namespace imgsync::sync {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::ImageRow;
using testing::TableShape;

class CopyImagesTest : public ::testing::Test {
 protected:
  std::string Src() const { return dir_.File("source.sqlite"); }
  std::string Dst() const { return dir_.File("dest.sqlite"); }
  testing::TempDir dir_;
  FakeProgressView view_;
};

TEST_F(CopyImagesTest, InsertsNewerAndMissingRowsAndTouchesNothingElse) {
  const std::string big = testing::ImageBytes(7, 300000);
  testing::MakeImageDatabase(Src(), {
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
  testing::MakeImageDatabase(Dst(), {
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
  const std::string source_bytes = testing::ReadAll(Src());

  std::map<std::string, std::vector<std::string>> log;
  imagedb::Connection::SetStatementLogForTesting(
      [&log](const std::string& db, const std::string& sql) {
        if (sql.find("TRANSACTION") != std::string::npos) log[db].push_back(sql);
      });
  CopyImages(Src(), Dst(), view_);
  imagedb::Connection::SetStatementLogForTesting(nullptr);

  EXPECT_THAT(view_.statuses,
              ElementsAre("Configurando o banco de origem", "Configurando banco de imagens",
                          "Verificando estrutura", "Abrindo tabela de imagens origem",
                          "Abrindo tabela de imagens destino", "Obtendo total",
                          "Iniciando cópia", "Processo concluido com sucesso"));
  EXPECT_EQ(view_.BarMaximum(), 12);
  EXPECT_EQ(view_.BarPosition(), 12);
  EXPECT_FALSE(UnfinishedRunMarker(Dst()).Present()) << "a run that ended well leaves no marker";
  EXPECT_TRUE(testing::ReadAll(Src()) == source_bytes) << "file changed";
  // One read transaction on the source, and on the destination the check's own followed
  // by the one that carries every write, committed when the connection is released.
  EXPECT_THAT(log[Src()], ElementsAre("BEGIN DEFERRED TRANSACTION t_1", "COMMIT TRANSACTION t_1"));
  EXPECT_THAT(log[Dst()], ElementsAre("BEGIN DEFERRED TRANSACTION t_1", "COMMIT TRANSACTION t_1",
                                      "BEGIN DEFERRED TRANSACTION t_2", "COMMIT TRANSACTION t_2"));

  EXPECT_THAT(testing::ReadImageRows(Dst()),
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
  const std::string dest_bytes = testing::ReadAll(Dst());
  FakeProgressView again;
  CopyImages(Src(), Dst(), again);
  EXPECT_EQ(again.statuses.back(), "Processo concluido com sucesso");
  EXPECT_TRUE(testing::ReadAll(Dst()) == dest_bytes) << "file changed";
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    testing::TempDir dir;
    std::vector<ImageRow> rows;
    for (int i = 0; i < c.rows; ++i) {
      rows.push_back({"c" + std::to_string(1000 + i), "2013-05-02", testing::ImageBytes(i, 100)});
    }
    testing::MakeImageDatabase(dir.File("s"), rows);
    FakeProgressView view;
    CopyImages(dir.File("s"), dir.File("d"), view);  // a missing destination is created
    std::vector<std::string> progress;
    for (const std::string& s : view.statuses) {
      if (s.rfind("Processada", 0) == 0) progress.push_back(s);
    }
    EXPECT_THAT(progress, ElementsAreArray(c.progress));
    EXPECT_EQ(view.processed, static_cast<int>(c.progress.size()));
    EXPECT_EQ(view.statuses.back(), "Processo concluido com sucesso");
    EXPECT_EQ(testing::ReadImageRows(dir.File("d")), rows);
  }
}

TEST_F(CopyImagesTest, SourceWithoutLastEditStopsWithTheFieldErrorAfterTheMigration) {
  testing::MakeImageDatabase(Src(), {{"a", std::nullopt, "new"}}, TableShape::kWithoutLastEdit);
  testing::MakeImageDatabase(Dst(), {{"a", std::nullopt, "old"}}, TableShape::kWithoutLastEdit);
  const std::string source_bytes = testing::ReadAll(Src());
  try {
    CopyImages(Src(), Dst(), view_);
    ADD_FAILURE() << "no error";
  } catch (const imagedb::DatabaseError& e) {
    EXPECT_STREQ(e.what(), "Campo 'IMG_LASTEDIT' não encontrado");
  }
  EXPECT_NE(view_.statuses.back(), "Processo concluido com sucesso");
  EXPECT_TRUE(testing::ReadAll(Src()) == source_bytes) << "file changed";
  const std::vector<ImageRow> rows = testing::ReadImageRows(Dst());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].image, "old");
  EXPECT_TRUE(rows[0].lastedit);  // migrated and stamped
  EXPECT_TRUE(UnfinishedRunMarker(Dst()).Present()) << "the migration wrote, the run failed";
}

// Damage that a run never reads: an index whose declared column is not the one its entries
// were built from. Every page still decodes and every row reads; only SQLite's integrity
// check sees it, as it sees pages that a failed commit left half written.
void DamageAnIndex(const std::string& path) {
  testing::DbHandle(path).Exec("CREATE INDEX by_code ON imagens(IMG_CODIGO)");
  testing::DbHandle db(path);
  db.Exec("PRAGMA writable_schema = ON");
  db.Exec("UPDATE sqlite_master SET sql = 'CREATE INDEX by_code ON imagens(IMG_LASTEDIT)' "
          "WHERE name = 'by_code'");
}

TEST_F(CopyImagesTest, AfterARunThatDidNotEndWellTheDestinationIsCheckedBeforeItIsWritten) {
  testing::MakeImageDatabase(Src(), {{"a", "2013-05-02", "new"}});
  testing::MakeImageDatabase(Dst(), {{"b", "2013-05-02", "kept"}});
  const std::string source_bytes = testing::ReadAll(Src());
  UnfinishedRunMarker marker(Dst());

  // A sound destination: checked, brought up to date, the marker gone.
  ASSERT_TRUE(marker.Set());
  CopyImages(Src(), Dst(), view_);
  EXPECT_EQ(view_.statuses[2], "Verificando banco de imagens");
  EXPECT_EQ(view_.statuses.back(), "Processo concluido com sucesso");
  EXPECT_FALSE(marker.Present());
  EXPECT_EQ(testing::ReadImageRows(Dst()).size(), 2u);

  // A damaged one: refused before anything is written, and the marker stays.
  DamageAnIndex(Dst());
  const std::string damaged = testing::ReadAll(Dst());
  ASSERT_TRUE(marker.Set());
  FakeProgressView view;
  try {
    CopyImages(Src(), Dst(), view);
    ADD_FAILURE() << "a damaged destination was written: " << view.statuses.back();
  } catch (const imagedb::DatabaseError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith(
                              "Banco de imagens de destino danificado por uma atualização "
                              "anterior que não terminou ("));
    EXPECT_THAT(e.what(), ::testing::HasSubstr("by_code"));
  }
  EXPECT_TRUE(testing::ReadAll(Dst()) == damaged) << "file changed";
  EXPECT_TRUE(marker.Present());
  EXPECT_EQ(view.statuses.back(), "Verificando banco de imagens");
}

TEST_F(CopyImagesTest, AFolderThatRefusesTheMarkerDoesNotStopTheRun) {
  testing::MakeImageDatabase(Src(), {{"a", "2013-05-02", "new"}});
  testing::MakeImageDatabase(Dst(), {});
  testing::RefusingEnv env(dir_.path());
  platform::ScopedEnvOverride override_env(&env);
  CopyImages(Src(), Dst(), view_);
  EXPECT_EQ(view_.statuses.back(), "Processo concluido com sucesso");
  EXPECT_EQ(testing::ReadImageRows(Dst()).size(), 1u);
  EXPECT_FALSE(UnfinishedRunMarker(Dst()).Present());
}

TEST_F(CopyImagesTest, RowsWrittenBeforeAnErrorAreKept) {
  std::vector<ImageRow> rows;
  for (char c = 'a'; c <= 'e'; ++c) rows.push_back({std::string(1, c), "2013-05-02", "img"});
  testing::MakeImageDatabase(Src(), rows);
  testing::MakeImageDatabase(Dst(), {});
  testing::DbHandle(Dst()).Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON imagens WHEN NEW.IMG_CODIGO = 'd' "
      "BEGIN SELECT RAISE(ABORT, 'recusado'); END");
  EXPECT_THROW(CopyImages(Src(), Dst(), view_), imagedb::DatabaseError);
  rows.resize(3);
  EXPECT_EQ(testing::ReadImageRows(Dst()), rows);
}

TEST_F(CopyImagesTest, BadInputEndsInAFailureTextOrAnErrorAndChangesNothing) {
  testing::MakeImageDatabase(Src(), {{"a", "2013-05-02", "new"}});
  const std::string text_file = dir_.File("text.sqlite");
  testing::WriteAll(text_file, std::string(5000, 'x'));
  const std::string folder = dir_.File("folder");
  ::mkdir(folder.c_str(), 0755);
  ::mkdir(dir_.File("ro").c_str(), 0755);
  const std::string source_bytes = testing::ReadAll(Src());

  enum Lock { kNone, kWriter, kReader };
  const struct {
    const char* name;
    std::string source, destination;
    Lock lock;
    const char* fail;  // nullptr: an error must escape instead (or a failure text)
  } cases[] = {
      {"source no database", text_file, Dst(), kNone, "FAIL:OD->"},
      {"source is a folder", folder, Dst(), kNone, "FAIL:OD->"},
      {"destination no database", Src(), text_file, kNone, "FAIL:DD->"},
      {"destination is a folder", Src(), folder, kNone, "FAIL:DD->"},
      {"destination folder unwritable", Src(), dir_.File("ro/d.sqlite"), kNone, "FAIL:DD->"},
      {"destination being written", Src(), Dst(), kWriter, nullptr},
      {"destination being read", Src(), Dst(), kReader, nullptr},
  };
  testing::RefusingEnv env(dir_.File("ro"));
  platform::ScopedEnvOverride override_env(&env);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.lock != kNone) {
      std::remove(Dst().c_str());
      testing::MakeImageDatabase(Dst(), {{"b", "2013-05-02", "keep"}});
    }
    std::unique_ptr<testing::DbHandle> other;
    if (c.lock != kNone) {
      other = std::make_unique<testing::DbHandle>(c.destination);
      other->Exec("PRAGMA locking_mode = EXCLUSIVE");
      other->Exec(c.lock == kWriter ? "BEGIN IMMEDIATE; UPDATE imagens SET IMG_IMAGEM = 'keep'"
                                    : "SELECT count(*) FROM imagens");
    }
    const std::string dest_before = testing::ReadAll(c.destination);
    FakeProgressView view;
    bool escaped = false;
    try {
      CopyImages(c.source, c.destination, view);
    } catch (const std::exception& e) {
      escaped = true;
    }
    if (c.fail != nullptr) {
      EXPECT_FALSE(escaped);
      const std::string path = std::string(c.fail) == "FAIL:OD->" ? c.source : c.destination;
      EXPECT_EQ(view.statuses.back(), c.fail + path);
    } else {
      EXPECT_TRUE(escaped || view.statuses.back().rfind("FAIL:", 0) == 0) << view.statuses.back();
    }
    if (other && c.lock == kWriter) other->Exec("ROLLBACK");
    other.reset();
    EXPECT_TRUE(testing::ReadAll(c.destination) == dest_before) << "file changed";
    EXPECT_TRUE(testing::ReadAll(Src()) == source_bytes) << "file changed";
  }
  EXPECT_FALSE(platform::Env::Default()->FileExists(dir_.File("ro/d.sqlite")));
}

}  // namespace
}  // namespace imgsync::sync
