#include "imagedb/image_database.h"

namespace imgsync::imagedb {

ConnectionSettings ImageDatabaseSettings(const std::string& file,
                                         const base::SecretString& password) {
  ConnectionSettings settings;
  settings.path = file;
  settings.open_mode = OpenMode::kCreateUtf8;
  settings.password = base::SecretString(password.view());
  settings.cache_size = 10000;
  settings.locking_mode = LockingMode::kExclusive;
  // A rollback journal, synced before the file is written and again at the commit, makes
  // the run's one transaction atomic across a crash and a power loss: without it a run cut
  // short left the destination half written. The journal mode is not stored in the file,
  // so other programs that open it are not affected. DELETE leaves no file behind after
  // the run; under the exclusive locking mode the journal is only emptied between
  // transactions of one connection, so the deletion is paid once.
  settings.synchronous = Synchronous::kFull;
  settings.journal_mode = JournalMode::kDelete;
  settings.foreign_keys = true;
  settings.page_size = 1024;
  settings.temp_store = 1;
  return settings;
}

std::unique_ptr<TableView> OpenImageTable(Connection& connection) {
  auto table = std::make_unique<TableView>();
  table->SetConnection(&connection);
  table->SetTableName("Imagens");
  table->Open();
  return table;
}

}  // namespace imgsync::imagedb
