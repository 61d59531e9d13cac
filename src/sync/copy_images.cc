#include "sync/copy_images.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>

#include "imagedb/database_error.h"
#include "imagedb/image_database.h"
#include "imagedb/query.h"
#include "imagedb/table_view.h"
#include "sync/check_structure.h"
#include "sync/row_action.h"
#include "sync/unfinished_run.h"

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
constexpr int kProgressEvery = 50;

// Everything the run creates; released by CleanUp in a fixed order on every path.
struct RunObjects {
  std::unique_ptr<Connection> source;
  std::unique_ptr<Connection> destination;
  std::unique_ptr<Query> count;
  std::unique_ptr<Query> lookup;
  std::unique_ptr<TableView> source_table;
  std::unique_ptr<TableView> destination_table;
};

Query& Require(const std::unique_ptr<Query>& query) {
  if (query == nullptr) throw DatabaseError("Consulta não criada", 0);
  return *query;
}

// One source row: insert it, overwrite an older destination row, or skip it.
void CopyRow(RunObjects& run) {
  TableView& source = *run.source_table;
  TableView& destination = *run.destination_table;
  // The code travels as stored (UTF-8), so that a code the system's code page cannot
  // represent is never merged into another row.
  const std::string code = source.FieldByName("IMG_CODIGO").AsUtf8();
  (void)imagedb::SetQueryText(*run.destination, run.lookup, kLookupStatement, false);
  Query& lookup = Require(run.lookup);
  lookup.SetParamUtf8(1, code);
  lookup.Open();

  const DateTime source_time = source.FieldByName("IMG_LASTEDIT").AsDateTime();
  bool copy = false;
  if (lookup.IsEmpty()) {
    destination.Insert();
    destination.SetFieldText("IMG_CODIGO", code, TableView::TextForm::kUtf8);
    copy = true;
  } else {
    const DateTime destination_time = lookup.FieldByName("IMG_LASTEDIT").AsDateTime();
    if (DecideRowAction(true, source_time, destination_time) == RowAction::kUpdate) {
      if (!destination.Locate("IMG_CODIGO", code, TableView::TextForm::kUtf8)) {
        throw DatabaseError("Registro '" + code + "' não encontrado no destino", 0);
      }
      destination.Edit();
      copy = true;
    }
  }
  if (!copy) return;

  // The image buffer: one image at a time, gone when this block ends on any path.
  imagedb::Field image = source.FieldByName("IMG_IMAGEM");
  if (image.IsNull()) {
    destination.SetFieldNull("IMG_IMAGEM");
  } else {
    destination.SetFieldBlob("IMG_IMAGEM", image.TakeBytes());
  }
  destination.SetFieldDateTime("IMG_LASTEDIT", source_time);
  destination.Post();
}

// True when the run got through every row (its last commit is still ahead, in CleanUp).
bool Run(const std::string& source_path, const std::string& destination_path,
         UnfinishedRunMarker& marker, ProgressView& view, RunObjects& run) {
  view.ShowStatus("Configurando o banco de origem");
  if (!imagedb::ConnectImageDatabase(run.source, source_path)) {
    view.ShowStatus("FAIL:OD->" + source_path);
    return false;
  }
  view.ShowStatus("Configurando banco de imagens");
  if (!imagedb::ConnectImageDatabase(run.destination, destination_path)) {
    view.ShowStatus("FAIL:DD->" + destination_path);
    return false;
  }
  if (marker.Present()) {
    view.ShowStatus("Verificando banco de imagens");
    const std::string problem = CheckDestinationIntegrity(*run.destination, view);
    if (problem != "ok") throw DatabaseError(DamagedDestinationMessage(problem), SQLITE_CORRUPT);
  } else {
    (void)marker.Set();
  }
  view.ShowStatus("Verificando estrutura");
  if (!CheckStructure(*run.destination, view)) {
    view.ShowStatus("FAIL:DD->MF");
    return false;
  }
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
    view.SetBarMaximum(static_cast<int32_t>(
        std::min<int64_t>(total, std::numeric_limits<int32_t>::max())));
    count.Next();
  }
  count.Close();

  view.ShowStatus("Iniciando cópia");
  (void)imagedb::PrepareQuery(*run.destination, run.lookup, "");
  Require(run.lookup);
  run.source_table->First();

  while (!run.source_table->Eof()) {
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
  view.ShowStatus("Processo concluido com sucesso");
  return true;
}

// Releases in the fixed order; the first error (the run's own first) is the one that
// leaves. Closing the connections commits their open transactions, the destination's with
// every row the run wrote.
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
  (void)imagedb::ReleaseQuery(run.count, 2);
  run.count.reset();
  (void)imagedb::ReleaseQuery(run.lookup, 2);
  run.lookup.reset();
  run.source_table.reset();
  run.destination_table.reset();
}

}  // namespace

void CopyImages(const std::string& source, const std::string& destination, ProgressView& view) {
  RunObjects run;
  UnfinishedRunMarker marker(destination);
  std::exception_ptr error;
  bool all_rows = false;
  try {
    all_rows = Run(source, destination, marker, view, run);
  } catch (...) {
    error = std::current_exception();
  }
  CleanUp(run, error);
  if (error) std::rethrow_exception(error);
  if (all_rows) marker.Clear();
}

}  // namespace imgsync::sync
