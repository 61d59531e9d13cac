#include "imagedb/image_database.h"

namespace imgsync::imagedb {

void WriteImageDatabaseParams(Connection& connection, const std::string& file,
                              const base::SecretString& password) {
  connection.ClearParams();
  connection.AddParam("StringFormat=ANSI");
  connection.AddParam("CacheSize=10000");
  // A rollback journal, synced before the file is written and again at the commit, makes
  // the run's one transaction atomic across a crash and a power loss: without it a run cut
  // short left the destination half written. The journal mode is not stored in the file,
  // so other programs that open it are not affected. DELETE leaves no file behind after
  // the run; under the exclusive locking mode the journal is only emptied between
  // transactions of one connection, so the deletion is paid once.
  connection.AddParam("synchronous=FULL");
  connection.AddParam("JournalMode=DELETE");
  connection.AddParam("count_changes=OFF");
  connection.AddParam("Database=" + file);
  connection.AddParam("DriverID=SQLite");
  connection.AddParam("OpenMode=CreateUTF8");
  base::SecretString password_line("password=");
  password_line.Append(password.view());
  connection.AddParam(password_line.view());
  connection.AddParam("SQLiteAdvanced=page_size = 1024;temp_store=1");
}

std::unique_ptr<TableView> OpenImageTable(Connection& connection) {
  auto table = std::make_unique<TableView>();
  table->SetConnection(&connection);
  table->SetTableName("Imagens");
  table->Open();
  return table;
}

}  // namespace imgsync::imagedb
