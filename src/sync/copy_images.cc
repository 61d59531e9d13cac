#include "sync/copy_images.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <string>

#include "environment/image_password.h"
#include "imagedb/database_error.h"
#include "imagedb/image_database.h"
#include "imagedb/image_table.h"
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
using imagedb::kCodeColumn;
using imagedb::kImageColumn;
using imagedb::kLastEditColumn;
using imagedb::Query;
using imagedb::TableView;

constexpr int kProgressEvery = 50;
constexpr char kSuccessText[] = "Processo concluido com sucesso";
constexpr char kStoppedText[] = "FAIL:Interrompido; nenhuma imagem foi gravada no destino";
constexpr char kSameFileText[] = "FAIL:Origem e destino são o mesmo arquivo: ";

// The file a step works on, so that an error that leaves the run can name it.
enum class Side { kSource, kDestination };

// Everything the run creates; released by CleanUp in a fixed order on every path.
struct RunObjects {
  std::unique_ptr<Connection> source;
  std::unique_ptr<Connection> destination;
  std::unique_ptr<Query> count;
  std::unique_ptr<Query> lookup;
  std::unique_ptr<TableView> source_table;
  std::unique_ptr<TableView> destination_table;
  RunTally tally;
  Side side = Side::kSource;
  // A commit of the destination failed: SQLite rolled the file back to where the run found
  // it (the handle is gone), so no row of the run is in it.
  bool destination_rolled_back = false;
};

// Closing commits; a close that fails has closed the handle all the same, which rolls back.
void CloseDestination(RunObjects& run) {
  if (run.destination == nullptr) return;
  try {
    run.destination->Close();
  } catch (...) {
    run.destination_rolled_back = true;
    throw;
  }
}

Query& Require(const std::unique_ptr<Query>& query) {
  if (query == nullptr) throw DatabaseError("Consulta não criada", imagedb::kLayerError);
  return *query;
}

// One source row: insert it, overwrite an older destination row, or skip it.
void CopyRow(RunObjects& run) {
  TableView& source = *run.source_table;
  TableView& destination = *run.destination_table;
  run.side = Side::kSource;
  // The code travels as stored (UTF-8), so that a code the system's code page cannot
  // represent is never merged into another row.
  const std::string code = source.FieldByName(kCodeColumn).AsUtf8();
  // The lookup's text was set once before the loop; each row closes it and binds anew,
  // which is what setting the same text again did.
  run.side = Side::kDestination;
  Query& lookup = Require(run.lookup);
  lookup.Close();
  lookup.SetParamUtf8(1, code);
  lookup.Open();

  run.side = Side::kSource;
  const DateTime source_time = source.FieldByName(kLastEditColumn).AsDateTime();
  run.side = Side::kDestination;
  bool copy = false;
  const bool inserting = lookup.IsEmpty();
  if (inserting) {
    destination.Insert();
    destination.SetFieldText(kCodeColumn, code, TableView::TextForm::kUtf8);
    copy = true;
  } else {
    const DateTime destination_time = lookup.FieldByName(kLastEditColumn).AsDateTime();
    if (DecideRowAction(true, source_time, destination_time) == RowAction::kUpdate) {
      if (!destination.Locate(kCodeColumn, code, TableView::TextForm::kUtf8)) {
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

  // The image goes from the source's row straight into the destination's statement, with
  // no copy of this program's: the source is another connection, which the write does not
  // touch, and the source view stays on its row until Next, after the Post.
  run.side = Side::kSource;
  const TableView::PeekedValue image = source.PeekField(kImageColumn);
  run.side = Side::kDestination;
  if (image.IsNull()) {
    destination.SetFieldNull(kImageColumn);
  } else {
    destination.SetFieldBlobBorrowed(kImageColumn, image.bytes);
  }
  destination.SetFieldDateTime(kLastEditColumn, source_time);
  destination.Post();
  // Counted once written: a row whose write failed is not among those an error leaves behind.
  ++(inserting ? run.tally.inserted : run.tally.updated);
  if (!image.IsNull()) run.tally.image_bytes += static_cast<int64_t>(image.bytes.size());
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
RunOutcome StopRun(RunObjects& run, ProgressView& view) {
  if (run.lookup != nullptr &&
      !imagedb::ReleaseQuery(run.lookup, imagedb::ReleaseMode::kRollback)) {
    run.destination->CloseWithoutCommit();
  }
  RunOutcome outcome;
  outcome.failure = RunFailure::kStopped;
  view.ShowStatus(StatusText(outcome));
  return outcome;
}

// Shows the outcome's status text and returns it.
RunOutcome Fail(ProgressView& view, RunFailure failure, const std::string& path,
                const std::string& message = {}) {
  RunOutcome outcome;
  outcome.failure = failure;
  outcome.path = path;
  outcome.message = message;
  view.ShowStatus(StatusText(outcome));
  return outcome;
}

RunOutcome Run(const std::string& source_path, const std::string& destination_path,
               ProgressView& view, RunObjects& run) {
  // Opening one file twice would read and write it through two connections; refused before
  // either is opened.
  if (platform::Env::Default()->SameFile(source_path, destination_path)) {
    return Fail(view, RunFailure::kSameFile, destination_path);
  }
  // Every open reads the password setting and fails on one that does not decode; said here
  // once, with the file and the key, rather than as a failure to open the source.
  try {
    (void)environment::ImageDatabasePassword();
  } catch (const environment::ImagePasswordError& e) {
    return Fail(view, RunFailure::kPasswordSetting, "", e.what());
  }
  view.ShowStatus("Configurando o banco de origem");
  if (!sync::ConnectImageDatabase(run.source, source_path)) {
    return Fail(view, RunFailure::kOpenSource, source_path);
  }
  view.ShowStatus("Configurando banco de imagens");
  run.side = Side::kDestination;
  if (!sync::ConnectImageDatabase(run.destination, destination_path) ||
      !LockDestination(*run.destination)) {
    return Fail(view, RunFailure::kOpenDestination, destination_path);
  }
  view.ShowStatus("Verificando estrutura");
  if (!CheckStructure(*run.destination, view, &run.tally.migrated)) {
    return Fail(view, RunFailure::kStructure, destination_path);
  }
  // A migration closed and reopened the destination, which gave its lock back.
  if (!LockDestination(*run.destination)) {
    return Fail(view, RunFailure::kOpenDestination, destination_path);
  }
  if (view.StopRequested()) return StopRun(run, view);
  view.ShowStatus("Abrindo tabela de imagens origem");
  run.side = Side::kSource;
  run.source_table = imagedb::OpenImageTable(*run.source);
  view.ShowStatus("Abrindo tabela de imagens destino");
  run.side = Side::kDestination;
  run.destination_table = imagedb::OpenImageTable(*run.destination);

  view.ShowStatus("Obtendo total");
  run.side = Side::kSource;
  (void)imagedb::PrepareQuery(*run.source, run.count, imagedb::kCountStatement);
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
  run.side = Side::kDestination;
  (void)imagedb::PrepareQuery(*run.destination, run.lookup, imagedb::kLastEditLookupStatement);
  Require(run.lookup);
  run.side = Side::kSource;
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
    run.side = Side::kSource;
    run.source_table->Next();
  }
  // Closing commits, the destination's commit with every row of the run in it. Only a
  // commit that went through may be reported as success; one that fails leaves as an
  // error, and SQLite has then rolled the destination back to where the run found it.
  run.side = Side::kSource;
  run.source->Close();
  run.side = Side::kDestination;
  CloseDestination(run);
  RunOutcome outcome;
  view.ShowStatus(StatusText(outcome));
  return outcome;
}

// Releases in the fixed order; the first error (the run's own first) is the one the
// outcome reports. After an error the connections are still open here, and closing them commits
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
    if (run.source == nullptr) return;
    // Only an error of the run's own decides the file it names.
    if (!error) run.side = Side::kSource;
    run.source->Close();
  });
  run.source.reset();
  guarded([&] {
    if (!error) run.side = Side::kDestination;
    CloseDestination(run);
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

std::string StatusText(const RunOutcome& outcome) {
  switch (outcome.failure) {
    case RunFailure::kNone:
      return kSuccessText;
    case RunFailure::kSameFile:
      return kSameFileText + outcome.path;
    case RunFailure::kPasswordSetting:
      return "FAIL:" + outcome.message;
    case RunFailure::kOpenSource:
      return "FAIL:OD->" + outcome.path;
    case RunFailure::kOpenDestination:
      return "FAIL:DD->" + outcome.path;
    case RunFailure::kStructure:
      return "FAIL:DD->MF";
    case RunFailure::kStopped:
      return kStoppedText;
    case RunFailure::kError:
      return outcome.path.empty() ? outcome.message : outcome.path + ": " + outcome.message;
  }
  return {};
}

std::string DataSentence(const RunOutcome& outcome) {
  constexpr char kUnchanged[] = "O destino não foi alterado: nenhuma imagem foi gravada nele.";
  constexpr char kMigratedOnly[] =
      "Nenhuma imagem foi gravada no destino; ele só recebeu a coluna IMG_LASTEDIT.";
  const RunTally& tally = outcome.tally;
  switch (outcome.failure) {
    case RunFailure::kNone:
      return "O destino está atualizado com todas as imagens da origem.";
    case RunFailure::kSameFile:
    case RunFailure::kPasswordSetting:
      return "Nenhum arquivo foi aberto: o destino não foi alterado.";
    case RunFailure::kOpenSource:
      return "O destino nem foi aberto: nada foi alterado nele.";
    case RunFailure::kOpenDestination:
    case RunFailure::kStructure:
    case RunFailure::kStopped:
      return tally.migrated ? kMigratedOnly : kUnchanged;
    case RunFailure::kError: {
      const int64_t kept = tally.rows_committed ? tally.inserted + tally.updated : 0;
      if (kept == 1) {
        return "A imagem gravada antes do erro ficou no destino; as demais não foram copiadas.";
      }
      if (kept > 1) {
        return "As " + std::to_string(kept) +
               " imagens gravadas antes do erro ficaram no destino; as demais não foram "
               "copiadas.";
      }
      return tally.migrated ? kMigratedOnly : kUnchanged;
    }
  }
  return {};
}

RunOutcome CopyImages(const std::string& source, const std::string& destination,
                      ProgressView& view) {
  RunObjects run;
  RunOutcome outcome;
  std::exception_ptr error;
  try {
    outcome = Run(source, destination, view, run);
  } catch (...) {
    error = std::current_exception();
  }
  CleanUp(run, error);
  outcome.tally = run.tally;
  if (error) {
    outcome.failure = RunFailure::kError;
    outcome.path = run.side == Side::kSource ? source : destination;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      outcome.message = e.what();
    } catch (...) {
      outcome.message = "Erro desconhecido";
    }
  }
  // A stop rolled the rows back; a success or an error kept them unless the commit failed.
  outcome.tally.rows_committed =
      outcome.failure != RunFailure::kStopped && !run.destination_rolled_back;
  return outcome;
}

}  // namespace imgsync::sync
