#include "sync/check_structure.h"

#include <cstdio>
#include <exception>
#include <memory>

#include "base/ascii.h"
#include "imagedb/database_error.h"
#include "imagedb/image_table.h"
#include "imagedb/query.h"
#include "platform/env.h"

namespace imgsync::sync {
namespace {

constexpr char kMigrationStatus[] = "Faltando LASTEDIT";
constexpr char kAddColumnStatement[] =
    "ALTER TABLE \"main\".\"Imagens\" ADD COLUMN \"IMG_LASTEDIT\" DATETIME DEFAULT "
    "CURRENT_DATETIME";

// The time of the migration, local, to two seconds: "yyyy-mm-dd hh:nn:ss". It is what the
// file's last-write time would say once the new column is in the file, but the column and
// the stamp are committed together, so the file has no such time to give yet.
std::string MigrationStamp() {
  const platform::LocalTime t = platform::Env::Default()->Now();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second - t.second % 2);
  return buf;
}

}  // namespace

bool CheckStructure(imagedb::Connection& connection, ProgressView& view, bool* migrated) {
  if (!connection.active()) return false;
  std::unique_ptr<imagedb::Query> query;
  std::exception_ptr error;
  try {
    (void)imagedb::PrepareQuery(connection, query, imagedb::kProbeStatement);
    if (query == nullptr) throw imagedb::DatabaseError("Consulta não criada", imagedb::kLayerError);
    query->Open();
    bool present = false;
    for (int i = 0; i < query->FieldCount() && !present; ++i) {
      present = base::AsciiEqualsIgnoreCase(query->FieldName(i), imagedb::kLastEditColumn);
    }
    if (!present) {
      view.ShowStatus(kMigrationStatus);
      // The column and the rows' stamp are committed together, by the close. Committed
      // apart, a run cut short between the two left every old row with the column's
      // default, which reads as no time at all, and the next run overwrote the
      // destination's own, newer images with older ones.
      connection.ExecSQL(kAddColumnStatement);
      const std::string stamp = MigrationStamp();
      connection.ExecSQL("Update \"Imagens\" Set \"IMG_LASTEDIT\" = '" + stamp + "';");
      connection.Close();
      if (migrated != nullptr) *migrated = true;
      connection.Open();
    }
  } catch (...) {
    error = std::current_exception();
  }
  (void)imagedb::ReleaseQuery(query, imagedb::ReleaseMode::kLeaveOpen);
  if (error) std::rethrow_exception(error);
  return true;
}

}  // namespace imgsync::sync
