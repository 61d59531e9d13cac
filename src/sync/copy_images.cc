#include "sync/copy_images.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>

#include "environment/image_password.h"
#include "imagedb/database_error.h"
#include "imagedb/image_database.h"
#include "imagedb/query.h"
#include "imagedb/table_view.h"
#include "platform/env.h"
#include "sync/check_structure.h"
#include "sync/open_image_database.h"
#include "sync/row_action.h"

namespace imgsync::sync {
namespace {

using imagedb::Connection;
using imagedb::DatabaseError;
using imagedb::DateTime;
using imagedb::Query;
using imagedb::TableView;

constexpr char kCountStatement[] = "Select Count(*) Total from Imagens;";
// The code is a statement parameter, never part of the text, so any code (one with a quote
// too) selects exactly its own row.
constexpr char kLookupStatement[] = "Select IMG_LASTEDIT from imagens where IMG_CODIGO = ?; ";
constexpr char kCodeField[] = "IMG_CODIGO";
constexpr char kLastEditField[] = "IMG_LASTEDIT";
constexpr char kImageField[] = "IMG_IMAGEM";
constexpr int kProgressEvery = 50;
constexpr char kSuccessText[] = "Processo concluido com sucesso";
constexpr char kStoppedText[] = "FAIL:Interrompido; nenhuma imagem foi gravada no destino";
constexpr char kSameFileText[] = "FAIL:Origem e destino são o mesmo arquivo: ";

// Everything the run creates; released by CleanUp in a fixed order on every path.
struct RunObjects {
  std::unique_ptr<Connection> source;
  std::unique_ptr<Connection> destination;
  std::unique_ptr<Query> count;
  std::unique_ptr<Query> lookup;
  std::unique_ptr<TableView> source_table;
  std::unique_ptr<TableView> destination_table;
  RunTally tally;
};

Query& Require(const std::unique_ptr<Query>& query) {
  if (query == nullptr) throw DatabaseError("Consulta não criada", imagedb::kLayerError);
  return *query;
}

// One source row: insert it, overwrite an older destination row, or skip it.
void CopyRow(RunObjects& run) {
  TableView& source = *run.source_table;
  TableView& destination = *run.destination_table;
  // The code travels as stored (UTF-8), so that a code the system's code page cannot
  // represent is never merged into another row.
  const std::string code = source.FieldByName(kCodeField).AsUtf8();
  // The lookup's text was set once before the loop; each row closes it and binds anew,
  // which is what setting the same text again did.
  Query& lookup = Require(run.lookup);
  lookup.Close();
  lookup.SetParamUtf8(1, code);
  lookup.Open();

  const DateTime source_time = source.FieldByName(kLastEditField).AsDateTime();
  bool copy = false;
  const bool inserting = lookup.IsEmpty();
  if (inserting) {
    destination.Insert();
    destination.SetFieldText(kCodeField, code, TableView::TextForm::kUtf8);
    copy = true;
  } else {
    const DateTime destination_time = lookup.FieldByName(kLastEditField).AsDateTime();
    if (DecideRowAction(true, source_time, destination_time) == RowAction::kUpdate) {
      if (!destination.Locate(kCodeField, code, TableView::TextForm::kUtf8)) {
        throw DatabaseError("Registro '" + code + "' não encontrado no destino",
                            imagedb::kLayerError);
      }
      destination.Edit();
      copy = true;
    }
  }
  if (!copy) {
    ++run.tally.skipped;
    return;
  }
  ++(inserting ? run.tally.inserted : run.tally.updated);

  // The image goes from the source's row straight into the destination's statement, with
  // no copy of this program's: the source is another connection, which the write does not
  // touch, and the source view stays on its row until Next, after the Post.
  const TableView::PeekedValue image = source.PeekField(kImageField);
  if (image.IsNull()) {
    destination.SetFieldNull(kImageField);
  } else {
    run.tally.image_bytes += static_cast<int64_t>(image.bytes.size());
    destination.SetFieldBlobBorrowed(kImageField, image.bytes);
  }
  destination.SetFieldDateTime(kLastEditField, source_time);
  destination.Post();
}

// The destination's file lock, taken at once and held to the end of the run, so that a file
// another program holds ends the run now with its FAIL: text rather than after minutes of
// work, and no reader can stand in the way of the final commit.
bool LockDestination(Connection& destination) {
  try {
    destination.LockExclusively();
    return true;
  } catch (const DatabaseError&) {
    return false;
  }
}

// A stop asked for between rows: nothing of the run may reach the destination. Should
// even the rollback fail, the handle is closed without a commit, and SQLite rolls the
// file back from its journal.
void StopRun(RunObjects& run, ProgressView& view) {
  if (run.lookup != nullptr &&
      !imagedb::ReleaseQuery(run.lookup, imagedb::ReleaseMode::kRollback)) {
    run.destination->CloseWithoutCommit();
  }
  view.ShowStatus(kStoppedText);
}

void Run(const std::string& source_path, const std::string& destination_path, ProgressView& view,
         RunObjects& run) {
  // Opening one file twice would read and write it through two connections; refused before
  // either is opened.
  if (platform::Env::Default()->SameFile(source_path, destination_path)) {
    view.ShowStatus(kSameFileText + destination_path);
    return;
  }
  // Every open reads the password setting and fails on one that does not decode; said here
  // once, with the file and the key, rather than as a failure to open the source.
  try {
    (void)environment::ImageDatabasePassword();
  } catch (const environment::ImagePasswordError& e) {
    view.ShowStatus(std::string("FAIL:") + e.what());
    return;
  }
  view.ShowStatus("Configurando o banco de origem");
  if (!sync::ConnectImageDatabase(run.source, source_path)) {
    view.ShowStatus("FAIL:OD->" + source_path);
    return;
  }
  view.ShowStatus("Configurando banco de imagens");
  if (!sync::ConnectImageDatabase(run.destination, destination_path) ||
      !LockDestination(*run.destination)) {
    view.ShowStatus("FAIL:DD->" + destination_path);
    return;
  }
  view.ShowStatus("Verificando estrutura");
  if (!CheckStructure(*run.destination, view)) {
    view.ShowStatus("FAIL:DD->MF");
    return;
  }
  // A migration closed and reopened the destination, which gave its lock back.
  if (!LockDestination(*run.destination)) {
    view.ShowStatus("FAIL:DD->" + destination_path);
    return;
  }
  if (view.StopRequested()) return StopRun(run, view);
  view.ShowStatus("Abrindo tabela de imagens origem");
  run.source_table = imagedb::OpenImageTable(*run.source);
  view.ShowStatus("Abrindo tabela de imagens destino");
  run.destination_table = imagedb::OpenImageTable(*run.destination);

  view.ShowStatus("Obtendo total");
  (void)imagedb::PrepareQuery(*run.source, run.count, kCountStatement);
  Query& count = Require(run.count);
  count.Open();
  while (!count.Eof()) {
    view.SetBarPosition(0);
    const int64_t total = count.FieldByName("Total").AsInteger();
    view.SetBarMaximum(
        static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max())));
    count.Next();
  }
  count.Close();

  view.ShowStatus("Iniciando cópia");
  (void)imagedb::PrepareQuery(*run.destination, run.lookup, kLookupStatement);
  Require(run.lookup);
  run.source_table->First();

  while (!run.source_table->Eof()) {
    if (view.StopRequested()) return StopRun(run, view);
    CopyRow(run);
    view.SetBarPosition(view.BarPosition() + 1);
    const int32_t position = view.BarPosition();
    if (position % kProgressEvery == 0) {
      char text[64];
      std::snprintf(text, sizeof text, "Processada(%d/%d)", position, view.BarMaximum());
      view.ShowStatus(text);
      view.ProcessMessages();
    }
    run.source_table->Next();
  }
  // Closing commits, the destination's commit with every row of the run in it. Only a
  // commit that went through may be reported as success; one that fails leaves as an
  // error, and SQLite has then rolled the destination back to where the run found it.
  run.source->Close();
  run.destination->Close();
  run.tally.succeeded = true;
  view.ShowStatus(kSuccessText);
}

// Releases in the fixed order; the first error (the run's own first) is the one that
// leaves. After an error the connections are still open here, and closing them commits
// what the run wrote before it: whole rows only, since SQLite has undone a statement that
// failed.
void CleanUp(RunObjects& run, std::exception_ptr& error) {
  auto guarded = [&error](auto&& step) {
    try {
      step();
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  };
  guarded([&] {
    if (run.source) run.source->Close();
  });
  run.source.reset();
  guarded([&] {
    if (run.destination) run.destination->Close();
  });
  run.destination.reset();
  (void)imagedb::ReleaseQuery(run.count, imagedb::ReleaseMode::kLeaveOpen);
  run.count.reset();
  (void)imagedb::ReleaseQuery(run.lookup, imagedb::ReleaseMode::kLeaveOpen);
  run.lookup.reset();
  run.source_table.reset();
  run.destination_table.reset();
}

}  // namespace

void CopyImages(const std::string& source, const std::string& destination, ProgressView& view,
                RunTally* tally) {
  RunObjects run;
  std::exception_ptr error;
  try {
    Run(source, destination, view, run);
  } catch (...) {
    error = std::current_exception();
  }
  CleanUp(run, error);
  if (tally != nullptr) {
    *tally = run.tally;
    // A close that failed in the clean-up undid the commit the run reported.
    if (error) tally->succeeded = false;
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace imgsync::sync
