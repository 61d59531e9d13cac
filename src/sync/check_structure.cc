#include "sync/check_structure.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>

#include "imagedb/database_error.h"
#include "imagedb/query.h"
#include "platform/env.h"
#include "platform/ini_file.h"

namespace imgsync::sync {
namespace {

constexpr char kProbeStatement[] = "Select * from imagens Limit 1;";
constexpr char kAddColumnStatement[] =
    "ALTER TABLE \"main\".\"Imagens\" ADD COLUMN \"IMG_LASTEDIT\" DATETIME DEFAULT "
    "CURRENT_DATETIME";

// The file's last-write time, local, to two seconds: "yyyy-mm-dd hh:nn:ss".
std::string FileStamp(const std::string& path) {
  platform::Env* env = platform::Env::Default();
  std::time_t written = 0;
  if (!env->FileLastWriteTime(path, &written)) {
    throw imagedb::DatabaseError("Não foi possível ler a data do arquivo " + path, 0);
  }
  const platform::LocalTime t = env->ToLocalTime(written);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second - t.second % 2);
  return buf;
}

}  // namespace

bool CheckStructure(imagedb::Connection& connection, ProgressView& view) {
  if (!connection.active()) return false;
  std::unique_ptr<imagedb::Query> query;
  std::exception_ptr error;
  try {
    (void)imagedb::PrepareQuery(connection, query, kProbeStatement);
    if (query == nullptr) throw imagedb::DatabaseError("Consulta não criada", 0);
    query->Open();
    bool present = false;
    for (int i = 0; i < query->FieldCount(); ++i) {
      if (platform::AsciiEqualsIgnoreCase(query->FieldName(i), "IMG_LASTEDIT")) present = true;
    }
    if (!present) {
      view.ShowStatus("Faltando LASTEDIT");
      connection.ExecSQL(kAddColumnStatement);
      connection.Close();
      connection.Open();
      const std::string stamp = FileStamp(connection.ParamValue("Database"));
      connection.ExecSQL("Update \"Imagens\" Set \"IMG_LASTEDIT\" = '" + stamp + "';");
      connection.Close();
      connection.Open();
    }
  } catch (...) {
    error = std::current_exception();
  }
  (void)imagedb::ReleaseQuery(query, 2);
  if (error) std::rethrow_exception(error);
  return true;
}

}  // namespace imgsync::sync
